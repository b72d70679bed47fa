// SPDX-License-Identifier: MIT
#include "Session.h"

#include "Subprocess.h"
#include "zyvel/ipc.h"

namespace zyvel::test {

// Runs a directory daemon and a sample host in the background, both pointed at one socket path in
// a private folder through the environment entry that env() builds. start() launches the samples
// only once the directory has started. Members are initialised in declaration order, so folder_
// has to stay declared ahead of logFolder_ and socket_, which are computed from it.
Session::Session(std::string programs, std::string logFolder)
    : programs_(std::move(programs)),
      logFolder_(logFolder.empty() ? folder_.path() : std::move(logFolder)),
      socket_(folder_.file("service-manager")) {}

bool Session::start(const std::vector<std::string>& samplesArgs) {
  return startDirectory() && startSamples(samplesArgs);
}

bool Session::startDirectory(int timeoutMs) {
  if (folder_.path().empty()) return false;
  return directory_.start({programs_ + "/zyvel-directoryd", "--socket", socket_}, {env()},
                          logFolder_ + "/directory.log", Background::Ready::kFlag, timeoutMs);
}

bool Session::startSamples(const std::vector<std::string>& args, int timeoutMs) {
  if (folder_.path().empty()) return false;
  std::vector<std::string> argv = {programs_ + "/zyvel-samples"};
  argv.insert(argv.end(), args.begin(), args.end());
  return samples_.start(argv, {env()}, logFolder_ + "/samples.log", Background::Ready::kFlag,
                        timeoutMs);
}

std::string Session::env() const { return std::string(kServiceManagerEnv) + "=" + socket_; }

std::string Session::hostSocket() const { return folder_.file(hostEndpoint()); }

std::string Session::hostEndpoint() const { return hostEndpointIn(folder_.path(), samples_.pid()); }

std::string Session::log() const {
  return readFile(logFolder_ + "/directory.log") + readFile(logFolder_ + "/samples.log");
}

RunResult Session::olvet(const std::vector<std::string>& args, const std::vector<std::string>& env,
                         int timeoutMs) const {
  // The parameter `env` hides the method of that name, hence this->.
  std::vector<std::string> all = {this->env()};
  all.insert(all.end(), env.begin(), env.end());
  return runOlvet(all, args, timeoutMs);
}

}  // namespace zyvel::test
