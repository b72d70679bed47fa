// SPDX-License-Identifier: MIT
// The client side: a runtime's connections to one endpoint (a Peer) and its table of Peers.
// Synchronous calls each take a connection for themselves: a thread that calls takes an idle
// connection or opens another, so calls from several threads (or nested in one another) never
// wait on each other; a process that calls from one thread keeps one connection per endpoint.
// Asynchronous calls and death notices share one more connection per Peer, which multiplexes:
//
// - Writing (any frame) takes the send lock, so a call starts with one write while another
//   thread reads; reading (cutting frames, matching replies) takes the I/O lock. A synchronous
//   call holds the I/O lock for its whole length and takes the send lock to write; nothing takes
//   the I/O lock while holding the send lock.
// - The calls in flight are in a table by call id (the table lock), entered before the request
//   is written. Whoever reads a reply takes its call out of the table and finishes it: a waiter
//   (wait(): one reads, the others wait on a condition for it to finish their call or let go),
//   the idle watch (the event loop, or a serving thread), or a call whose deadline passed. A
//   call is finished once, by whoever takes it out of the table; its completion runs after the
//   locks are let go, in the scope that took it (IoScope), with the holds its reply needs sent
//   first.
// - A break (end of stream, a protocol error, a write that failed) takes every call out of the
//   table with UNREACHABLE (or the protocol's status) and fires every death notice, once.
// - Whoever starts a call or adds a notice pins the shared connection while it does. One that is
//   neither pinned nor awaited and carries no counted references is idle: its Peers keep the
//   most recent kMaxIdleShared of those open, and retire the oldest beyond (closed, unwatched);
//   a retired connection is never pinned again, so its Peer opens another when next asked.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "ipc/base/Deadline.h"
#include "ipc/base/UniqueFd.h"
#include "ipc/transport/Endpoint.h"
#include "ipc/transport/Link.h"
#include "ipc/wire/Frame.h"
#include "zyvel/ipc.h"

namespace zyvel::ipc {

class Peer;
class Peers;

// In a child after fork(): every connection made before is its parent's, of no use here.
void forgetConnectionsInChild();

class Connection;

// One asynchronous call in flight on a multiplexing connection, or done.
class AsyncCall final : public PendingCall {
 public:
  AsyncCall(CallCompletion done, const Deadline& deadline)
      : completion_(std::move(done)), deadline_(deadline) {}
  bool done() const override { return done_.load(std::memory_order_acquire); }
  status_t wait() override;
  status_t wait(std::chrono::milliseconds timeout) override;
  status_t status() const override { return done() ? status_ : OK; }
  const Parcel& reply() const override { return reply_; }
  // Waits for a completion running on another thread to return (never for one on its own).
  void cancel() override;

  const Deadline& deadline() const { return deadline_; }
  // Done at once, with its completion run now (a call that never went out, or was local).
  void finishNow(status_t status, Parcel reply);

 private:
  friend class Connection;
  // Runs `completion` unless cancelled, marked running for cancel() to wait on.
  void runCompletion(CallCompletion& completion);

  CallCompletion completion_;
  const Deadline deadline_;
  uint32_t id_ = 0;
  sp<Connection> connection_;  // while in flight; let go when done
  // Set by whoever took the call out of its connection's table, before done_ says so.
  status_t status_ = OK;
  Parcel reply_;
  PendingHolds holds_;
  std::atomic<bool> taken_{false};  // out of the table
  std::atomic<bool> done_{false};
  std::atomic<bool> cancelled_{false};
  // Whether (and on which thread) the completion runs: cancel() waits for it to end.
  std::mutex runMutex_;
  std::condition_variable runEnded_;
  bool running_ = false;
  std::thread::id runner_;
};

// A death notice on a multiplexing connection: fired when it ends.
class GoneWatch final : public DeathNotice {
 public:
  explicit GoneWatch(std::function<void()> onGone) : onGone_(std::move(onGone)) {}
  bool gone() const override { return gone_.load(std::memory_order_acquire); }
  status_t wait(std::chrono::milliseconds timeout) override;
  void cancel() override;

