// Finding the vx-camera-host processes a test or bench started, from /proc.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/common/file_io.h"

namespace vx_test {

struct ProcessEntry {
  pid_t pid = 0;
  pid_t parent = 0;
  char state = 0;  // 'Z' once it has ended and waits to be reaped
};

// The contents of /proc/<pid>/<entry>; empty when it cannot be read. A
// process may end between the listing and the read, and reading its entries
// then fails with ESRCH, which a stream iterator would throw.
inline std::string proc_entry(pid_t pid, const char* entry) {
  const std::string path = "/proc/" + std::to_string(pid) + "/" + entry;
  const core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return {};
  std::string out;
  std::array<std::uint8_t, 4096> buf;
  for (;;) {
    const auto n = core::read_up_to(fd.get(), buf);
    if (!n) return {};
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
    if (*n < buf.size()) return out;
  }
}

// Every process whose command name is `name` (at most 15 characters, as
// the kernel keeps them).
inline std::vector<ProcessEntry> processes_named(const std::string& name) {
  namespace fs = std::filesystem;
  std::vector<ProcessEntry> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string pid = e.path().filename();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    ProcessEntry p;
    p.pid = static_cast<pid_t>(std::stol(pid));
    const std::string stat = proc_entry(p.pid, "stat");
    // The name is in parentheses and may itself hold any character.
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    if (stat.compare(open + 1, close - open - 1, name) != 0) continue;
    int parent = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &p.state, &parent) != 2)
      continue;
    p.parent = parent;
    out.push_back(p);
  }
  return out;
}

// The camera hosts this process started that have not ended.
inline std::vector<pid_t> camera_host_children() {
  std::vector<pid_t> out;
  for (const ProcessEntry& p : processes_named("vx-camera-host")) {
    if (p.parent == ::getpid() && p.state != 'Z') out.push_back(p.pid);
  }
  return out;
}

// What `command` prints; nullopt when it cannot run or fails.
inline std::optional<std::string> command_output(const std::string& command) {
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return std::nullopt;
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (::pclose(p) != 0) return std::nullopt;
  return out;
}

// The node.name of the camera node "Vantorelix Camera" that the camera
// host `pid` serves in the session of the environment; nullopt while the
// session does not list it. The name is the first one free, so only the
// node's process tells a test's host from another test's, and the node
// listing leaves that out: each camera node's own info has it.
inline std::optional<std::string> camera_node_of(pid_t pid) {
  const auto listing = command_output("pw-cli ls Node");
  if (!listing) return std::nullopt;
  const std::string process = "application.process.id = \"" + std::to_string(pid) + "\"";
  for (std::size_t at = 0; at < listing->size();) {
    std::size_t next = listing->find("\tid ", at + 1);
    if (next == std::string::npos) next = listing->size();
    const std::string node = listing->substr(at, next - at);
    at = next;
    if (node.find("node.description = \"Vantorelix Camera\"") == std::string::npos) continue;
    unsigned id = 0;
    if (std::sscanf(node.c_str(), "\tid %u,", &id) != 1) continue;
    const auto info = command_output("pw-cli info " + std::to_string(id));
    if (!info || info->find(process) == std::string::npos) continue;
    const std::string key = "node.name = \"";
    const auto name = info->find(key);
    if (name == std::string::npos) continue;
    const auto end = info->find('"', name + key.size());
    if (end == std::string::npos) continue;
    return info->substr(name + key.size(), end - name - key.size());
  }
  return std::nullopt;
}

}  // namespace vx_test
