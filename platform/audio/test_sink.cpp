/*
 * Creates null sinks in the running session and records what is played into them. A TestSink holds
 * a connection of its own, which keeps the sink alive until the object is destroyed.
 * MonitorRecorder runs pw-record as a child process that writes the sink's monitor to a WAV file;
 * start() waits until samples flow, peek() reads the file while it grows, and stop() ends the
 * child and reads the file once more.
 */
#include "platform/audio/test_sink.h"

#include <fcntl.h>
#include <pipewire/pipewire.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string_view>
#include <thread>

#include "platform/audio/pipewire_endpoints.h"
#include "platform/audio/pipewire_session.h"

// Passed to the child so that pw-record finds the same session through PIPEWIRE_REMOTE or
// XDG_RUNTIME_DIR.
extern char** environ;

namespace platform::audio {

TestSession test_session_state() {
  const char* flag = std::getenv("VX_PIPEWIRE_RUNNING");
  if (flag == nullptr || std::string_view(flag) != "1") {
    return TestSession::Absent;
  }
  return PipeWireEndpoints().list_render_devices().has_value()
             ? TestSession::Running
             : TestSession::Broken;
}

// The sink's node is owned by this client: the session removes it when the
// proxy goes or the connection closes.
struct TestSink::State {
  std::unique_ptr<PipeWireSession> session;
  pw_proxy* node = nullptr;

  // Runs before the members are destroyed, so the connection is still up here; the lock is
  // released again before the session stops its thread.
  ~State() {
    if (!session) return;
    pw_thread_loop_lock(session->loop());
    if (node != nullptr) {
      pw_proxy_destroy(node);
      // Let the session act on the removal before the connection goes.
      session->roundtrip();
    }
    pw_thread_loop_unlock(session->loop());
  }
};

Result<std::unique_ptr<TestSink>> TestSink::create(const Options& options) {
  auto session = PipeWireSession::connect();
  if (!session) return tl::unexpected(session.error());
  auto st = std::make_unique<State>();
  st->session = std::move(*session);
  PipeWireSession& s = *st->session;
  pw_thread_loop_lock(s.loop());
  pw_properties* props = pw_properties_new(
      "factory.name", "support.null-audio-sink", PW_KEY_NODE_NAME,
      options.name.c_str(), PW_KEY_MEDIA_CLASS, "Audio/Sink",
      // The monitor follows the sink's volume, as recorders expect.
      "monitor.channel-volumes", "true", nullptr);
  // Without a description the property stays unset rather than empty, so the listing has no name
  // for the sink.
  if (!options.description.empty()) {
    pw_properties_set(props, PW_KEY_NODE_DESCRIPTION,
                      options.description.c_str());
  }
  pw_properties_setf(props, "audio.channels", "%u", options.channels);
  pw_properties_setf(props, "audio.rate", "%u", options.rate);
  pw_properties_set(props, "audio.position",
                    options.channels == 1 ? "[ MONO ]" : "[ FL FR ]");
  st->node = static_cast<pw_proxy*>(
      pw_core_create_object(s.core(), "adapter", PW_TYPE_INTERFACE_Node,
                            PW_VERSION_NODE, &props->dict, 0));
  pw_properties_free(props);
  // Creation is only requested above; the round trip waits until the session has handled it.
  const bool ok = st->node != nullptr && s.roundtrip();
  pw_thread_loop_unlock(s.loop());
  if (!ok) return tl::unexpected(AudioError::StreamFailed);
  return std::unique_ptr<TestSink>(new TestSink(options.name, std::move(st)));
}

TestSink::TestSink(std::string name, std::unique_ptr<State> state)
    : name_(std::move(name)), state_(std::move(state)) {}

// Deleting the state needs State to be a complete type, and it is defined in this file.
TestSink::~TestSink() = default;

namespace {

constexpr std::size_t WAV_HEADER_GUESS = 44;

// Samples of a float WAV file that may still be written (its sizes not yet
// final): everything after the "data" tag.
std::vector<float> read_wav_floats(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                          std::istreambuf_iterator<char>());
  const std::string_view view(bytes.data(), bytes.size());
  // Skips the 4-byte tag and the 4-byte size after it. With a 44-byte header the tag is at 36 and
  // samples start at 44, so a 4140-byte file gives 1024 floats. A missing file or tag gives an
  // empty vector, and a half-written last sample is left out.
  const auto at = view.find("data");
  if (at == std::string_view::npos || at + 8 > bytes.size()) return {};
  const std::size_t start = at + 8;
  std::vector<float> out((bytes.size() - start) / sizeof(float));
  std::memcpy(out.data(), bytes.data() + start, out.size() * sizeof(float));
  return out;
}

}  // namespace

MonitorRecorder::~MonitorRecorder() {
  if (pid_ > 0) stop();
}

// Returns true once the file has grown past the header and 4096 bytes, which is 1024 mono floats
// or about 21 ms at 48 kHz. On a timeout it returns false with the child still running; stop() or
// the destructor ends it.
bool MonitorRecorder::start(const std::string& sink, std::uint32_t rate,
                            const std::string& folder,
                            std::chrono::milliseconds timeout) {
  path_ = folder + "/" + sink + "-monitor.wav";
  const std::string rate_text = std::to_string(rate);
  std::vector<std::string> args = {
      "pw-record", "--target", sink,
      // A capture stream aimed at a sink reads its monitor; a vanished sink
      // must not turn into a recording of another one.
      "-P", "{ stream.capture.sink=true node.dont-reconnect=true }", "--rate",
      rate_text, "--channels", "1", "--format", "f32", "--latency", "1024",
      path_};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null",
                                   O_WRONLY, 0);
  const int rc =
      posix_spawnp(&pid_, "pw-record", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    // A failed spawn leaves pid_ unspecified; -1 keeps stop() from signalling some other process.
    pid_ = -1;
    return false;
  }
  // Linked once the monitor's silence starts to arrive.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    struct stat st {};
    if (stat(path_.c_str(), &st) == 0 &&
        static_cast<std::size_t>(st.st_size) > WAV_HEADER_GUESS + 4096) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::vector<float> MonitorRecorder::peek() const {
  return read_wav_floats(path_);
}

// SIGINT lets pw-record finish the file, and it gets 500 × 10 ms, about 5 s, before SIGKILL.
// Either way waitpid() reaps the child and pid_ becomes -1, so a second call only reads the file.
std::vector<float> MonitorRecorder::stop() {
  if (pid_ > 0) {
    kill(pid_, SIGINT);
    int status = 0;
    for (int i = 0; i < 500; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }
  return read_wav_floats(path_);
}

}  // namespace platform::audio