 private:
  friend class Connection;
  std::function<void()> onGone_;
  sp<Connection> connection_;  // until it fires or is cancelled
  std::atomic<bool> taken_{false};
  std::atomic<bool> gone_{false};
  std::atomic<bool> cancelled_{false};
};

// One socket to an endpoint. Used by one calling thread at a time, or, while idle and carrying
// references this process counted on it, read by the serving loop for the peer's drops.
class Connection final : public Link {
 public:
  Connection(std::string_view path, std::string_view endpoint, Peers& peers);
  ~Connection() override;

  // Connects, within the deadline: UNREACHABLE when nothing answers, TIMED_OUT when the
  // endpoint's queue stays full, OUT_OF_RESOURCES without descriptors. kAtOnce does not wait
  // for room in the endpoint's queue: TIMED_OUT at once when it is full.
  enum class Connect { kWaiting, kAtOnce };
  [[nodiscard]] status_t open(const Deadline& deadline, Connect connect = Connect::kWaiting);
  // One call on object `object`. A failure of the socket breaks the connection (UNREACHABLE, or
  // BAD_PROTOCOL for a peer that speaks otherwise); a deadline that passes gives TIMED_OUT and
  // leaves the connection unfit for calls, as its reply may still come.
  [[nodiscard]] status_t call(uint64_t object, uint32_t code, const Parcel& data, Parcel* reply,
                              uint32_t flags, const Deadline& deadline);
  // Tells the peer that this process holds a reference to its object `id`. False when it could
  // not be sent (the peer had closed the connection).
  bool sendHold(uint64_t id);
  // Waits, within the deadline, for the peer's hello, and says what it sends it as. What this side
  // queued is sent first only through a relay, which needs it to reach the peer; otherwise it
  // goes with the next call. Fails as call() does; a connection that fails here is unfit.
  [[nodiscard]] status_t awaitHello(const Deadline& deadline, HelloRole* role);
  // Whether the peer has closed its end (seen without waiting); one that has is broken here.
  bool hungUp();

  // Multiplexing (a Peer's shared connection). Starts `call`: it is in the table before its
  // request goes out in one write; a call that cannot be sent is finished with its status. For a
  // one-way call, finished OK once written. Never waits for a reply, nor on a reader.
  void start(uint64_t object, uint32_t code, const Parcel& data, uint32_t flags,
             const sp<AsyncCall>& call);
  // Reads and finishes calls until `finished` says so or `deadline` passes; one thread reads at
  // a time, the others wait for it. Calls whose own deadline passed are finished with TIMED_OUT
  // on the way.
  // `taken`: out of the table, so that reading more cannot finish it.
  void drive(const Deadline& deadline, const std::function<bool()>& finished,
             const std::function<bool()>& taken);
  // Adds a death notice; false when the connection has ended already.
  bool watchGone(const sp<GoneWatch>& watch);
  void unwatchGone(GoneWatch* watch);
  // Takes `call` out of the table and finishes it with `status`, unless another did first.
  void giveUp(AsyncCall& call, status_t status);
  void giveUpLocked(AsyncCall& call, status_t status);  // finished by the caller's finishTaken()
  // Finishes the calls whose deadline passed; the earliest deadline left (ns), 0 for none.
  int64_t expireLate();
  // Whether anything waits on it: calls in flight or death notices.
  bool awaited();
  // Taken by whoever is about to start a call or add a notice on a shared connection, let go
  // when that is done. False for a retired one.
  bool pin();
  void unpin();
  // Marks it retired when it is idle (see above); false when it is in use again.
  bool retireIfIdle();

  void sendDrop(uint64_t id, uint32_t count) override;
  String8 peerEndpoint() const override { return endpoint_; }

  // Made a Peer's shared connection, before it is given to anyone.
  void setMultiplexed() { multiplexed_.store(true, std::memory_order_relaxed); }
  bool multiplexed() const { return multiplexed_.load(std::memory_order_relaxed); }

