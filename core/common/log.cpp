/*
 * Passes each event to the one installed sink while holding g_mutex, so deliveries run one at a
 * time and set_sink waits for a running one. A sink must therefore not call emit or set_sink
 * itself, as the mutex is not recursive.
 */
#include "core/common/log.h"

#include <atomic>
#include <mutex>

namespace core::log {
namespace {

std::mutex g_mutex;
Sink g_sink;
std::atomic<bool> g_enabled{false};

}  // namespace

std::string_view to_text(Level level) {
  switch (level) {
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "?";
}

void set_sink(Sink sink) {
  std::lock_guard l(g_mutex);
  g_enabled.store(static_cast<bool>(sink), std::memory_order_release);
  g_sink = std::move(sink);
}

bool enabled() { return g_enabled.load(std::memory_order_acquire); }

void emit(Event event) {
  // Skips the lock when there is no sink; the sink is tested again under the lock because it may
  // be removed in between.
  if (!enabled()) return;
  std::lock_guard l(g_mutex);
  if (g_sink) g_sink(event);
}

}  // namespace core::log
