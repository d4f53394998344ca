// How a bridge call fails, seen from the studio: the core's own error text
// (shown as it is), a panic caught at the bridge, or a failure on the app's
// side of the call.
#pragma once

#include <QString>

#include "core/common/expected.h"

namespace app::bridge {

struct CallError {
  enum class Kind {
    Core,         // the operation's error reply; `text` is exactly the core's
    Panic,        // an unexpected failure caught by the bridge
    Load,         // the core library could not be found or opened
    Lookup,       // an export is missing from the library
    ContentHash,  // the library was built for another bridge layout
    State,        // a call before the bridge was initialised or after it shut down
    Argument,     // a value outside its wire type's range, refused before the call
    Decode,       // a reply that does not decode
    Unsupported,  // a reply tag the app does not know
  };
  Kind kind;
  QString text;
};

template <class T>
using CallResult = core::Expected<T, CallError>;

inline core::unexpected<CallError> call_error(CallError::Kind kind, QString text) {
  return core::unexpected(CallError{kind, std::move(text)});
}

}  // namespace app::bridge
