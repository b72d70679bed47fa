// SPDX-License-Identifier: MIT
// A small client of the platform for the end-to-end tests: finds, lists, calls and registers
// through the directory named by $ZYVEL_SERVICE_MANAGER and prints what came back, one line per
// result, in a form the tests compare exactly.
//
//   platform_client [--uid N] list | find NAME | add NAME | call NAME CODE ARG... |
//                   slow-after-echo MS
//   platform_client paged-directory SOCKET PAGE COUNT [endless | flood]
// CODE is a number or "desc" (the descriptor query); ARG is "token" (the service's own
// descriptor), "token:TEXT", "i32:N", "s16:TEXT" or "null".
// paged-directory serves a directory of COUNT names at SOCKET whose list pages hold at most
// PAGE names (0: as many as asked), each saying that more follow when "endless" is given, and
// each past the COUNT names full of new ones after the cursor when "flood" is; it prints
// "ready" once it listens.
// Exit status: 0 when the line was printed, 2 for a bad command line, 20 with no directory.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zyvel/ipc.h"
#include "zyvel/text.h"

namespace zyvel {
namespace {

constexpr int kUsageError = 2;
constexpr int kNoDirectory = 20;

class Echo final : public LocalVorrel {
 public:
  Echo() : LocalVorrel(String16("zyvel.test.IEcho")) {}

 protected:
  status_t onInvoke(uint32_t, const Parcel& data, Parcel* reply, uint32_t) override {
    return reply->setBytes(data.bytes(), data.byteCount());
  }
};

// The names n.0 to n.COUNT-1, listed in pages of its own size.
class PagedDirectory final : public LocalVorrel {
 public:
  enum class More { kWhenThereIs, kAlways, kNewNames };

  PagedDirectory(int32_t page, int32_t count, More more)
      : LocalVorrel(String16(kDirectoryDescriptor)), page_(page), more_(more) {
    for (int32_t i = 0; i < count; ++i) names_.emplace_back(("n." + std::to_string(i)).c_str());
    std::sort(names_.begin(), names_.end());
  }

 protected:
  status_t onInvoke(uint32_t code, const Parcel& data, Parcel* reply, uint32_t) override {
    if (!data.acceptInterfaceToken(descriptor())) return BAD_INTERFACE_TOKEN;
    if (code == kDirectoryFind) return reply->writeStrongVorrel(nullptr);
    if (code != kDirectoryList) return UNKNOWN_CODE;
    String16 after = data.readString16();
    int32_t max = data.readInt32();
    if (page_ > 0 && page_ < max) max = page_;
    auto it = std::upper_bound(names_.begin(), names_.end(), after);
    int32_t count = std::min<int32_t>(max, static_cast<int32_t>(names_.end() - it));
    if (more_ == More::kNewNames && count == 0) return floodPage(max, reply);
    (void)reply->writeInt32(count);
    for (int32_t i = 0; i < count; ++i, ++it) (void)reply->writeString16(*it);
    return reply->writeInt32(more_ != More::kWhenThereIs || it != names_.end());
  }

 private:
  // A full page of names never listed before, each after the last ("o." sorts after "n.").
  status_t floodPage(int32_t max, Parcel* reply) {
    (void)reply->writeInt32(max);
    for (int32_t i = 0; i < max; ++i) {
      char name[32];
      snprintf(name, sizeof(name), "o.%020llu",
               static_cast<unsigned long long>(next_.fetch_add(1)));
      (void)reply->writeString16(String16(name));
    }
    return reply->writeInt32(1);
  }

