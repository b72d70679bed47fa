// SPDX-License-Identifier: MIT
// The client side of the directory: its protocol calls on object 0 at the directory's socket.
#include <mutex>

#include "ipc/Connection.h"
#include "ipc/Endpoint.h"
#include "ipc/RemoteVorrel.h"
#include "zyvel/ipc.h"

namespace zyvel {
namespace {

// Names asked for per list call: few round trips, and a reply far below the parcel limit.
constexpr int32_t kNamesPerPage = 4096;

class DirectoryClient final : public ServiceDirectory {
 public:
  explicit DirectoryClient(sp<IVorrel> directory) : directory_(std::move(directory)) {}

  sp<IVorrel> findService(const String16& name) override {
    Parcel data = request();
    Parcel reply;
    if (data.writeString16(name) != OK || directory_->invoke(kDirectoryFind, data, &reply) != OK) {
      return nullptr;
    }
    return reply.readStrongVorrel();
  }

  Vector<String16> serviceNames() override {
    Vector<String16> names;
    String16 after;
    for (;;) {
      Parcel data = request();
      Parcel reply;
      int32_t count = 0;
      int32_t more = 0;
      if (data.writeString16(after) != OK || data.writeInt32(kNamesPerPage) != OK ||
          directory_->invoke(kDirectoryList, data, &reply) != OK || reply.readInt32(&count) != OK ||
          count < 0 || count > kNamesPerPage) {
        return {};
      }
      for (int32_t i = 0; i < count; ++i) {
        String16 name;
        if (reply.readString16(&name) != OK) return {};
        names.add(std::move(name));
      }
      if (reply.readInt32(&more) != OK) return {};
      // A page that brings nothing new ends the list, whatever `more` says: no endless loop.
      if (more == 0 || count == 0 || !(after < names[names.size() - 1])) return names;
      after = names[names.size() - 1];
    }
  }

  status_t registerService(const String16& name, const sp<IVorrel>& service) override {
    Parcel data = request();
    if (status_t status = data.writeString16(name); status != OK) return status;
    if (status_t status = data.writeStrongVorrel(service); status != OK) return status;
    Parcel reply;
    return directory_->invoke(kDirectoryRegister, data, &reply);
  }

  status_t unregisterService(const String16& name) override {
    Parcel data = request();
    if (status_t status = data.writeString16(name); status != OK) return status;
    Parcel reply;
    return directory_->invoke(kDirectoryUnregister, data, &reply);
  }

 private:
  Parcel request() const {
    Parcel data;
    (void)data.writeInterfaceToken(token_);
    return data;
  }

  const sp<IVorrel> directory_;
  // Made once: a list writes it for every entry it looks up.
  const String16 token_{kDirectoryDescriptor, std::size(kDirectoryDescriptor) - 1};
};

}  // namespace

sp<ServiceDirectory> defaultServiceManager() {
  static std::mutex mutex;
  static sp<ServiceDirectory> cached;
  std::lock_guard lock(mutex);
  if (cached) return cached;
  const String8& path = ipc::directoryPath();
  sp<ipc::Connection> connection = ipc::Connection::forPath(path.view(), [&] {
    std::string_view full = path.view();
    size_t slash = full.rfind('/');
    return slash == std::string_view::npos ? full : full.substr(slash + 1);
  }());
  // Ask now: "nothing answers" must be known before a handle is handed out. A connection alone
  // is not an answer: a full directory accepts and closes at once, and a stranger at the path
  // would take our requests; either would turn every later call into a wrong "not found".
  sp<IVorrel> directory = make<ipc::RemoteVorrel>(std::move(connection), 0);
  Parcel query, reply;
  if (directory->invoke(DESCRIPTOR_QUERY_CODE, query, &reply) != OK ||
      reply.readString16().view() != std::u16string_view(kDirectoryDescriptor)) {
    return nullptr;
  }
  cached = make<DirectoryClient>(std::move(directory));
  return cached;
}

}  // namespace zyvel
