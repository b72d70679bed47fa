// SPDX-License-Identifier: MIT
// Endpoint names, in one place for the library and for the programs that reach endpoints on their
// own (zyvel-stdio-bridge): which names are valid, what pid a host's name says, and where a name
// is. A name from a peer that passes these rules can reach nothing outside the platform's places.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zyvel {

// Endpoint names are plain file names: 1 to 64 of [A-Za-z0-9._-], not "." or "..", resolved in
// the folder of the directory's socket; or such a name after an '@': an abstract socket of the
// directory's own namespace, for hosts that may not write that folder.
constexpr size_t kMaxEndpointBytes = 64;
constexpr bool validEndpointName(std::string_view name) {
  if (name.size() > kMaxEndpointBytes) return false;
  if (!name.empty() && name.front() == '@') name.remove_prefix(1);
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The pid an endpoint's name says its listener has: "host-<pid>", with "-<random>" (or, from an
// older host, ".<n>") after it, and an optional '@' before; 0 for a name that says none. Whoever
// connects to such a name checks the listener is that process, so a name taken in advance can
// neither stop a host nor pass for it.
constexpr pid_t pidNamedBy(std::string_view endpoint) {
  if (!endpoint.empty() && endpoint.front() == '@') endpoint.remove_prefix(1);
  constexpr std::string_view kHost = "host-";
  if (endpoint.substr(0, kHost.size()) != kHost) return 0;
  endpoint.remove_prefix(kHost.size());
  long long pid = 0;
  size_t i = 0;
  for (; i < endpoint.size() && endpoint[i] >= '0' && endpoint[i] <= '9'; ++i) {
    pid = pid * 10 + (endpoint[i] - '0');
    if (pid > INT32_MAX) return 0;
  }
  if (i == 0 || (i < endpoint.size() && endpoint[i] != '-' && endpoint[i] != '.')) return 0;
  return static_cast<pid_t>(pid);
}

// The socket path of `endpoint` beside the directory at `directoryPath`, whose folder is `folder`:
// for '@' and a name, '\0' and the directory's own abstract namespace, named after its socket so
// that two directories' hosts never meet; else the file in the folder.
inline std::string endpointPathIn(std::string_view directoryPath, std::string_view folder,
                                  std::string_view endpoint) {
  std::string path;
  if (!endpoint.empty() && endpoint.front() == '@') {
    path.push_back('\0');
    path.append("zyvel:").append(directoryPath).append("/").append(endpoint.substr(1));
    return path;
  }
  path.append(folder);
  if (folder != "/") path.push_back('/');
  path.append(endpoint);
  return path;
}

}  // namespace zyvel
