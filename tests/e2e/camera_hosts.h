// Finding the vx-camera-host processes a test or bench started, from /proc.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace vx_test {

struct ProcessEntry {
  pid_t pid = 0;
  pid_t parent = 0;
  char state = 0;  // 'Z' once it has ended and waits to be reaped
};

// Every process whose command name is `name` (at most 15 characters, as
// the kernel keeps them).
inline std::vector<ProcessEntry> processes_named(const std::string& name) {
  namespace fs = std::filesystem;
  std::vector<ProcessEntry> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string pid = e.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), {});
    // The name is in parentheses and may itself hold any character.
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    if (stat.compare(open + 1, close - open - 1, name) != 0) continue;
    ProcessEntry p;
    p.pid = static_cast<pid_t>(std::stol(pid));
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

}  // namespace vx_test
