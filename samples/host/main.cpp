// SPDX-License-Identifier: MIT
// zyvel-samples: hosts the sample services and registers them with the directory.
#include <getopt.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Program.h"
#include "Samples.h"
#include "zyvel/ipc.h"
#include "zyvel/text.h"

namespace zyvel {
namespace {

// Reads the command line, finds the directory, registers the chosen samples under their names and
// then serves them until a stop is requested. Signal handling is set up before the directory is
// contacted, so a stop that arrives during a long registration is noticed. The first name that
// cannot be registered ends the program with a failure status. This limit bounds the number given
// to --bulk.
constexpr long kMaxBulk = 1000000;

// Limits, the bulk descriptor and the failing text are spelled out here and not taken from their
// constants, so a change to kMaxBulk, kMaxSlowMs, kBulkDescriptor or kFailingText has to be
// repeated in this text.
constexpr char kUsage[] =
    "Usage: zyvel-samples [--bulk N] [--kinds] [--ready-fd N]\n"
    "\n"
    "Hosts the sample services, registers them with the directory named by\n"
    "$ZYVEL_SERVICE_MANAGER (or /run/zyvel/service-manager) and serves them until SIGTERM.\n"
    "\n"
    "  --bulk N        also register bulk.0 to bulk.N-1 (N at most 1000000), each with the\n"
    "                  descriptor zyvel.sample.IBulk\n"
    "  --kinds         also register sample.files and sample.kinds\n"
    "  --ready-fd N    write one byte to descriptor N and close it once every service is\n"
    "                  registered\n"
    "\n"
    "A directory that goes away while the services register is waited for, up to 30 s\n"
    "for each name; once registered, the names go to every directory that comes back.\n"
    "  -h, --help      show this text\n"
    "  --version       show the program's name and version\n"
    "\n"
    "Services:\n"
    "  sample.counter  code 1 [i32 N]: adds N (1 when absent), replies the total; code 2: the "
    "total\n"
    "  sample.echo     replies every value after the interface token, in order and kind\n"
    "  sample.failing  replies the string \"this call always fails\" with the call-failed status\n"
    "  sample.mute     answers nothing, not even the descriptor query\n"
    "  sample.slow     code 1 i32 MS (0 to 60000): an empty reply after MS milliseconds\n"
    "  sample.wide     a descriptor that is not plain printable text; empty replies\n"
    "  sample.files    code 1 fd: replies the bytes it can read from fd (i64); code 2: replies\n"
    "                  a descriptor to read \"zyvel\\n\" from (--kinds)\n"
    "  sample.kinds    code 1: replies every value it is sent, in order, kinds kept (--kinds)\n";

constexpr program::Program kProgram{"zyvel-samples", 2};
// Exit status for trouble after the command line was accepted; mistakes in the command line itself
// return kProgram.commandLineStatus.
constexpr int kFailure = 1;

// Why the directory refused a name, in the words of the clash.
TextOutput& refusal(TextOutput& out, status_t status) {
  // Writes into the stream it is given and returns it, so that the caller can end the line.
  switch (status) {
    case NAME_TAKEN:
      return out << "another host holds the name";
    case PERMISSION_DENIED:
      return out << "the directory's policy does not allow this user (uid "
                 << static_cast<unsigned>(geteuid()) << ") the name";
    default:
      return out << statusText(status);
  }
}

// Reports a failure on its own, so callers need only stop when it returns false. A taken name, for
// example, ends the message with "another host holds the name".
bool registerService(ServiceDirectory& directory, const String16& name, const sp<IVorrel>& object) {
  status_t status = directory.registerService(name, object);
  if (status == OK) return true;
  refusal(program::error(kProgram) << "cannot register " << toUtf8(name)
                                   << " with the directory at " << directorySocketPath() << ": ",
          status)
      << endl;
  return false;
}

int run(int argc, char** argv) {
  long bulk = 0;
  int readyFd = -1;
  bool kinds = false;
  // The letters are only the values getopt_long returns. Of them just h is in the short option
  // string, so -b or -k is an error. The zeroed entry ends the table.
  static const option kOptions[] = {
      {"bulk", required_argument, nullptr, 'b'},     {"kinds", no_argument, nullptr, 'k'},
      {"ready-fd", required_argument, nullptr, 'r'}, {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},        {nullptr, 0, nullptr, 0},
  };
  // Silences getopt's own messages. With the leading colon in ":h", a missing argument comes back
  // as ':' and an unknown option as '?', and both reach optionError through the default case.
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, ":h", kOptions, nullptr)) != -1) {
    switch (c) {
      case 'b':
        if (!program::takeCount(kProgram, "--bulk", optarg, kMaxBulk, &bulk)) {
          return kProgram.commandLineStatus;
        }
        break;
      case 'k':
        kinds = true;
        break;
      case 'r':
        if (!program::takeReadyFd(kProgram, optarg, &readyFd)) return kProgram.commandLineStatus;
        break;
      case 'h':
        textOut << kUsage;
        return 0;
      case 'V':
        return program::printVersion(kProgram);
      default:
        return program::optionError(kProgram, c, argv);
    }
  }
  // What is left from optind on is not an option, and the program takes no plain arguments.
  if (optind < argc) return program::unexpectedArgument(kProgram, argv[optind]);
  program::stopServingOnSignals();

  sp<ServiceDirectory> directory = defaultServiceManager();
  if (!directory) {
    program::error(kProgram) << "no service directory answers at " << directorySocketPath() << endl;
    return kFailure;
  }

  // The objects stay referenced here as well for as long as the process serves them.
  std::vector<SampleService> services = makeSampleServices();
  if (kinds) {
    // The temporary vector lives until the loop ends, so its elements can be moved from.
    for (SampleService& s : makeKindSamples()) services.push_back(std::move(s));
  }
  for (const SampleService& s : services) {
    if (!registerService(*directory, String16(s.name), s.object)) return kFailure;
  }
  std::vector<sp<IVorrel>> bulkServices;
  if (bulk > 0) {
    // One String16 is made for all bulk services, so that up to a million of them need not each
    // build the text.
    const String16 descriptor(kBulkDescriptor);
    bulkServices.reserve(static_cast<size_t>(bulk));
    // Checked on each round, because registering many names can take long and a stop should not
    // wait for the last one.
    for (long i = 0; i < bulk && !program::stopRequested(); ++i) {
      bulkServices.push_back(makeBulkService(descriptor));
      std::string name = "bulk." + std::to_string(i);
      // The object is stored before it is registered, so the vector already holds a reference to
      // it.
      if (!registerService(*directory, String16(name.c_str(), name.size()), bulkServices.back())) {
        return kFailure;
      }
    }
  }
  // readyFd is still -1 when --ready-fd was not given, and then nothing is signalled.
  if (readyFd >= 0) program::signalReady(readyFd);

  status_t status = OK;
  // A stop requested during registration skips serving and leaves the status at OK, so the program
  // ends with 0.
  if (!program::stopRequested()) status = serveForever();
  if (status != OK) {
    program::error(kProgram) << "cannot serve: " << statusText(status) << endl;
    return kFailure;
  }
  return 0;
}

}  // namespace
}  // namespace zyvel

int main(int argc, char** argv) {
  int status = zyvel::run(argc, argv);
  // Done here so that it covers every way out of run(), such as --help, which writes the usage
  // text and returns at once.
  zyvel::textOut.flush();
  return status;
}
