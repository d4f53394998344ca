// Names the calling thread as tools (top, gdb) show it; at most 15 bytes.
#pragma once

#include <pthread.h>

#include <string>

namespace core {

inline void set_thread_name(const char* name) {
  pthread_setname_np(pthread_self(), std::string(name).substr(0, 15).c_str());
}

inline std::string current_thread_name() {
  char buf[16] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

}  // namespace core
