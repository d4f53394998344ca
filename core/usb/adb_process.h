// Running `adb devices -l` and reading its device list. Starts a child
// process on the calling thread and waits for it, within a time limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "core/usb/adb_devices.h"

namespace core::usb {

struct AdbOptions {
  // Looked up on PATH; never passed through a shell.
  std::string program = "adb";
  // A hung adb (or adb server) must not hang the scan: past this the child
  // is killed and the result is empty. A first run starts the adb server,
  // which can take several seconds.
  std::chrono::milliseconds time_limit{10000};
  // Output beyond this is read and dropped.
  std::size_t max_output = 1 << 20;
};

// Runs `program devices -l`; returns its devices, or an empty list when the
// program cannot be started, exits non-zero, dies by a signal or runs past
// the time limit.
std::vector<AdbDevice> list_adb_devices(const AdbOptions& options = {});

}  // namespace core::usb