  // Fit for another call: open, not broken, in step with its peer, of this process (not of a
  // parent before a fork).
  bool usable() const;
  // Open and readable for drops, though maybe unfit for calls.
  bool open() const;
  // Whether the last call failed before its request could reach the peer (the peer had closed
  // the connection): such a call may be made again elsewhere.
  bool undelivered() const { return undelivered_; }
  // Reads what the peer sent while the connection was idle (drops; end of stream) without
  // waiting, and arms `epoll` for more. False when another thread holds the connection (a call,
  // a drop being sent): the event is noted, and whoever lets the connection go arms `epoll`
  // again, so nothing the peer sent goes unread. Sets *closed when it ended.
  bool readIdle(bool* closed, int epoll);
  // Arms `epoll` (one-shot) for what the peer sends while the connection is idle; `add` for the
  // first time. Under the connection's own lock, so that a descriptor closed meanwhile is never
  // the one armed; never waits for it: while another thread holds it, that one arms the set as
  // it lets go.
  void watch(int epoll, bool add);
  // The watch saw the connection end: closes it and tells its Peers' IdleConnectionEnded.
  void endIdle();
  int fd() const { return fd_.get(); }
  const String8& path() const { return path_; }
  // Closes the socket; what was counted on it is given back on both sides.
  void close();

 private:
  friend class Peers;  // its list of idle shared connections
  enum class Io { kOk, kClosed, kTimedOut, kFailed };
  // Sends every byte, with `fds` on the first of them.
  Io sendAll(iovec* iov, size_t count, const Deadline& deadline, std::span<const int> fds = {});
  Io receive(const Deadline& deadline);
  // Takes the next frame, receiving as needed; control frames are dealt with on the way.
  status_t nextReply(uint32_t call, Parcel* reply, status_t* status, const Deadline& deadline);
  // Handles one frame that is not the awaited reply; false for a protocol error.
  bool takeOther(Frame& frame);
  bool flushPendingLocked();
  void breakLocked();
  // Arms `epoll` for the socket, added to it or modified, whichever it needs.
  void armLocked(int epoll, bool add);
  // After the I/O lock was let go: an idle event that found it held is armed again.
  void rearmMissed();
  // Finishes what was taken out of the table meanwhile (completions, notices), with no lock held.
  void finishTaken();
  // A shared connection that became idle is handed to its Peers' idle ones, once.
  void noteIfIdle();
  bool idleLocked() const;
  // A break takes out every call and notice, and the table takes no more.
  void failAll(status_t status);
  // Sends what other threads queued, unless another thread is writing (it sends it then).
  void flushPendingSoon();
  // Whole frames already read: each taken; how many, -1 for a protocol error (it broke).
  int takeBufferedLocked();
  // Lets the I/O lock go at the end of a scope, then arms a missed idle event again and finishes
  // what was taken meanwhile.
  struct IoScope {
    explicit IoScope(Connection& c) : c_(c) {}
    ~IoScope() {
      c_.rearmMissed();
      c_.finishTaken();
    }
    IoScope(const IoScope&) = delete;
    IoScope& operator=(const IoScope&) = delete;
    Connection& c_;
  };

