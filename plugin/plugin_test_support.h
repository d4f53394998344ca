// Test support for the plug-in's tests: one channel answer as a value,
// argument maps, calls through the headless engine, and the fake core that
// the intake binds by name.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>

#include "platform/embedding/headless_engine.h"
#include "platform/embedding/method_channel.h"

namespace vx_texture::testing {

using platform::embedding::EncodableMap;
using platform::embedding::EncodableValue;

// One answer of the channel.
struct Reply {
  enum Kind { Success, Error, NotImplemented } kind = NotImplemented;
  EncodableValue value;
  std::string code, message;
  bool operator==(const Reply&) const = default;
};
inline Reply ok(EncodableValue v = {}) { return {Reply::Success, std::move(v), "", ""}; }
inline Reply error(std::string code, std::string message) {
  return {Reply::Error, {}, std::move(code), std::move(message)};
}
inline std::ostream& operator<<(std::ostream& os, const Reply& r) {
  os << (r.kind == Reply::Success ? "success" : r.kind == Reply::Error ? "error" : "not-impl");
  if (const auto* s = r.value.get_if<std::string>()) os << " \"" << *s << "\"";
  if (const auto* b = r.value.get_if<bool>()) os << " " << *b;
  if (const auto* m = r.value.get_if<EncodableMap>()) {
    for (const auto& [k, v] : *m) {
      if (const auto* key = k.get_if<std::string>()) os << " " << *key << "=";
      if (const auto* s = v.get_if<std::string>()) os << "\"" << *s << "\"";
      if (const auto* b = v.get_if<bool>()) os << *b;
    }
  }
  return os << " " << r.code << " " << r.message;
}

inline EncodableValue map(std::initializer_list<std::pair<const char*, EncodableValue>> entries) {
  EncodableMap m;
  for (const auto& [k, v] : entries) m[EncodableValue(k)] = v;
  return EncodableValue(std::move(m));
}

// Sends one call and runs the platform thread until it is answered.
inline Reply CallMethod(platform::embedding::HeadlessEngine& engine,
                        platform::embedding::MethodChannel& channel, const std::string& method,
                        EncodableValue args = {},
                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  std::optional<Reply> reply;
  channel.InvokeMethod(
      method, std::move(args),
      std::make_unique<platform::embedding::MethodResultFunctions>(
          [&](const EncodableValue& v) { reply = ok(v); },
          [&](const std::string& c, const std::string& m, const EncodableValue&) {
            reply = error(c, m);
          },
          [&] { reply = Reply{}; }));
  EXPECT_TRUE(engine.RunUntil([&] { return reply.has_value(); }, timeout)) << method;
  return reply.value_or(Reply{});
}

// Runs the platform thread's tasks until `done` holds, looking every 2 ms
// (the slot threads do not wake the engine).
inline bool PollEngine(platform::embedding::HeadlessEngine& engine,
                       const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    engine.RunPending();
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done();
}

// The fake core of the intake tests (VX_FAKE_CORE_PATH), opened before the
// plug-in binds "libvx_fake_core.so" by name.
struct FakeCore {
  explicit FakeCore(const char* path) {
    handle = dlopen(path, RTLD_NOW);
    EXPECT_NE(handle, nullptr) << dlerror();
    deliver = reinterpret_cast<int (*)(std::uint8_t, const std::uint8_t*, std::size_t,
                                       std::uint8_t, std::uint8_t, std::uint64_t)>(
        dlsym(handle, "fake_core_deliver_slot"));
    callback = reinterpret_cast<void (*(*)(int, void**))()>(dlsym(handle, "fake_core_callback"));
  }
  bool registered(int kind) const {
    void* ud = nullptr;
    return callback(kind, &ud) != nullptr;
  }
  void* handle = nullptr;
  int (*deliver)(std::uint8_t, const std::uint8_t*, std::size_t, std::uint8_t, std::uint8_t,
                 std::uint64_t) = nullptr;
  void (*(*callback)(int, void**))() = nullptr;
};

}  // namespace vx_texture::testing
