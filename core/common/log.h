// A minimal structured-log facade: level, target, message and named fields.
// The core emits events here and installs no consumer; a host (or a test)
// sets a sink. Without a sink, events are dropped.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace core::log {

enum class Level { Trace, Debug, Info, Warn, Error };

std::string_view to_text(Level level);

struct Field {
  std::string name;
  std::string value;
};

struct Event {
  Level level;
  std::string target;   // e.g. "vx_ffi::api"
  std::string message;
  std::vector<Field> fields;
};

using Sink = std::function<void(const Event&)>;

// Installs `sink` (empty to remove it). Safe from any thread; an event being
// delivered to the old sink finishes first.
void set_sink(Sink sink);

// Returns true when a sink is installed, so callers can skip building fields.
bool enabled();

void emit(Event event);

inline void info(std::string target, std::string message,
                 std::vector<Field> fields = {}) {
  emit({Level::Info, std::move(target), std::move(message), std::move(fields)});
}

}  // namespace core::log
