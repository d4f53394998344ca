// A method channel: method calls with encoded arguments over one named
// channel of a messenger, answered through a MethodResult.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/embedding/binary_messenger.h"
#include "platform/embedding/method_codec.h"
#include "platform/embedding/method_result.h"

namespace platform::embedding {

using MethodCallHandler =
    std::function<void(const MethodCall& call, std::unique_ptr<MethodResult> result)>;

// Borrows the messenger. The handler set stays with the messenger after the
// channel object is gone, until it is cleared.
class MethodChannel {
 public:
  MethodChannel(BinaryMessenger* messenger, std::string name)
      : messenger_(messenger), name_(std::move(name)) {}

  const std::string& name() const { return name_; }

  // Sends the call; `result` (may be null) is answered on the platform
  // thread: not-implemented when nobody handles the channel or the handler
  // said so, an error with code "MALFORMED_REPLY" for a reply that does not
  // decode.
  void InvokeMethod(const std::string& method, EncodableValue arguments,
                    std::unique_ptr<MethodResult> result = nullptr) const;

  // Sets the handler; an empty handler clears it. A call that does not
  // decode is answered with an error envelope "MALFORMED_CALL".
  void SetMethodCallHandler(MethodCallHandler handler) const;

 private:
  BinaryMessenger* messenger_;
  std::string name_;
};

}  // namespace platform::embedding
