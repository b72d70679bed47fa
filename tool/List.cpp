// SPDX-License-Identifier: MIT
// "list": every registered service with its index and the descriptor it reports.
//
// Against the directory of another process, each name costs a lookup at the directory and a
// descriptor query at the service's host. Those calls are started ahead of the lines, up to
// kWindow names at once, and the lines are printed in the order of the names as each one's
// answers are in: an entry costs what the servers spend on it, not two round trips of waiting.
// Each call keeps the deadline it gets when it starts, as a call made in turn would; a service
// that hangs holds up the lines after it and none before it. Memory stays bounded by the window,
// whatever the number of names.
//
// The calls are the runtime's asynchronous ones, driven by this thread alone through the
// process's event loop: the window's entries are this file's, their PendingCalls are owned here
// and cancelled when the list ends early, so no completion ever runs after it.
//
// A directory in this process (no object to start calls on) is asked as before, one lookup and
// one query as each line is due.
#include <poll.h>

#include <array>

#include "olvet.h"

namespace zyvel {

namespace {

// Names in flight at once: far more than it takes to keep both servers busy, and few enough
// that a window of handles and replies is a few KiB.
constexpr size_t kWindow = 64;
// A wait for answers that lasts this long sends what is printed so far on its way, so that a
// reader of a pipe or file sees the lines before a hung service; a shorter wait (the common
// case, answers in flight) leaves the output buffered. On a terminal every line goes as it ends.
constexpr int kFlushAfterMs = 20;
// Every call has its deadline, and the loop's timer wakes the wait for it; this bound only keeps
// the wait from trusting that alone.
constexpr int kWaitBoundMs = 1000;

// One name's way through the window.
struct Entry {
  enum class Stage { kLooking, kQuerying, kReady };
  Stage stage = Stage::kLooking;
  sp<PendingCall> lookup;
  sp<PendingCall> query;
  // Set once the lookup answered: OK or NOT_FOUND, or the directory's failure.
  status_t found = OK;
  String16 descriptor;
};

// The lookup's answer, read as the directory client reads it: a null reference, or one to an
// object that is gone, is a name gone since the listing.
status_t takeService(const PendingCall& lookup, sp<IVorrel>* service) {
  if (lookup.status() != OK) return lookup.status();
  sp<IVorrel> found;
  const status_t status = lookup.reply().readStrongVorrel(&found);
  if (status == NOT_FOUND || (status == OK && !found)) return NOT_FOUND;
  if (status != OK) return status;
  *service = std::move(found);
  return OK;
}

class Window {
 public:
  Window(const sp<IVorrel>& directory, const Vector<String16>& names, int loop)
      : directory_(directory), names_(names), loop_(loop) {}
  // Calls still in flight when the list ends early are given up: their replies are dropped.
  ~Window() {
    for (Entry& entry : entries_) {
      if (entry.lookup) entry.lookup->cancel();
      if (entry.query) entry.query->cancel();
    }
  }
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Prints every line in order; stops at a directory that failed, or once output is lost.
  void run(int32_t& exitStatus) {
    bool flushed = true;
    while (printed_ < names_.size() && !textOut.failed()) {
      bool progressed = fill();
      progressed |= advance();
      while (printed_ < started_ && slot(printed_).stage == Entry::Stage::kReady) {
        Entry& entry = slot(printed_);
        if (entry.found != OK && entry.found != NOT_FOUND) {
          return directoryFailed(entry.found, exitStatus);
        }
        textOut << static_cast<unsigned>(printed_) << "\t" << narrowToAscii(names_[printed_])
                << ": [" << narrowToAscii(entry.descriptor) << "]" << endl;
        entry = Entry();
        ++printed_;
        progressed = true;
        flushed = false;
      }
      if (progressed || printed_ == names_.size()) continue;
      if (!wait(flushed ? kWaitBoundMs : kFlushAfterMs) && !flushed) {
        (void)textOut.flush();  // a lost output is the driver's to report
        flushed = true;
      }
    }
  }

 private:
  Entry& slot(size_t index) { return entries_[index % kWindow]; }