  std::vector<String16> names_;
  const int32_t page_;
  const More more_;
  std::atomic<uint64_t> next_{0};
};

int servePagedDirectory(int argc, char** argv) {
  if (argc < 3 || argc > 4) return kUsageError;
  PagedDirectory::More more = PagedDirectory::More::kWhenThereIs;
  if (argc == 4 && strcmp(argv[3], "endless") == 0) {
    more = PagedDirectory::More::kAlways;
  } else if (argc == 4 && strcmp(argv[3], "flood") == 0) {
    more = PagedDirectory::More::kNewNames;
  } else if (argc == 4) {
    return kUsageError;
  }
  sp<PagedDirectory> directory = make<PagedDirectory>(atoi(argv[1]), atoi(argv[2]), more);
  ServeOptions asDirectory;
  asDirectory.asDirectory = true;
  setServeOptions(asDirectory);
  if (listenAt(argv[0], directory) != OK) return kUsageError;
  textOut << "ready" << endl;
  textOut.flush();
  return serveForever() == OK ? 0 : 1;
}

void appendQuoted(std::string* out, const String16& text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out->push_back('"');
  for (char16_t c : text) {
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out->push_back(static_cast<char>(c));
    } else {
      out->append("\\u");
      for (int shift = 12; shift >= 0; shift -= 4) out->push_back(kHex[(c >> shift) & 0xF]);
    }
  }
  out->push_back('"');
}

// The status's name, then every value of the reply.
std::string describe(status_t status, const Parcel& reply) {
  std::string line = statusName(status);
  reply.setReadPosition(0);
  Parcel::Kind kind;
  while (reply.remaining() > 0) {
    if (reply.nextKind(&kind) != OK) return line + " bad";
    String16 text;
    int32_t value;
    sp<IVorrel> object;
    switch (kind) {
      case Parcel::Kind::kToken:
        if (reply.readInterfaceToken(&text) != OK) return line + " bad";
        line += " token ";
        appendQuoted(&line, text);
        break;
      case Parcel::Kind::kInt32:
        if (reply.readInt32(&value) != OK) return line + " bad";
        line += " i32 " + std::to_string(value);
        break;
      case Parcel::Kind::kString16:
        if (reply.readString16(&text) != OK) return line + " bad";
        line += " s16 ";
        appendQuoted(&line, text);
        break;
      case Parcel::Kind::kNullVorrel:
      case Parcel::Kind::kVorrel:
        if (reply.readStrongVorrel(&object) != OK) return line + " bad";
        line += object ? " ref" : " null";
        break;
      default:
        return line + " bad";
    }
  }
  return line;
}

void print(const std::string& line) { textOut << line << endl; }

String16 descriptorOf(const sp<IVorrel>& service) {
  Parcel request, reply;
  if (service->invoke(DESCRIPTOR_QUERY_CODE, request, &reply) != OK) return String16();
  return reply.readString16();
}

int call(ServiceDirectory& directory, int argc, char** argv) {
  if (argc < 2) return kUsageError;
  sp<IVorrel> service = directory.findService(String16(argv[0]));
  if (!service) {
    print("none");
    return 0;
  }
  uint32_t code = DESCRIPTOR_QUERY_CODE;
  if (strcmp(argv[1], "desc") != 0) code = static_cast<uint32_t>(strtoul(argv[1], nullptr, 0));
  Parcel request;
  for (int i = 2; i < argc; ++i) {
    std::string word = argv[i];
    if (word == "token") {
      (void)request.writeInterfaceToken(descriptorOf(service));
    } else if (word.rfind("token:", 0) == 0) {
      (void)request.writeInterfaceToken(String16(word.c_str() + 6));
    } else if (word.rfind("i32:", 0) == 0) {
      (void)request.writeInt32(static_cast<int32_t>(strtol(word.c_str() + 4, nullptr, 0)));
    } else if (word.rfind("s16:", 0) == 0) {
      (void)request.writeString16(String16(word.c_str() + 4));
    } else if (word == "null") {
      (void)request.writeStrongVorrel(nullptr);
    } else {
      return kUsageError;
    }
  }
  Parcel reply;
  status_t status = service->invoke(code, request, &reply);
  print(describe(status, reply));
  return 0;
}

// Opens the connection to the samples' host with a quick call, says so, then waits in a slow
// one: the test kills the host meanwhile.
int slowAfterEcho(ServiceDirectory& directory, const char* ms) {
  sp<IVorrel> echo = directory.findService(String16("sample.echo"));
  sp<IVorrel> slow = directory.findService(String16("sample.slow"));
  if (!echo || !slow) {
    print("none");
    return 0;
  }
  Parcel ping, pong;
  (void)ping.writeInterfaceToken(String16("zyvel.sample.IEcho"));
  print("echo " + describe(echo->invoke(1, ping, &pong), pong));
  print("calling");
  textOut.flush();
  Parcel request, reply;
  (void)request.writeInterfaceToken(String16("zyvel.sample.ISlow"));
  (void)request.writeInt32(atoi(ms));
  print(describe(slow->invoke(1, request, &reply), reply));
  return 0;
}

int run(int argc, char** argv) {
  int i = 1;
  if (i + 1 < argc && strcmp(argv[i], "--uid") == 0) {
    if (setuid(static_cast<uid_t>(atoi(argv[i + 1]))) != 0) return kUsageError;
    i += 2;
  }
  if (i >= argc) return kUsageError;
  std::string command = argv[i++];
  if (command == "paged-directory") return servePagedDirectory(argc - i, argv + i);
  sp<ServiceDirectory> directory = defaultServiceManager();
  if (!directory) {
    textErr << "platform_client: no directory" << endl;
    return kNoDirectory;
  }
  if (command == "list") {
    for (const String16& name : directory->serviceNames()) {
      std::string line;
      appendQuoted(&line, name);
      // Plain names print bare, so that lists compare easily.
      print(line.find('\\') == std::string::npos ? line.substr(1, line.size() - 2) : line);
    }
    return 0;
  }
  if (command == "find" && i + 1 == argc) {
    print(directory->findService(String16(argv[i])) ? "found" : "none");
    return 0;
  }
  if (command == "add" && i + 1 == argc) {
    print(statusName(directory->registerService(String16(argv[i]), make<Echo>())));
    return 0;
  }
  if (command == "call") return call(*directory, argc - i, argv + i);
  if (command == "slow-after-echo" && i + 1 == argc) return slowAfterEcho(*directory, argv[i]);
  return kUsageError;
}

}  // namespace
}  // namespace zyvel

int main(int argc, char** argv) {
  int status = zyvel::run(argc, argv);
  zyvel::textOut.flush();
  return status;
}
