// SPDX-License-Identifier: MIT
// The runtime: everything one party of the platform keeps, in one object. Its options, parsed
// once; its endpoint (the listener, the directory's path); its Peers; its reference tables,
// keyed by link; its side of the directory; the monitors attached to it; its server, whose host
// it is (the objects it exports, the links that close, the deferred drops, the calls watched,
// the connection-closed handler); and the thread that sends deferred drops when no server does,
// and tries again the holds whose host's queue was full.
//
// The process has one runtime of its own (process()), made on first use and never destroyed:
// the public free functions of zyvel/ipc.h forward to it, and so do the lower layers' process
// entry points. Making it installs the process's one fork handler (runtimeChildAfterFork), before
// anything can be served: serving starts only through it. A stop asked for before it exists
// (stopServing() from a signal handler, say) is kept in a flag it reads as it is made. A test may
// make more: each is a party of its own, reached over real sockets. A runtime outlives every
// handle, link and Peer it made. A thread acts for the process's runtime unless a RuntimeScope
// names another (what a parcel written or read there exports and imports); its server's threads
// act for it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "ipc/base/UniqueFd.h"
#include "ipc/directory/DirectoryClient.h"
#include "ipc/monitor/CallMonitor.h"
#include "ipc/objects/ReferenceTables.h"
#include "ipc/server/Server.h"
#include "ipc/server/ServerHost.h"
#include "ipc/transport/Connection.h"
#include "ipc/transport/Endpoint.h"
#include "zyvel/ipc.h"

namespace zyvel::ipc {

// What the environment tells a runtime, read once.
struct RuntimeOptions {
  // ZYVEL_CALL_TIMEOUT (see parseTimeoutMs()): unset or unreadable, kDefaultCallTimeout; 0 for
  // no deadline.
  int64_t callTimeoutMs = kDefaultCallTimeout.count();
  // ZYVEL_SERVICE_MANAGER when set and not empty, else kDefaultServiceManagerPath.
  String8 directoryPath{kDefaultServiceManagerPath};
  // ZYVEL_POLL_AFTER_CALL_US: a whole number of microseconds up to 100000; anything else is 0.
  int64_t pollAfterCallUs = 0;
  // ZYVEL_RELAY and ZYVEL_RELAY_ENDPOINT, both set, the second a valid endpoint name; else empty.
  String8 relayPath;
  String8 relayEndpoint;