  Peers& peers_;
  const String8 path_;
  const String8 endpoint_;
  // The thread using the socket holds it: a caller, or the serving loop reading drops.
  std::mutex io_;
  // Changed only under both io_ and send_; used under either (a shared connection writes under
  // send_ alone).
  UniqueFd fd_;
  uint32_t generation_ = 0;
  FrameReader reader_{FrameReader::Side::kClient};
  uint32_t nextCall_ = 1;
  // Read without the lock by whoever takes the connection from the pool.
  std::atomic<bool> connected_{false};
  std::atomic<bool> broken_{false};
  std::atomic<bool> stale_{false};  // a call gave up on it; its reply may still come
  bool undelivered_ = false;
  String8 announced_;
  bool relayed_ = false;                       // its first bytes tell a relay where to go
  HelloRole peerRole_ = HelloRole::kEndpoint;  // as the peer's hello says, once taken
  // Holds for references the reply in hand brought from third processes: sent once io_ is
  // released, since sending one may mean connecting to the third host.
  PendingHolds holds_;
  int64_t receiveTimeoutNs_ = 0;  // what SO_RCVTIMEO is set to; 0 for none
  // The epoll set that watches it while idle (-1: none), and whether an event of it found the
  // I/O lock held and is left to the lock's holder to arm again.
  std::atomic<int> watchEpoll_{-1};
  std::atomic<bool> missed_{false};
  // Frames for the peer that wait for the socket (the hello, drops from other threads).
  std::mutex pendingMutex_;
  std::string pending_;
  // Every write, and the choice of the next call id of asynchronous calls.
  std::mutex send_;
  uint32_t nextAsyncCall_ = 1;
  // The calls in flight and the death notices, what was taken out to be finished, and the
  // reader's turn (a count that moves each time a reader lets go).
  std::mutex table_;
  std::condition_variable readerDone_;
  uint64_t readerTurns_ = 0;
  std::unordered_map<uint32_t, sp<AsyncCall>> inFlight_;
  std::vector<sp<GoneWatch>> goneWatches_;
  std::vector<sp<AsyncCall>> finished_;
  std::vector<sp<GoneWatch>> fired_;
  bool ended_ = false;  // the table takes no more
  uint32_t users_ = 0;  // pins
  bool retired_ = false;
  std::atomic<bool> multiplexed_{false};
  std::atomic<bool> idleListed_{false};  // among its Peers' idle shared connections
};

// Who watches a runtime's idle client connections that carry counted references, for what
// their peers send meanwhile (drops, the end of the stream): its server, while it serves. It
// arms a connection with Connection::watch(), calls readIdle() on each event, and endIdle() when
// that says the connection ended.
class IdleWatch {
 public:
  // A connection goes idle: watched from now on (again, when it was already).
  virtual void watchIdle(const sp<Connection>& connection) = 0;
  // A connection is closed by this process: watched no more.
  virtual void unwatchIdle(const Connection& connection) { (void)connection; }
  // An asynchronous call on a watched connection has its deadline at `ns` (monotonic): a watch
  // that keeps time looks at its connections' deadlines by then (Connection::expireLate()).
  virtual void wakeAt(int64_t ns) { (void)ns; }

 protected:
  ~IdleWatch() = default;
};

// Told, on the watch's thread, of a watched idle connection whose peer ended it: for the client
// side to react to its own connections ending (the directory's, say). It must be quick.
class IdleConnectionEnded {
 public:
  virtual void idleConnectionEnded(const Connection& connection) = 0;

 protected:
  ~IdleConnectionEnded() = default;
};

// A runtime's connections to one endpoint.
class Peer : public RefBase {
 public:
  // Of the process's runtime (defined by the runtime): Peers::forPath and forEndpoint.
  static sp<Peer> forPath(std::string_view path, std::string_view endpoint);
  static sp<Peer> forEndpoint(std::string_view endpoint);

  Peer(std::string_view path, std::string_view endpoint, Peers& peers);
  const String8& endpoint() const { return endpoint_; }
  // Its runtime's default call timeout.
  int64_t callTimeoutMs() const;
  // The reference tables of its runtime.
  LinkReferences& references() const;

  // One call on object `object` there, with the calling thread's deadline.
  [[nodiscard]] status_t call(uint64_t object, uint32_t code, const Parcel& data, Parcel* reply,
                              uint32_t flags);
  // Waits, within the thread's call deadline, for the hello of whatever answers there, on an idle
  // connection or a new one, which is kept for the next call: *role says what it is.
  [[nodiscard]] status_t awaitHello(HelloRole* role);
  // Sends a hold for the object `id` there without waiting, on an idle connection (once more on
  // a new one when the peer had closed it) or on one made at once: the link it is counted on,
  // with the hold in flight there until the caller counted it and let the SentHold go; empty
  // when it could not be sent, with *status TIMED_OUT when the endpoint's queue is full (worth
  // trying again), another status when nothing answers there.
  SentHold sendHold(uint64_t id, status_t* status);

