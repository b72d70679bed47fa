// FIXME: stand-in until the transport lands; nothing can be exported or imported yet.
#include "ipc/ObjectTable.h"

namespace zyvel::ipc {

bool validEndpointName(std::string_view name) {
  if (name.empty() || name.size() > kMaxEndpointBytes || name == "." || name == "..") return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

status_t exportObject(const sp<IVorrel>&, ObjectAddress*) { return DEAD_OBJECT; }
sp<IVorrel> importObject(std::string_view, uint64_t) { return nullptr; }

}  // namespace zyvel::ipc
