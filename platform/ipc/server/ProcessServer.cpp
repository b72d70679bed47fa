// SPDX-License-Identifier: MIT
// The process's default server and what forwards to it: the free functions of server/Server.h
// and the serving functions of zyvel/ipc.h. Its host is the process's reference tables, its
// call observer and the handler set with setConnectionClosedHandler. The server is made as the
// library loads, before any signal handler can call stopServing(), and never destroyed: threads
// of a call that outlived a stop may still use it as the process exits.
#include <pthread.h>

#include <memory>
#include <mutex>

#include "ipc/objects/ObjectTable.h"
#include "ipc/server/Server.h"
#include "ipc/transport/Endpoint.h"

namespace zyvel {
namespace ipc {

namespace {

class ProcessHost final : public ServerHost {
 public:
  sp<IVorrel> exportedObject(uint64_t id) override { return ipc::exportedObject(id); }
  void linkClosed(Link& link) override { ipc::linkClosed(link); }
  int64_t flushDeferredDrops() override { return ipc::flushDeferredDrops(); }
  CallObserver callObserver() override { return currentCallObserver(); }
  void connectionClosed(uint64_t link) override {
    std::function<void(uint64_t)> handler;
    {
      std::lock_guard lock(mutex_);
      handler = handler_;
    }
    if (handler) handler(link);
  }

  void setClosedHandler(std::function<void(uint64_t)> handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }

 private:
  std::mutex mutex_;
  std::function<void(uint64_t)> handler_;
};

ProcessHost& processHost() {
  static ProcessHost* const host = new ProcessHost();
  return *host;
}

// Made as the library loads: stopServing() from a signal handler then finds it made.
[[maybe_unused]] Server& madeAtLoad = processServer();

// The process's fork handler for its server. FIXME: the process's runtime is to call
// forgetAfterFork() from its own handler, and this one goes.
void forgetServerInChild() { processServer().forgetAfterFork(); }

}  // namespace

Server& processServer() {
  static Server* const server = new Server(processHost());
  return *server;
}

status_t startServing() {
  Server& server = processServer();
  if (server.serving()) return OK;
  static const bool forkHandlerSet = ::pthread_atfork(nullptr, nullptr, forgetServerInChild) == 0;
  (void)forkHandlerSet;
  if (status_t status = server.start(listenerFd(), rootObject()); status != OK) return status;
  setIdleWatch(&server);
  return OK;
}

void needHousekeeping() { processServer().needHousekeeping(); }

void runDetached(std::function<void()> task) {
  auto* heap = new std::function<void()>(std::move(task));
  pthread_t thread;
  auto run = [](void* argument) -> void* {
    std::unique_ptr<std::function<void()>> owned(static_cast<std::function<void()>*>(argument));
    (*owned)();
    return nullptr;
  };
  if (::pthread_create(&thread, nullptr, run, heap) != 0) {
    delete heap;
    return;
  }
  ::pthread_detach(thread);
}

ServerCounts serverCounts() { return processServer().counts(); }

}  // namespace ipc

void setConnectionClosedHandler(std::function<void(uint64_t connection)> handler) {
  ipc::processHost().setClosedHandler(std::move(handler));
}

void setServeOptions(const ServeOptions& options) { ipc::processServer().setOptions(options); }

status_t listenAt(const char* socketPath, const sp<IVorrel>& rootObject) {
  return listenAt(socketPath, rootObject, 0600);
}

status_t listenAt(const char* socketPath, const sp<IVorrel>& rootObject, mode_t mode) {
  if (socketPath == nullptr) return BAD_VALUE;
  if (status_t status = ipc::createListener(socketPath, rootObject, mode); status != OK) {
    return status;
  }
  return ipc::startServing();
}

status_t listenOn(int socket, const sp<IVorrel>& rootObject) {
  if (socket < 0) return BAD_VALUE;
  if (status_t status = ipc::adoptListener(socket, rootObject); status != OK) return status;
  return ipc::startServing();
}

void stopServing() { ipc::processServer().requestStop(); }

status_t serveForever(const ServeOptions& options) {
  setServeOptions(options);
  return serveForever();
}

status_t serveForever() {
  ipc::Server& server = ipc::processServer();
  if (status_t status = server.armStop(); status != OK) return status;
  status_t status = OK;
  if (!server.stopRequested()) {
    status = ipc::ensureListener();
    if (status == OK) status = ipc::startServing();
  }
  if (status == OK) {
    server.waitForStop();
    server.stop();
    ipc::setIdleWatch(nullptr);
    ipc::closeListener();
  }
  server.clearStop();
  return status;
}

}  // namespace zyvel