  // `get` reads one variable (null when unset): getenv for the process.
  static RuntimeOptions parse(const char* (*get)(const char* name));
  static RuntimeOptions fromEnvironment();
};

// Whether a runtime serves its listener (and so can be called back) or only calls.
enum class RuntimeRole { kCallsOnly, kServes };

// The event loop (eventLoopFd(), dispatchReady()): once asked for, the runtime serves driven
// (Server::startDriven) and watches its client connections itself, in one epoll set of its own
// that holds the driven server's set, the stop's eventfd, a timer for the deadlines of
// asynchronous calls and every watched client connection (one-shot, as Connection::watch arms
// it). The set and the timer are the runtime's; the connections are held by the watch until they
// end; dispatchReady() runs on whichever thread the program calls it from, one at a time.
class Runtime final : private ReferenceHost,
                      private ServerHost,
                      private IdleConnectionEnded,
                      private IdleWatch {
 public:
  // `removeSocketAtExit`: see EndpointState (the process's runtime; one at a time can).
  Runtime(RuntimeOptions options, RuntimeRole role, bool removeSocketAtExit = false);
  // Stops its server first, when it serves.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The process's own runtime.
  static Runtime& process();
  // The runtime the calling thread acts for.
  static Runtime& current();

  const RuntimeOptions& options() const { return options_; }
  EndpointState& endpoint() { return endpoint_; }
  Peers& peers() { return peers_; }
  ReferenceTables& references() { return references_; }
  DirectoryState& directory() { return directory_; }
  CallMonitors& monitors() { return monitors_; }
  Server& server() { return server_; }
  // What its server asks of it, for a served connection driven without a server (tests, fuzzers).
  ServerHost& serverHost() { return *this; }

  // The directory daemon's own socket: the directory path this runtime goes by from now on.
  void setDirectoryPath(std::string_view path);

  // Makes the runtime reachable: its host listener, served.
  status_t ensureEndpoint() override;
  // Serves the listener it has now, unless it does already; UNREACHABLE for a runtime that only
  // calls.
  [[nodiscard]] status_t startServing();
  // Serves until its server's stop is requested (at once when it was already), then stops,
  // closes the listener and forgets the stop; serveForever() of the process's runtime.
  [[nodiscard]] status_t serveUntilStopped();
  // Told, on a serving thread, of each connection to its listener that closed.
  void setConnectionClosedHandler(std::function<void(uint64_t connection)> handler);
  // A handle on object `object` of whoever answers at the socket `path`, without connecting.
  sp<IVorrel> remoteObjectAt(std::string_view path, uint64_t object);

  // The event loop's descriptor, made on first use; -1 when the runtime serves with threads
  // already or no descriptor can be had.
  int eventLoopFd();
  // Runs what is ready; false once a stop was asked for (serving has stopped then).
  bool dispatchReady();

 private:
  String8 ownEndpoint() override { return endpoint_.ownEndpoint(); }
  sp<IVorrel> rootObject() override { return endpoint_.rootObject(); }
  sp<Peer> peerFor(std::string_view name) override { return peers_.forEndpoint(name); }
  void dropDeferred(int64_t dueMs) override;
  void holdWaiting(int64_t dueMs) override { dropDeferred(dueMs); }
  void flushLoop();

  // ServerHost.
  LinkReferences& linkReferences() override { return references_; }
  void servingThreadStarts() override;
  sp<IVorrel> exportedObject(uint64_t id) override { return references_.exportedObject(id); }
  void linkClosed(Link& link) override { references_.linkClosed(link); }
  int64_t flushDeferredDrops() override { return references_.flushDeferredDrops(); }
  bool watchesCalls() override { return monitors_.observer() != nullptr; }
  void observeCall(const ServedCall& call) override { monitors_.observe(call); }
  bool answerControl(const Parcel& data, Parcel* reply, status_t* status) override;
  void connectionClosed(uint64_t link) override;

  // IdleConnectionEnded: the directory went away with this runtime's names when its idle
  // connection ended; they go to the next one.
  void idleConnectionEnded(const Connection& connection) override;

  // IdleWatch, while it has an event loop.
  void watchIdle(const sp<Connection>& connection) override;
  void unwatchIdle(const Connection& connection) override;
  void wakeAt(int64_t ns) override;
  void expireCalls();
  bool addServerToLoop();

  const RuntimeOptions options_;
  const RuntimeRole role_;
  EndpointState endpoint_;
  ReferenceTables references_;
  Peers peers_;
  DirectoryState directory_;
  CallMonitors monitors_;
  // Last of the parts it serves with: made after them, stopped and gone before them.
  Server server_;

  std::mutex closedMutex_;
  std::function<void(uint64_t)> closedHandler_;

  // The timer of the deferred drops and of the holds that wait for a host's queue: a thread
  // started when the first is due, that sleeps until the next is and ends when none waits. It
  // never waits on another process: drops and holds go out without waiting.
  std::mutex flushMutex_;
  std::condition_variable flushWake_;
  int64_t flushDueMs_ = 0;  // 0: none waiting
  bool flushRunning_ = false;
  bool stopping_ = false;

  // The event loop; driven_ once it exists (set once, under loopMutex_).
  std::mutex loopMutex_;
  std::atomic<bool> driven_{false};
  UniqueFd loopEpoll_;
  UniqueFd loopTimer_;
  int64_t timerAtNs_ = 0;  // when the timer fires; 0: unarmed
  bool serverInLoop_ = false;
  std::unordered_map<uint64_t, sp<Connection>> loopWatched_;

  friend void runtimeChildAfterFork();
};

// Makes the calling thread act for `runtime` while it lives.
class RuntimeScope {
 public:
  explicit RuntimeScope(Runtime& runtime);
  ~RuntimeScope();
  RuntimeScope(const RuntimeScope&) = delete;
  RuntimeScope& operator=(const RuntimeScope&) = delete;

 private:
  Runtime* saved_;
};

}  // namespace zyvel::ipc
