// Test support on a running PipeWire session: a null sink that lives as long
// as its object, and a recorder of a sink's monitor (pw-record).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/audio/audio_error.h"

namespace platform::audio {

// The private session of the test run (scripts/services/pipewire.sh), which
// sets VX_PIPEWIRE_RUNNING=1 once it answers. Tests never touch any other
// session, such as a user's desktop one.
enum class TestSession {
  Absent,   // not started for this run: PipeWire tests skip
  Running,  // started and answering
  Broken,   // started but not answering: PipeWire tests fail
};
TestSession test_session_state();

// A null sink ("virtual cable") made on the session; gone when destroyed.
class TestSink {
 public:
  struct Options {
    std::string name;         // node.name
    std::string description;  // node.description; none when empty
    std::uint32_t channels = 1;
    std::uint32_t rate = 48000;
  };
  // Fails with NoSession or StreamFailed (the sink was not made).
  static Result<std::unique_ptr<TestSink>> create(const Options& options);
  ~TestSink();
  TestSink(const TestSink&) = delete;
  TestSink& operator=(const TestSink&) = delete;

  const std::string& name() const { return name_; }

 private:
  struct State;
  TestSink(std::string name, std::unique_ptr<State> state);
  std::string name_;
  std::unique_ptr<State> state_;
};

// Records the monitor of one sink as mono float samples through pw-record.
class MonitorRecorder {
 public:
  MonitorRecorder() = default;
  ~MonitorRecorder();
  MonitorRecorder(const MonitorRecorder&) = delete;
  MonitorRecorder& operator=(const MonitorRecorder&) = delete;

  // Starts pw-record on `sink`'s monitor into a file under `folder` and
  // waits (at most `timeout`) until it receives audio. False on failure.
  bool start(const std::string& sink, std::uint32_t rate,
             const std::string& folder, std::chrono::milliseconds timeout);
  // Returns the samples recorded since start() so far, without stopping.
  std::vector<float> peek() const;
  // Stops the recorder and returns everything it recorded.
  std::vector<float> stop();

 private:
  pid_t pid_ = -1;
  std::string path_;
};

}  // namespace platform::audio
