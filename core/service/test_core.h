// Test helpers of the service tests: private temporary folders (the
// per-user data folder among them) and private cores built in them.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/service/core_state.h"

namespace core::service::testing {

// Returns a new empty folder under the system's temporary folder.
inline std::filesystem::path make_temp_dir() {
  std::string tmpl =
      (std::filesystem::temp_directory_path() / "vx-service-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) ADD_FAILURE() << "mkdtemp failed";
  return tmpl;
}

// Points the per-user data folder (the key of the identity protection) at a
// private temporary folder, once per process.
inline void use_private_data_dir() {
  static const std::filesystem::path dir = [] {
    auto d = make_temp_dir();
    ::setenv("LOCALAPPDATA", d.c_str(), 1);
    return d;
  }();
  (void)dir;
}

// Returns an unpublished core whose trust store lives in a fresh folder.
inline std::shared_ptr<CoreState> make_private_core(
    std::string app_name = "Service Test") {
  use_private_data_dir();
  auto core = CoreState::create(app_name, make_temp_dir().string());
  if (!core) {
    ADD_FAILURE() << core.error();
    return nullptr;
  }
  return *core;
}

// Poisons `lock` the way a failing writer does.
template <class Lock>
void poison(Lock& lock) {
  try {
    if constexpr (requires { lock.write(); }) {
      auto guard = lock.write();
      throw std::runtime_error("writer failed");
    } else {
      auto guard = lock.lock();
      throw std::runtime_error("holder failed");
    }
  } catch (const std::runtime_error&) {
  }
}

}  // namespace core::service::testing
