// A connection to the PipeWire session on a thread loop of its own, and what
// the session says about its sinks, default sink and graph period. Used by
// the endpoints and the test sinks of this folder only.
#pragma once

#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>
#include <spa/param/audio/raw.h>

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/audio_error.h"
#include "platform/pipewire/daemon_link.h"

namespace platform::audio {

// Runs pw_init once per process.
void init_pipewire();

// An audio format parameter: its first (default) value where it offers a
// choice.
struct ParsedFormat {
  std::uint32_t spa_format = SPA_AUDIO_FORMAT_UNKNOWN;
  std::uint32_t rate = 0;
  std::uint32_t channels = 0;
  std::vector<std::uint32_t> positions;
};

std::optional<ParsedFormat> parse_format(const spa_pod* param);

// Methods other than connect() and the destructor run with loop() locked.
// Not copyable.
class PipeWireSession {
 public:
  PipeWireSession(const PipeWireSession&) = delete;
  PipeWireSession& operator=(const PipeWireSession&) = delete;

  // Connects to the session the environment names. Fails with NoSession.
  static Result<std::unique_ptr<PipeWireSession>> connect();
  ~PipeWireSession();

  pw_thread_loop* loop() const { return loop_; }
  // Null while a followed daemon is away.
  pw_core* core() const { return link_->core(); }

  // From now on a daemon that goes away (it ends or restarts) is waited
  // for, and `owner`'s objects are made again on the new connection once it
  // stands (see platform::pipewire::DaemonLink). The survey and the round
  // trips belong to the first connection.
  void follow_restarts(platform::pipewire::DaemonLink::Owner owner);
  // Ends following; the owner's callbacks no longer run.
  void stop_following() { link_->stop_following(); }

  // Waits until the session has handled everything sent so far. False when
  // it broke or did not answer.
  bool roundtrip();

  // Learns the sinks, the default sink and the graph's period.
  bool survey();

  struct Sink {
    std::uint32_t global = 0;
    std::string name;
    std::optional<std::string> description;
  };
  const std::vector<Sink>& sinks() const { return sinks_; }
  const std::optional<std::string>& default_sink() const;
  // The graph's period in frames: a forced one, else the configured one.
  std::uint32_t quantum() const;

  // Reads the sink's Format parameter, or the default of its EnumFormat
  // while it has none (a suspended sink has not fixed one).
  std::optional<ParsedFormat> sink_format(std::uint32_t global);

 private:
  PipeWireSession() = default;

  void on_global(std::uint32_t id, const char* type, const spa_dict* props);
  void on_metadata(std::uint32_t subject, const char* key, const char* value);
  void clear_proxies();

  struct Bound {
    pw_metadata* proxy;
    spa_hook listener;
  };

  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  std::unique_ptr<platform::pipewire::DaemonLink> link_;
  bool started_ = false;
  spa_hook core_listener_{};
  bool core_listened_ = false;
  pw_registry* registry_ = nullptr;
  spa_hook registry_listener_{};
  // std::list keeps the hooks in place while the session holds them.
  std::list<Bound> metadata_;
  int pending_seq_ = 0;
  int done_seq_ = -1;
  bool broken_ = false;
  std::vector<Sink> sinks_;
  std::optional<std::string> default_sink_;
  std::uint32_t default_quantum_ = 0;
  std::uint32_t settings_quantum_ = 0;
  std::uint32_t force_quantum_ = 0;
  std::optional<ParsedFormat> format_;
  std::optional<ParsedFormat> enum_format_;
};

}  // namespace platform::audio
