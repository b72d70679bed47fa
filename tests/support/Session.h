// SPDX-License-Identifier: MIT
// A private session for a test: the real directory and, when asked, the sample host.
#pragma once

#include <string>
#include <vector>

#include "Background.h"
#include "Folder.h"
#include "Subprocess.h"

namespace zyvel::test {

// What olvet list prints for the sample services, in the samples' order.
inline const std::string kSamplesListing =
    "Found 6 services:\n"
    "0\tsample.counter: [zyvel.sample.ICounter]\n"
    "1\tsample.echo: [zyvel.sample.IEcho]\n"
    "2\tsample.failing: [zyvel.sample.IFailing]\n"
    "3\tsample.mute: []\n"
    "4\tsample.slow: [zyvel.sample.ISlow]\n"
    "5\tsample.wide: [zyvel.sample.IWide??x]\n";

// A private folder with a directory daemon in it and, when asked, the sample host. Each is
// waited for on its readiness pipe; both are killed at the end of the scope. The real runner,
// zyvel-session, is tested as a program of its own; this is for tests that need to reach into
// the session (kill a helper, limit its descriptors, read its log).
class Session {
 public:
  // The programs come from `programs`; their logs go to `logFolder`, or the session's folder.
  explicit Session(std::string programs = binDir(), std::string logFolder = "");

  // The directory and then the samples, these with `samplesArgs`; false on failure.
  bool start(const std::vector<std::string>& samplesArgs = {});
  bool startDirectory(int timeoutMs = 30000);
  bool startSamples(const std::vector<std::string>& args = {}, int timeoutMs = 30000);

  const Folder& folder() const { return folder_; }
  const std::string& socket() const { return socket_; }
  // ZYVEL_SERVICE_MANAGER=socket(), for the programs that use the session.
  std::string env() const;
  // The sample host's own socket, beside the directory's, and its name.
  std::string hostSocket() const;
  std::string hostEndpoint() const;
  // olvet in the session, with `env` (NAME=VALUE) added.
  RunResult olvet(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                  int timeoutMs = 60000) const;
  // Everything the directory and the samples wrote.
  std::string log() const;

  Background& directory() { return directory_; }
  Background& samples() { return samples_; }

 private:
  Folder folder_;
  std::string programs_;
  std::string logFolder_;
  std::string socket_;
  Background directory_;
  Background samples_;
};

}  // namespace zyvel::test
