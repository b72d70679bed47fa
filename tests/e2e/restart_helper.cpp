// SPDX-License-Identifier: MIT
// What the tests of a directory restart play: a user who asks for another's name again and again.
//
//   restart_helper grab NAME
//     prints "ready" once it has a handle on the directory of $ZYVEL_SERVICE_MANAGER, then tries
//     to register an object of its own under NAME every half millisecond, across the directory's
//     restarts, printing "took" each time the directory gives it the name.
// Exit status: 2 for a bad command line, 1 when a step fails (told on standard error).
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "zyvel/ipc.h"

namespace zyvel {
namespace {

class Bait final : public LocalVorrel {
 public:
  Bait() : LocalVorrel(String16("zyvel.test.IBait")) {}

 protected:
  status_t onInvoke(uint32_t, const Parcel&, Parcel*, uint32_t) override { return OK; }
};

int grab(const char* word) {
  sp<ServiceDirectory> directory = defaultServiceManager();
  if (!directory) {
    fprintf(stderr, "restart_helper: no directory\n");
    return 1;
  }
  const String16 name(word);
  sp<IVorrel> bait = make<Bait>();
  printf("ready\n");
  fflush(stdout);
  const timespec pause = {0, 500 * 1000};
  for (;;) {
    if (directory->registerService(name, bait) == OK) {
      printf("took\n");
      fflush(stdout);
    }
    nanosleep(&pause, nullptr);
  }
}

}  // namespace
}  // namespace zyvel

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "grab") == 0) return zyvel::grab(argv[2]);
  fprintf(stderr, "usage: restart_helper grab NAME\n");
  return 2;
}
