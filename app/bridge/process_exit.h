// Ending a process that has the core library loaded. The core's runtime
// threads keep running until the process ends, and the static objects they
// use (error categories among them) are destroyed by exit(); so a process
// that is done ends with _exit, after the leak check that exit would have
// run.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <iostream>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace app::bridge {

[[noreturn]] inline void end_process_with_core_loaded(int code) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
  if (__lsan_do_recoverable_leak_check() != 0 && code == 0) code = 23;
#endif
  ::_exit(code);
}

}  // namespace app::bridge
