/*
 * Turns method calls into messages and the replies back into results. The calling side encodes the
 * call and wraps the caller's result in a reply callback; the handling side decodes it and gives
 * the handler a result object that encodes its answer. Null reply data means "not implemented" on
 * both sides, so it bypasses the envelope codec.
 */
#include "platform/embedding/method_channel.h"

#include <exception>
#include <utility>

namespace platform::embedding {

namespace {

// Encodes the handler's answer into the messenger's reply.
class EnvelopeResult : public MethodResult {
 public:
  explicit EnvelopeResult(BinaryReply reply) : reply_(std::move(reply)) {}
  // Done here and not left to the base destructor, since by then `reply_` and the overrides above
  // no longer exist. A handler that drops its result thus still answers the caller.
  ~EnvelopeResult() override { AnswerIfUnanswered(); }

 protected:
  void SuccessInternal(const EncodableValue& result) override {
    send(encode_success_envelope(result));
  }
  void ErrorInternal(const std::string& code, const std::string& message,
                     const EncodableValue& details) override {
    send(encode_error_envelope(code, message, details));
  }
  void NotImplementedInternal() override {
    if (reply_) reply_(nullptr, 0);
  }

 private:
  void send(const std::vector<std::uint8_t>& bytes) {
    // An empty envelope would read as "nobody handles it"; ours never is.
    if (reply_) reply_(bytes.data(), bytes.size());
  }
  BinaryReply reply_;
};

}  // namespace

void MethodChannel::InvokeMethod(const std::string& method, EncodableValue arguments,
                                 std::unique_ptr<MethodResult> result) const {
  const auto bytes = encode_method_call(MethodCall{method, std::move(arguments)});
  BinaryReply reply;
  if (result != nullptr) {
    // std::function needs a copyable callable, which a captured unique_ptr would prevent.
    auto shared = std::shared_ptr<MethodResult>(std::move(result));
    reply = [shared](const std::uint8_t* data, std::size_t size) {
      if (data == nullptr) {
        shared->NotImplemented();
        return;
      }
      auto env = decode_envelope({data, size});
      if (!env) {
        shared->Error("MALFORMED_REPLY", std::string(to_text(env.error())));
      } else if (env->success) {
        shared->Success(env->value);
      } else {
        shared->Error(env->error.code, env->error.message, env->error.details);
      }
    };
  }
  messenger_->Send(name_, bytes.data(), bytes.size(), std::move(reply));
}

void MethodChannel::SetMethodCallHandler(MethodCallHandler handler) const {
  // Wrapping an empty handler in the lambda below would give the messenger a callable that looks
  // set, so clearing passes null instead.
  if (!handler) {
    messenger_->SetMessageHandler(name_, nullptr);
    return;
  }
  messenger_->SetMessageHandler(
      name_, [handler = std::move(handler)](const std::uint8_t* data, std::size_t size,
                                            BinaryReply reply) {
        auto call = decode_method_call({data, size});
        // Made before the decoding is checked, so that a malformed call can be answered too.
        auto result = std::make_unique<EnvelopeResult>(std::move(reply));
        if (!call) {
          result->Error("MALFORMED_CALL", std::string(to_text(call.error())));
          return;
        }
        // The handler owns the result and may keep it to answer later, but the call is a local
        // here: it must copy what it needs from it before returning.
        handler(*call, std::move(result));
      });
}

}  // namespace platform::embedding
