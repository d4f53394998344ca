/*
 * Turns an error value into a view of a string literal, so the text needs no freeing and never
 * dangles.
 */
#include "platform/audio/audio_error.h"

namespace platform::audio {

std::string_view to_text(AudioError e) {
  switch (e) {
    case AudioError::NoSession:
      return "no audio session is running";
    case AudioError::DeviceNotFound:
      return "audio device not found";
    case AudioError::NoDefaultDevice:
      return "no default audio output device";
    case AudioError::NoFormat:
      return "audio device offers no sample format";
    case AudioError::StreamFailed:
      return "audio render stream could not be opened";
    case AudioError::NotStarted:
      return "audio render stream not started";
  }
  // Only a value outside the enumerators gets here; having no default label lets compilers warn
  // about a missing case.
  return "unknown audio error";
}

}  // namespace platform::audio
