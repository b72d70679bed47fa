// SPDX-License-Identifier: MIT
// "check SERVICE": whether a service is registered under that name.
#include <unistd.h>

#include "olvet.h"

namespace zyvel {

void runCheck(const sp<ServiceDirectory>& manager, const sp<IVorrel>&, int argc, char** argv,
              int32_t& exitStatus, bool& showUsage) {
  ++optind;
  if (optind >= argc) {
    textErr << "olvet: No service specified for check" << endl;
    exitStatus = kErrorStatus;
    showUsage = true;
    return;
  }
  // Printed as typed: the conversion to UTF-16 may have replaced bytes that are not UTF-8.
  const char* name = argv[optind];
  sp<IVorrel> service;
  const status_t status = manager->findService(String16(name), &service);
  // No answer is not "not found": the directory failed, and saying so is the only honest line.
  if (status != OK && status != NOT_FOUND) return directoryFailed(status, exitStatus);
  textOut << "Service " << name << (service ? ": found" : ": not found") << endl;
}

}  // namespace zyvel
