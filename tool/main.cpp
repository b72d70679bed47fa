// olvet's entry: the directory handle lives for the whole run and goes just before the exit.
#include "olvet.h"

int main(int argc, char** argv) {
  zyvel::sp<zyvel::ServiceDirectory> manager = zyvel::defaultServiceManager();
  return zyvel::runOlvet(manager, argc, argv);
}
