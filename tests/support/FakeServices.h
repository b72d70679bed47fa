// SPDX-License-Identifier: MIT
// In-process stand-ins for the directory and its services, output capture and argument vectors,
// for the unit tests of code that takes a directory and a command line (olvet, its fuzz target).
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "zyvel/ipc.h"
#include "zyvel/text.h"

namespace zyvel::test {

class StringOutput final : public TextOutput {
 public:
  void put(const char* text, size_t length) override { text_.append(text, length); }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

inline std::string printed(const Parcel& parcel) {
  StringOutput out;
  parcel.print(out);
  return out.text();
}

// A service that answers the descriptor query as told and keeps a copy of every other request.
class FakeService final : public IVorrel {
 public:
  explicit FakeService(const String16& descriptor) : descriptor_(descriptor) {}

  status_t invoke(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override {
    ++calls;
    lastFlags = flags;
    countDuringCall = strongCount();
    if (code == DESCRIPTOR_QUERY_CODE) {
      ++queries;
      if (queryMark != nullptr) textOut << queryMark;
      lastQueryBytes = data.byteCount();
      if (queryStatus != OK) return queryStatus;
      if (!emptyQueryReply) (void)reply->writeString16(descriptor_);
      return OK;
    }
    lastCode = code;
    (void)request.setBytes(data.bytes(), data.byteCount());
    (void)reply->setBytes(this->reply.bytes(), this->reply.byteCount());
    return callStatus;
  }

  // How the service answers.
  status_t queryStatus = OK;
  bool emptyQueryReply = false;
  status_t callStatus = OK;
  Parcel reply;
  // Written to textOut as the query arrives, so the output shows what came before it.
  const char* queryMark = nullptr;

  // What it saw.
  int calls = 0;
  int queries = 0;
  size_t lastQueryBytes = 0;
  uint32_t lastCode = 0;
  uint32_t lastFlags = 0;
  int32_t countDuringCall = 0;
  Parcel request;

 private:
  String16 descriptor_;
};

// A directory in this process. A name listed as a ghost is returned by serviceNames() but no
// longer resolves, as when a host goes away between the listing and the lookup.
class FakeDirectory final : public ServiceDirectory {
 public:
  using ServiceDirectory::findService;
  using ServiceDirectory::serviceNames;

  status_t findService(const String16& name, sp<IVorrel>* service) override {
    ++lookups;
    if (lookupMark != nullptr) textOut << lookupMark;
    if (failLookupsFrom > 0 && lookups >= failLookupsFrom) return lookupFailure;
    auto it = services_.find(name);
    *service = it == services_.end() ? nullptr : it->second;
    return it == services_.end() ? NOT_FOUND : OK;
  }
  status_t serviceNames(Vector<String16>* names) override {
    if (listFailure != OK) return listFailure;
    std::map<String16, bool> all;
    for (const auto& [name, service] : services_) all[name] = true;
    for (const String16& ghost : ghosts_) all[ghost] = true;
    names->clear();
    for (const auto& [name, present] : all) names->add(name);
    return OK;
  }
  status_t registerService(const String16& name, const sp<IVorrel>& service) override {
    services_[name] = service;
    return OK;
  }
  status_t unregisterService(const String16& name) override {
    return services_.erase(name) != 0 ? OK : NOT_FOUND;
  }
  void addGhost(const String16& name) { ghosts_.push_back(name); }

  long long lookups = 0;             // a fuzz run makes many
  const char* lookupMark = nullptr;  // written to textOut on every lookup
  // How the directory fails: every listing, or every lookup from the n-th on (0: never).
  status_t listFailure = OK;
  int failLookupsFrom = 0;
  status_t lookupFailure = UNREACHABLE;

 private:
  std::map<String16, sp<IVorrel>> services_;
  std::vector<String16> ghosts_;
};

struct Captured {
  int status = -1;
  std::string out;
  std::string err;
};

inline std::string drain(int fd) {
  std::string text;
  lseek(fd, 0, SEEK_SET);
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  close(fd);
  return text;
}

// Runs `body` with standard output and error going to memory files and returns what it wrote.
template <typename Body>
Captured capture(Body&& body) {
  Captured captured;
  fflush(stdout);
  fflush(stderr);
  textOut.flush();
  const int outFd = memfd_create("olvet-out", MFD_CLOEXEC);
  const int errFd = memfd_create("olvet-err", MFD_CLOEXEC);
  const int savedOut = dup(STDOUT_FILENO);
  const int savedErr = dup(STDERR_FILENO);
  if (outFd < 0 || errFd < 0 || savedOut < 0 || savedErr < 0) return captured;
  dup2(outFd, STDOUT_FILENO);
  dup2(errFd, STDERR_FILENO);
  captured.status = body();
  textOut.flush();
  fflush(stdout);
  fflush(stderr);
  dup2(savedOut, STDOUT_FILENO);
  dup2(savedErr, STDERR_FILENO);
  close(savedOut);
  close(savedErr);
  captured.out = drain(outFd);
  captured.err = drain(errFd);
  return captured;
}

// An argv whose strings may be cut in place, as the call command does.
class Args {
 public:
  explicit Args(std::vector<std::string> words) : words_(std::move(words)) {
    for (std::string& word : words_) pointers_.push_back(word.data());
    pointers_.push_back(nullptr);
  }
  Args(const Args&) = delete;
  Args& operator=(const Args&) = delete;

  int argc() const { return static_cast<int>(words_.size()); }
  char** argv() { return pointers_.data(); }

 private:
  std::vector<std::string> words_;
  std::vector<char*> pointers_;
};

}  // namespace zyvel::test
