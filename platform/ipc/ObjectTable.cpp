// SPDX-License-Identifier: MIT
#include "ipc/ObjectTable.h"

#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "ipc/Connection.h"
#include "ipc/Endpoint.h"
#include "ipc/RemoteVorrel.h"

namespace zyvel::ipc {
namespace {

// Exported objects stay for the life of the process: a reference may sit in another process
// (the directory's list) long after every local holder let go.
struct LocalObjects {
  std::shared_mutex mutex;
  std::vector<sp<IVorrel>> byId;  // id - 1
  std::unordered_map<const IVorrel*, uint64_t> ids;
};

LocalObjects& localObjects() {
  static LocalObjects* const instance = new LocalObjects;  // serving threads outlive main()
  return *instance;
}

}  // namespace

bool validEndpointName(std::string_view name) {
  if (name.empty() || name.size() > kMaxEndpointBytes || name == "." || name == "..") return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

status_t exportObject(const sp<IVorrel>& object, ObjectAddress* address) {
  if (!object) return BAD_VALUE;
  if (auto* remote = dynamic_cast<RemoteVorrel*>(object.get())) {
    address->endpoint = remote->endpoint();
    address->id = remote->object();
    return OK;
  }
  if (status_t status = ensureListener(); status != OK) return status;
  String8 endpoint = ownEndpoint();
  if (endpoint.empty()) return UNREACHABLE;  // the listener closed meanwhile

  LocalObjects& table = localObjects();
  uint64_t id;
  {
    std::lock_guard lock(table.mutex);
    auto [it, added] = table.ids.try_emplace(object.get(), table.byId.size() + 1);
    if (added) table.byId.push_back(object);
    id = it->second;
  }
  address->endpoint = std::move(endpoint);
  address->id = id;
  return OK;
}

sp<IVorrel> localObject(uint64_t id) {
  if (id == 0) return rootObject();
  LocalObjects& table = localObjects();
  std::shared_lock lock(table.mutex);
  return id <= table.byId.size() ? table.byId[id - 1] : nullptr;
}

sp<IVorrel> importObject(std::string_view endpoint, uint64_t id) {
  if (!validEndpointName(endpoint)) return nullptr;
  if (endpoint == ownEndpoint().view()) return localObject(id);
  return make<RemoteVorrel>(Connection::forEndpoint(endpoint), id);
}

}  // namespace zyvel::ipc