  // Starts the lookups of the names that fit in the window.
  bool fill() {
    bool started = false;
    while (started_ < names_.size() && started_ - printed_ < kWindow) {
      Parcel request;
      Entry& entry = slot(started_);
      if (status_t status = request.writeInterfaceToken(directoryToken()); status != OK) {
        entry.found = status;
        entry.stage = Entry::Stage::kReady;
      } else if (status = request.writeString16(names_[started_]); status != OK) {
        entry.found = status;
        entry.stage = Entry::Stage::kReady;
      } else {
        entry.lookup = startCall(directory_, kDirectoryFind, request);
      }
      ++started_;
      started = true;
    }
    return started;
  }

  // Moves each entry whose call is done on: a found service to its query, an answer to ready.
  bool advance() {
    bool moved = false;
    for (size_t i = printed_; i < started_; ++i) {
      Entry& entry = slot(i);
      if (entry.stage == Entry::Stage::kLooking && entry.lookup && entry.lookup->done()) {
        sp<IVorrel> service;
        entry.found = takeService(*entry.lookup, &service);
        entry.lookup = nullptr;
        if (entry.found == OK) {
          entry.query = startCall(service, DESCRIPTOR_QUERY_CODE, Parcel());
          entry.stage = Entry::Stage::kQuerying;
        } else {
          entry.stage = Entry::Stage::kReady;
        }
        moved = true;
      }
      if (entry.stage == Entry::Stage::kQuerying && entry.query->done()) {
        if (entry.query->status() == OK) entry.descriptor = entry.query->reply().readString16();
        // The handle went with the lookup's reply; dropping the query lets the host forget it.
        entry.query = nullptr;
        entry.stage = Entry::Stage::kReady;
        moved = true;
      }
    }
    return moved;
  }

  // Waits up to `ms` for answers (replies, deadlines) and takes what came; false when none did.
  bool wait(int ms) {
    if (loop_ < 0) {
      // No event loop: the first entry's own call is waited for, and the calls read on its
      // connection meanwhile are finished on the way.
      Entry& head = slot(printed_);
      const sp<PendingCall>& call = head.lookup ? head.lookup : head.query;
      return call != nullptr && call->wait(std::chrono::milliseconds(ms)) != TIMED_OUT;
    }
    pollfd ready{loop_, POLLIN, 0};
    const int n = ::poll(&ready, 1, ms);
    (void)dispatchReady();
    return n > 0;
  }

  const sp<IVorrel>& directory_;
  const Vector<String16>& names_;
  const int loop_;
  std::array<Entry, kWindow> entries_;
  size_t started_ = 0;  // names whose lookup was started
  size_t printed_ = 0;  // names whose line is out
};

// A directory of this process answers on the spot: each lookup and query made as its line is
// due, so what each shows comes after the lines before it.
void listInTurn(const sp<ServiceDirectory>& manager, const Vector<String16>& names,
                int32_t& exitStatus) {
  // Once output is lost (a reader that went away, as in `olvet list | head`), the rest of a long
  // listing would only cost two calls an entry for nothing; the driver reports the loss.
  for (size_t i = 0; i < names.size() && !textOut.failed(); ++i) {
    const String16 name = names[i];
    sp<IVorrel> service;
    const status_t status = manager->findService(name, &service);
    // A name gone since the listing is listed without a descriptor; a directory gone ends it.
    if (status != OK && status != NOT_FOUND) return directoryFailed(status, exitStatus);
    // The left side of << is complete before the right is evaluated, so the start of the line
    // is written before the descriptor query is made.
    textOut << static_cast<unsigned>(i) << "\t" << narrowToAscii(name) << ": ["
            << narrowToAscii(queryInterfaceDescriptor(service)) << "]" << endl;
  }
}

}  // namespace

// Takes no arguments, so the command line goes unused; only a failing directory fails it.
void runList(const sp<ServiceDirectory>& manager, const sp<IVorrel>& directoryObject, int, char**,
             int32_t& exitStatus, bool&) {
  Vector<String16> names;
  if (status_t status = manager->serviceNames(&names); status != OK) {
    return directoryFailed(status, exitStatus);
  }
  textOut << "Found " << static_cast<unsigned>(names.size()) << " services:" << endl;
  if (directoryObject == nullptr) return listInTurn(manager, names, exitStatus);
  Window window(directoryObject, names, eventLoopFd());
  window.run(exitStatus);
}

}  // namespace zyvel