  // Starts an asynchronous call there on the shared connection, with the thread's deadline.
  void startCall(uint64_t object, uint32_t code, const Parcel& data, uint32_t flags,
                 const sp<AsyncCall>& call);
  // A death notice on the shared connection; UNREACHABLE when none can be opened or it ended.
  status_t watchGone(const sp<GoneWatch>& watch);
  // The shared connection, opened when there is none fit for use, pinned: the caller unpins it
  // once its call or notice is in. Null with *status.
  sp<Connection> shared(const Deadline& deadline, status_t* status);
  // The shared connection while it is open, without opening one; null otherwise.
  sp<Connection> sharedIfOpen();

  // How many connections it keeps open, for tests.
  size_t connectionCount();

 private:
  // An idle connection, or a new one (*fresh says which).
  sp<Connection> take(const Deadline& deadline, status_t* status, bool* fresh = nullptr,
                      Connection::Connect connect = Connection::Connect::kWaiting);
  void giveBack(sp<Connection> connection);
  // Whether nothing would be lost by closing it: nothing counted on it, no hold in flight on it.
  // Who else holds a reference to it (the idle watch, a SentHold) does not matter.
  static bool closable(const Connection& connection);
  // Gives up the idle connections, as old as one found closed by the peer; those that carry
  // counts are kept for them.
  void dropIdle();
  // Connections no call may use any more but that still carry counted references.
  void keepForCounts(sp<Connection> connection);

  Peers& peers_;
  const String8 path_;
  const String8 endpoint_;
  std::mutex mutex_;
  std::vector<sp<Connection>> idle_;
  std::vector<sp<Connection>> stale_;
  // The shared connection; its own lock, held while one is opened.
  std::mutex sharedMutex_;
  sp<Connection> shared_;
};

// A runtime's Peers, one per socket path, and what its connections need of the runtime: its
// endpoint (for the name it announces, and to resolve endpoint names), its reference tables, its
// default call timeout, who watches its idle connections and who hears that one ended. Owned by
// the runtime, which outlives every Peer.
class Peers {
 public:
  Peers(EndpointState& endpoint, LinkReferences& references, int64_t callTimeoutMs);
  Peers(const Peers&) = delete;
  Peers& operator=(const Peers&) = delete;

  // The one Peer for the socket at `path`, known to others as `endpoint`.
  sp<Peer> forPath(std::string_view path, std::string_view endpoint);
  // The Peer for an endpoint in the socket folder; null for an invalid name.
  sp<Peer> forEndpoint(std::string_view endpoint);

  EndpointState& endpoint() const { return endpoint_; }
  LinkReferences& references() const { return references_; }
  int64_t callTimeoutMs() const { return callTimeoutMs_; }
  // The watch of its idle connections (null: none); set by the runtime as its server or its
  // event loop starts, and as the server stops, and it must stay until set to another or to
  // null. A new watch takes on every shared connection open then, made before it or meanwhile,
  // and looks at once at the deadlines of their calls in flight.
  void setIdleWatch(IdleWatch* watch);
  IdleWatch* idleWatch() const { return idleWatch_.load(std::memory_order_acquire); }
  // Who hears that a watched idle connection ended (null: nobody); it must outlive the Peers.
  void setIdleConnectionEnded(IdleConnectionEnded* handler) { idleEnded_.store(handler); }
  IdleConnectionEnded* idleConnectionEnded() const { return idleEnded_.load(); }
  // The Peers kept, for tests.
  size_t size();
  // A shared connection went idle: kept, and the oldest idle beyond kMaxIdleShared retired.
  void keepIdleShared(sp<Connection> connection);

  // Idle shared connections kept open: a process that calls many endpoints in turn keeps a few
  // descriptors, not one per endpoint; one that calls a few again and again reconnects to none.
  static constexpr size_t kMaxIdleShared = 16;

 private:
  void pruneLocked();

  EndpointState& endpoint_;
  LinkReferences& references_;
  const int64_t callTimeoutMs_;
  std::atomic<IdleWatch*> idleWatch_{nullptr};
  std::atomic<IdleConnectionEnded*> idleEnded_{nullptr};
  std::mutex mutex_;
  std::map<std::string, sp<Peer>, std::less<>> byPath_;
  size_t pruneAt_ = 64;
  std::mutex idleSharedMutex_;
  std::deque<sp<Connection>> idleShared_;  // oldest first
};

}  // namespace zyvel::ipc
