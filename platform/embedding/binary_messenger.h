// Named message channels between the app and its plug-ins. Every handler
// and every reply runs on the engine's platform thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace platform::embedding {

// Called with the reply's bytes; (nullptr, 0) means nobody handles the channel.
using BinaryReply = std::function<void(const std::uint8_t* reply, std::size_t size)>;

// Receives one message; must call `reply` exactly once, from any thread.
using BinaryMessageHandler =
    std::function<void(const std::uint8_t* message, std::size_t size, BinaryReply reply)>;

class BinaryMessenger {
 public:
  virtual ~BinaryMessenger() = default;

  // Queues `message` for the channel's handler; `reply` (may be empty) gets
  // its answer on the platform thread. Safe from any thread.
  virtual void Send(const std::string& channel, const std::uint8_t* message, std::size_t size,
                    BinaryReply reply) const = 0;

  // Sets (or, with an empty handler, clears) the channel's handler. A
  // message already queued finds whichever handler is set when it runs.
  virtual void SetMessageHandler(const std::string& channel, BinaryMessageHandler handler) = 0;
};

}  // namespace platform::embedding
