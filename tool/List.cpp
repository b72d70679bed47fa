// SPDX-License-Identifier: MIT
// "list": every registered service with its index and the descriptor it reports.
#include "olvet.h"

namespace zyvel {

// Takes no arguments, so the command line goes unused; only a failing directory fails it.
void runList(const sp<ServiceDirectory>& manager, int, char**, int32_t& exitStatus, bool&) {
  Vector<String16> names;
  if (status_t status = manager->serviceNames(&names); status != OK) {
    return directoryFailed(status, exitStatus);
  }
  const size_t count = names.size();
  textOut << "Found " << static_cast<unsigned>(count) << " services:" << endl;
  // Once output is lost (a reader that went away, as in `olvet list | head`), the rest of a long
  // listing would only cost two calls an entry for nothing; the driver reports the loss.
  for (size_t i = 0; i < count && !textOut.failed(); ++i) {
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

}  // namespace zyvel
