// The error values of the audio endpoint layer, with their fixed texts.
#pragma once

#include <string_view>
#include <tl/expected.hpp>

namespace platform::audio {

enum class AudioError {
  NoSession,        // no sound server answered
  DeviceNotFound,   // no render device has the id asked for
  NoDefaultDevice,  // there is no default render device
  NoFormat,         // the device offers no sample format to follow
  StreamFailed,     // the render stream could not be made or connected
  NotStarted,       // the stream has not been started
};

std::string_view to_text(AudioError e);

template <class T>
using Result = tl::expected<T, AudioError>;

}  // namespace platform::audio
