// A client's connection to the PipeWire daemon that follows the daemon
// through restarts. When the daemon closes the connection (it ended,
// crashed or restarts), the link drops its core and what the owner made on
// it, and tries again at once, then every 200 ms. A new connection stands
// once the daemon answered a sync on it: a daemon still going down accepts
// connections and closes them. Only then does the owner make its objects
// again, and the link says on stderr that PipeWire is back.
//
// Runs on a pw_thread_loop the owner starts and stops: every method but the
// destructor runs with the loop locked or before it runs; the owner's
// callbacks run on the loop thread. Not copyable.
#pragma once

#include <pipewire/pipewire.h>

#include <chrono>
#include <functional>
#include <string>

namespace platform::pipewire {

// Between two attempts to reach a daemon that went away; a restarted one
// answers within a second or two.
inline constexpr std::chrono::milliseconds kRetryInterval{200};
// A daemon that accepted a connection and answers nothing within this is
// given up, and tried again.
inline constexpr std::chrono::seconds kAnswerWait{3};

class DaemonLink {
 public:
  struct Owner {
    // Leads the link's lines: "<who>: PipeWire went away (<reason>);
    // waiting for it", "<who>: PipeWire is back; <serving>".
    std::string who;
    std::string serving;
    // Makes the owner's objects on a core that stands; false when they
    // could not be made (the owner leaves nothing behind, and the link tries
    // again).
    std::function<bool(pw_core*)> attach;
    // Drops what attach made; runs before the core goes.
    std::function<void()> detach;
  };

  // Makes the retry timer on `loop`; `context` is the loop's, and outlives
  // the link.
  DaemonLink(pw_thread_loop* loop, pw_context* context);
  ~DaemonLink();  // with the loop stopped
  DaemonLink(const DaemonLink&) = delete;
  DaemonLink& operator=(const DaemonLink&) = delete;

  // Connects to the daemon the environment names, without waiting for an
  // answer; false (errno says why) when none takes the connection.
  bool connect();
  // The current core; null while the daemon is away.
  pw_core* core() const { return core_; }

  // From now on a daemon that goes away is waited for, and `owner` told;
  // what the owner made on the current core counts as attached.
  void follow(Owner owner);
  // Ends following; the owner's callbacks no longer run.
  void stop_following();
  // Drops the core, as the destructor does, without the owner's detach.
  void disconnect();

 private:
  void on_core_done(std::uint32_t id, int seq);
  void on_core_error(std::uint32_t id, int res, const char* message);
  void on_timer();
  bool open_core();
  void drop_core();
  void arm(std::chrono::nanoseconds after);

  pw_thread_loop* loop_;
  pw_context* context_;
  spa_source* timer_ = nullptr;
  pw_core* core_ = nullptr;
  spa_hook core_listener_{};
  Owner owner_;
  bool following_ = false;
  // The owner's objects are on the current core.
  bool attached_ = false;
  // A new core stands once it answers the sync `answer_seq_`.
  bool awaiting_answer_ = false;
  int answer_seq_ = 0;
};

}  // namespace platform::pipewire
