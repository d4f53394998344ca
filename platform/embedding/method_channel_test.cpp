/*
 * Sends calls through a real engine and checks what comes back to the caller: each kind of answer,
 * a missing handler, an answer from another thread and a message that does not decode. Caller and
 * handler share one channel object, and both run on the test thread while it pumps the engine. A
 * recorder notes the kind of answer and the thread it arrived on.
 */
#include "platform/embedding/method_channel.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "platform/embedding/headless_engine.h"

namespace platform::embedding {
namespace {

using namespace std::chrono_literals;

// What the caller's result saw.
struct Outcome {
  std::string kind;  // "success", "error" or "not-implemented"
  EncodableValue value;
  std::string code, message;
  // Recorded to check that answers are delivered on the platform thread.
  std::thread::id thread;
};

// The callbacks keep a reference to `out`, so it must live until the answer has arrived.
std::unique_ptr<MethodResult> recorder(std::optional<Outcome>& out) {
  return std::make_unique<MethodResultFunctions>(
      [&out](const EncodableValue& v) { out = Outcome{"success", v, "", "", std::this_thread::get_id()}; },
      [&out](const std::string& code, const std::string& message, const EncodableValue&) {
        out = Outcome{"error", {}, code, message, std::this_thread::get_id()};
      },
      [&out] { out = Outcome{"not-implemented", {}, "", "", std::this_thread::get_id()}; });
}

class MethodChannelTest : public ::testing::Test {
 protected:
  // Makes an asynchronous call look synchronous by pumping until the recorder is filled. If no
  // answer comes within five seconds, the check fails and the kind is "none".
  Outcome call(const std::string& method, EncodableValue args = {}) {
    std::optional<Outcome> out;
    channel_.InvokeMethod(method, std::move(args), recorder(out));
    EXPECT_TRUE(engine_.RunUntil([&] { return out.has_value(); }, 5s)) << method;
    return out.value_or(Outcome{"none", {}, "", "", {}});
  }

  // Made without textures, so no raster thread runs. Declared before the channel, which borrows
  // its messenger.
  HeadlessEngine engine_{false};
  MethodChannel channel_{engine_.messenger(), "com.vantorelix/texture"};
};

TEST_F(MethodChannelTest, EachKindOfAnswerReachesTheCaller) {
  channel_.SetMethodCallHandler([](const MethodCall& call, std::unique_ptr<MethodResult> result) {
    if (call.method == "echo") {
      result->Success(call.arguments);
    } else if (call.method == "fail") {
      result->Error("INVALID_ARGS", "Expected textureId.");
    } else if (call.method == "twice") {
      result->Success(EncodableValue(1));
      // Must not reach the caller: the test expects the value 1 from the first answer.
      result->Success(EncodableValue(2));  // ignored
    } else if (call.method == "dropped") {
      // result goes out of scope unanswered
    } else {
      result->NotImplemented();
    }
  });
  // 1 << 40 does not fit in 32 bits, and values of different kinds compare unequal, so the echo
  // also shows that a 64-bit integer keeps its kind both ways through the codec.
  const EncodableValue args(EncodableMap{{"textureId", std::int64_t{1} << 40}});
  auto echo = call("echo", args);
  EXPECT_EQ(echo.kind, "success");
  EXPECT_EQ(echo.value, args);

  auto fail = call("fail");
  EXPECT_EQ(fail.kind, "error");
  EXPECT_EQ(fail.code, "INVALID_ARGS");
  EXPECT_EQ(fail.message, "Expected textureId.");

  EXPECT_EQ(call("twice").value, EncodableValue(1));
  // The handler returned without answering; destroying the result sent this answer.
  EXPECT_EQ(call("dropped").kind, "not-implemented");
  // Matches none of the names above, so it takes the last branch, where the handler itself
  // declines.
  EXPECT_EQ(call("GetBackendName").kind, "not-implemented");
}

TEST_F(MethodChannelTest, NoHandlerMeansNotImplemented) {
  EXPECT_EQ(call("getBackendName").kind, "not-implemented");
  channel_.SetMethodCallHandler([](const MethodCall&, std::unique_ptr<MethodResult> r) {
    r->Success();
  });
  EXPECT_EQ(call("getBackendName").kind, "success");
  // Clearing has to bring back the first state, in which nobody handles the channel.
  channel_.SetMethodCallHandler(nullptr);
  EXPECT_EQ(call("getBackendName").kind, "not-implemented");
}

TEST_F(MethodChannelTest, AnAnswerFromAnotherThreadArrivesOnThePlatformThread) {
  std::thread worker;
  channel_.SetMethodCallHandler([&](const MethodCall&, std::unique_ptr<MethodResult> r) {
    // The result moves into the thread, which may answer after the handler has returned. Its
    // answer is posted to the engine and wakes the waiting RunUntil.
    worker = std::thread([r = std::move(r)]() mutable { r->Success(EncodableValue("late")); });
  });
  auto out = call("slow");
  // Joined after the call, because the handler assigns `worker` while the call is being pumped.
  worker.join();
  EXPECT_EQ(out.value, EncodableValue("late"));
  // The worker gave the answer, yet the recorder must have run on this thread, the one that pumps.
  EXPECT_EQ(out.thread, std::this_thread::get_id());
}

TEST_F(MethodChannelTest, AMalformedCallGetsAnError) {
  // Would report success if it ran, so the error code below shows that the call was refused before
  // reaching it.
  channel_.SetMethodCallHandler([](const MethodCall&, std::unique_ptr<MethodResult> r) {
    r->Success();
  });
  std::optional<std::string> reply_code;
  const std::uint8_t junk[] = {9, 9};
  // Sent through the messenger directly, as InvokeMethod would encode a well-formed call.
  engine_.messenger()->Send("com.vantorelix/texture", junk, sizeof junk,
                            [&](const std::uint8_t* data, std::size_t size) {
                              auto env = decode_envelope({data, size});
                              reply_code = env ? env->error.code : "undecodable";
                            });
  ASSERT_TRUE(engine_.RunUntil([&] { return reply_code.has_value(); }, 5s));
  EXPECT_EQ(*reply_code, "MALFORMED_CALL");
}

}  // namespace
}  // namespace platform::embedding
