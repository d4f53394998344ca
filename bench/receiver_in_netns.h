// Shared by the benches that start a desktop receiver in this process: the
// check that they run where only loopback exists (the receiver broadcasts
// its beacon), and fresh folders for the cores they make.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace bench {

// True when loopback is the only network device.
inline bool only_loopback() {
  std::ifstream dev("/proc/net/dev");
  std::string line;
  int n = 0;
  while (std::getline(dev, line)) {
    if (++n <= 2) continue;
    std::string name = line.substr(0, line.find(':'));
    name.erase(0, name.find_first_not_of(' '));
    if (name != "lo") return false;
  }
  return true;
}

// A new folder /tmp/vx-<tag>-XXXXXX.
inline std::filesystem::path fresh_dir(const std::string& tag) {
  std::string t =
      (std::filesystem::temp_directory_path() / ("vx-" + tag + "-XXXXXX")).string();
  if (!mkdtemp(t.data())) std::abort();
  return t;
}

}  // namespace bench
