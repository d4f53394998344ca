/*
 * Runs the method-channel client against a plug-in faked in the same process. Both ends sit on one
 * headless engine's messenger: a call made through client_ arrives at the handler that answer()
 * puts on channel_, is recorded in calls_, and gets its reply from replies_. run() turns the
 * engine until the returned task is done and hands back its result. A test therefore calls
 * answer() first, or leaves it out to stand for a missing plug-in. The tests tell apart four
 * cases: no plug-in, a null reply, a reply of the wrong shape and an error reply.
 */
#include "app/texture/vx_texture.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "platform/embedding/headless_engine.h"

namespace app::texture {
namespace {

namespace e = platform::embedding;
using namespace std::chrono_literals;

class PluginClientTest : public ::testing::Test {
 protected:
  // Takes the task by value, so the task lives here while the engine turns, and its result can be
  // moved out at the end. The check is an EXPECT because GoogleTest's ASSERT macros only compile
  // in functions that return void.
  template <class T>
  PluginResult<T> run(async::Task<PluginResult<T>> task) {
    EXPECT_TRUE(engine_.RunUntil([&] { return task.done(); }, 5s));
    return std::move(task.result());
  }
  // A plug-in that answers each method with the value given for it.
  void answer(std::map<std::string, e::EncodableValue> replies) {
    // The handler looks replies up when a call arrives, so a second answer() replaces the whole
    // earlier set instead of adding to it. calls_ is left as it was and goes on growing.
    replies_ = std::move(replies);
    channel_.SetMethodCallHandler([this](const e::MethodCall& call, std::unique_ptr<e::MethodResult> r) {
      // Recorded before the lookup, so a call that ends in NotImplemented counts too;
      // ArgumentKeysGoOutInTheirOrder works with an empty reply map because of this.
      calls_.push_back(call);
      auto it = replies_.find(call.method);
      if (it == replies_.end()) {
        // No entry is not the same as a null reply: a test that wants null has to list the method
        // with an empty EncodableValue.
        r->NotImplemented();
      } else if (const auto* code = it->second.get_if<std::string>(); code && code->rfind("ERR:", 0) == 0) {
        // Drops the four characters of "ERR:", so "ERR:NOT_FOUND" is sent as code "NOT_FOUND" with
        // message "refused". A string with that prefix can't be used as a successful reply.
        r->Error(code->substr(4), "refused");
      } else {
        r->Success(it->second);
      }
    });
  }

  // Declared before channel_ and client_, which take its messenger in their initializers. Members
  // are destroyed in reverse order, so the engine also outlives both.
  e::HeadlessEngine engine_{false};
  e::MethodChannel channel_{engine_.messenger(), "com.vantorelix/texture"};
  MethodChannelVxTexture client_{engine_.messenger()};
  std::map<std::string, e::EncodableValue> replies_;
  // In order of arrival and kept for the whole test, so a test that counts calls either counts
  // from its start or clears this first.
  std::vector<e::MethodCall> calls_;
};

TEST_F(PluginClientTest, WithoutAPluginEachOperationFallsBack) {
  EXPECT_FALSE(run(client_.getBackendName()).has_value());
  EXPECT_FALSE(run(client_.createPreviewTexture()).has_value());
  EXPECT_FALSE(run(client_.disposePreviewTexture(1)).has_value());
  EXPECT_FALSE(run(client_.presentTestFrame(1, 2)).has_value());
  EXPECT_EQ(run(client_.attachLiveVideoSink(1)).value(), false);
  // For an operation without a value, has_value() means success: the absent plug-in is swallowed
  // here, unlike for disposePreviewTexture above.
  EXPECT_TRUE(run(client_.setPrivacyShutter(true)).has_value());
  EXPECT_TRUE(run(client_.clearSlotFrame(0)).has_value());
  EXPECT_TRUE(run(client_.setStudioFx(QString(), 0, 1, 1, 0, 1)).has_value());
  EXPECT_EQ(run(client_.setVirtualCameraEnabled(true)).value(),
            QStringLiteral("Virtual Camera unsupported on current test platform"));
  EXPECT_EQ(run(client_.registerVirtualCameraDriver()).value(),
            QStringLiteral("Virtual Camera registration unsupported on current platform"));
  auto status = run(client_.getVirtualCameraDriverStatus()).value();
  // Both flags are the reverse of the struct's defaults, so this status is set on purpose and is
  // not just a default-constructed one.
  EXPECT_FALSE(status.supported);
  EXPECT_TRUE(status.installed);
  EXPECT_EQ(status.message, QStringLiteral("Virtual Camera driver check unsupported on current platform"));
  EXPECT_TRUE(run(client_.listAudioOutputDevices()).value().empty());
  EXPECT_EQ(run(client_.setAudioOutputConfig(true, {}, {})).value(),
            QStringLiteral("Audio output unsupported on current platform"));
}

// Here the plug-in answers but sends nothing. The texts differ from those for a missing plug-in,
// which shows that the client keeps the two cases apart.
TEST_F(PluginClientTest, NullRepliesGiveTheirFixedValues) {
  std::map<std::string, e::EncodableValue> nulls;
  for (const char* m : {"getBackendName", "createPreviewTexture", "attachLiveVideoSink",
                        "setVirtualCameraEnabled", "registerVirtualCameraDriver",
                        "getVirtualCameraDriverStatus", "listAudioOutputDevices", "setAudioOutputConfig"}) {
    nulls[m] = e::EncodableValue();
  }
  answer(nulls);
  EXPECT_EQ(run(client_.getBackendName()).value(), QStringLiteral("Unknown Native Surface"));
  // A texture id has no sensible default, so null becomes an error with a code of its own, not a
  // made-up id.
  auto texture = run(client_.createPreviewTexture());
  ASSERT_FALSE(texture.has_value());
  EXPECT_EQ(texture.error().code, QStringLiteral("TEXTURE_ALLOC_FAILED"));
  EXPECT_EQ(texture.error().message, QStringLiteral("Native texture registrar returned null textureId."));
  EXPECT_EQ(run(client_.attachLiveVideoSink(3)).value(), false);
  // The text follows the argument, since a null reply doesn't say which state was reached.
  EXPECT_EQ(run(client_.setVirtualCameraEnabled(true)).value(), QStringLiteral("Virtual Camera enabled"));
  EXPECT_EQ(run(client_.setVirtualCameraEnabled(false)).value(), QStringLiteral("Virtual Camera disabled"));
  EXPECT_EQ(run(client_.registerVirtualCameraDriver()).value(),
            QStringLiteral("Virtual Camera registration completed"));
  // A null status counts as installed. An empty map, tested below, does not: there the struct's
  // defaults apply.
  auto status = run(client_.getVirtualCameraDriverStatus()).value();
  EXPECT_TRUE(status.supported && status.installed && !status.updateRequired);
  EXPECT_EQ(status.message, QStringLiteral("Virtual Camera status unavailable"));
  EXPECT_EQ(run(client_.setAudioOutputConfig(false, {}, {})).value(), QStringLiteral("Audio output stopped"));
}

TEST_F(PluginClientTest, RepliesAreDecodedAndWrongShapesFail) {
  // Three entries go in and two come out: the number 7 is skipped, while the empty map is kept and
  // filled with defaults.
  e::EncodableList devices{e::EncodableValue(e::EncodableMap{}), e::EncodableValue(7),
                           e::EncodableValue(e::EncodableMap{{"id", "studio_cable"},
                                                             {"name", "Studio Cable Input"},
                                                             {"isVirtualCable", true}})};
  answer({{"getVirtualCameraDriverStatus", e::EncodableValue(e::EncodableMap{})},
          {"listAudioOutputDevices", e::EncodableValue(devices)},
          {"createPreviewTexture", e::EncodableValue(std::int64_t{1} << 33)},
          {"presentTestFrame", "ERR:NOT_FOUND"},
          {"setPrivacyShutter", "ERR:INVALID_ARGS"},
          {"getBackendName", e::EncodableValue(5)}});
  // Keys missing from the map leave the field defaults of VirtualCameraDriverStatus: supported
  // true, the other flags false, no message.
  auto status = run(client_.getVirtualCameraDriverStatus()).value();
  EXPECT_TRUE(status.supported);
  EXPECT_FALSE(status.installed);
  EXPECT_FALSE(status.updateRequired);
  EXPECT_TRUE(status.message.isEmpty());

  auto list = run(client_.listAudioOutputDevices()).value();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, QString());
  // Only the name gets a placeholder; a missing id stays empty.
  EXPECT_EQ(list[0].name, QStringLiteral("Audio Device"));
  EXPECT_FALSE(list[0].isVirtualCable);
  EXPECT_EQ(list[1].id, QStringLiteral("studio_cable"));
  EXPECT_TRUE(list[1].isVirtualCable);

  // The id is 8589934592, too large for 32 bits, so narrowing anywhere on the way would change it.
  EXPECT_EQ(run(client_.createPreviewTexture()).value(), std::int64_t{1} << 33);
  auto present = run(client_.presentTestFrame(1, 0));
  ASSERT_FALSE(present.has_value());
  EXPECT_EQ(present.error().code, QStringLiteral("NOT_FOUND"));
  EXPECT_FALSE(run(client_.setPrivacyShutter(true)).has_value()) << "only a missing plug-in is ignored";
  EXPECT_FALSE(run(client_.getBackendName()).has_value()) << "a number is no backend name";

  // A missing key takes its default, but a key with a value of the wrong type fails the whole
  // status: "yes" is not read as true.
  answer({{"getVirtualCameraDriverStatus", e::EncodableValue(e::EncodableMap{{"installed", "yes"}})}});
  EXPECT_FALSE(run(client_.getVirtualCameraDriverStatus()).has_value());
}

TEST_F(PluginClientTest, ArgumentsCarryTheirKeysAndTypes) {
  // A null reply is a success for operations without a value, which is enough here, as only the
  // arguments matter.
  answer({{"setStudioFx", e::EncodableValue()}, {"setMultiCamLayout", e::EncodableValue()}});
  ASSERT_TRUE(run(client_.setStudioFx(QStringLiteral("Teal & Orange"), 0.5, 1.2, 0.9, -0.3, 2.0)).has_value());
  ASSERT_TRUE(run(client_.setMultiCamLayout(QStringLiteral("grid"), 2, 3)).has_value());
  ASSERT_EQ(calls_.size(), 2u);
  // lutTitle stands first here but last in ArgumentKeysGoOutInTheirOrder, so this comparison
  // covers keys, values and types, and leaves the order to that test.
  EXPECT_EQ(calls_[0].arguments,
            e::EncodableValue(e::EncodableMap{{"lutTitle", "Teal & Orange"}, {"exposureEv", 0.5},
                                              {"contrast", 1.2}, {"saturation", 0.9},
                                              {"temperature", -0.3}, {"zoom", 2.0}}));
  EXPECT_EQ(calls_[1].arguments,
            e::EncodableValue(e::EncodableMap{{"layoutMode", "grid"}, {"primarySlot", 2},
                                              {"secondarySlot", 3}}));
}

// Whatever the plug-in refuses reaches the caller as its error, never as a
// fallback value (the bootstrap falls back on that error).
TEST_F(PluginClientTest, AnErrorReplyReachesTheCallerOfEveryMethod) {
  // Names the 16 operations of VxTexturePlatform. A new one needs an entry here and a check below,
  // or the count at the end no longer matches.
  const char* methods[] = {"getBackendName", "createPreviewTexture", "disposePreviewTexture",
                           "attachLiveVideoSink", "presentTestFrame", "clearSlotFrame",
                           "setWatermarkEnabled", "setPrivacyShutter", "setMirrorHorizontal",
                           "setStudioFx", "setMultiCamLayout", "setVirtualCameraEnabled",
                           "registerVirtualCameraDriver", "getVirtualCameraDriverStatus",
                           "listAudioOutputDevices", "setAudioOutputConfig"};
  std::map<std::string, e::EncodableValue> refusals;
  for (const char* m : methods) refusals[m] = e::EncodableValue("ERR:INVALID_ARGS");
  answer(refusals);
  // Generic because the operations return tasks of different value types. A success comes back as
  // "(a value)", which equals no expected code and so shows up in the failure text.
  auto error_of = [&](auto task) -> QString {
    auto r = run(std::move(task));
    return r.has_value() ? QStringLiteral("(a value)") : r.error().code;
  };
  const QString refused = QStringLiteral("INVALID_ARGS");
  EXPECT_EQ(error_of(client_.getBackendName()), refused);
  EXPECT_EQ(error_of(client_.createPreviewTexture()), refused);
  EXPECT_EQ(error_of(client_.disposePreviewTexture(1)), refused);
  EXPECT_EQ(error_of(client_.attachLiveVideoSink(1)), refused);
  EXPECT_EQ(error_of(client_.presentTestFrame(1, 0)), refused);
  EXPECT_EQ(error_of(client_.clearSlotFrame(0)), refused);
  EXPECT_EQ(error_of(client_.setWatermarkEnabled(false)), refused);
  EXPECT_EQ(error_of(client_.setPrivacyShutter(true)), refused);
  EXPECT_EQ(error_of(client_.setMirrorHorizontal(true)), refused);
  EXPECT_EQ(error_of(client_.setStudioFx(QString(), 0, 1, 1, 0, 1)), refused);
  EXPECT_EQ(error_of(client_.setMultiCamLayout(QStringLiteral("grid"), 0, 1)), refused);
  EXPECT_EQ(error_of(client_.setVirtualCameraEnabled(true)), refused);
  EXPECT_EQ(error_of(client_.registerVirtualCameraDriver()), refused);
  EXPECT_EQ(error_of(client_.getVirtualCameraDriverStatus()), refused);
  EXPECT_EQ(error_of(client_.listAudioOutputDevices()), refused);
  EXPECT_EQ(error_of(client_.setAudioOutputConfig(true, {}, {})), refused);
  // One recorded call for each name shows that the errors came from the plug-in and not from the
  // client before sending.
  EXPECT_EQ(calls_.size(), std::size(methods));
}

// A text that begins with U+FEFF keeps it: no byte-order mark is dropped.
TEST_F(PluginClientTest, TextsArriveWithEveryCharacter) {
  // The UTF-8 form of U+FEFF: three bytes on the channel, one QChar in the QString.
  const std::string bom = "\xEF\xBB\xBF";
  const QString kept = QString(QChar(0xFEFF));
  answer({{"getBackendName", e::EncodableValue(bom + "Surface")},
          {"registerVirtualCameraDriver", e::EncodableValue(bom)},
          {"getVirtualCameraDriverStatus", e::EncodableValue(e::EncodableMap{{"message", bom + "Status"}})},
          {"listAudioOutputDevices",
           e::EncodableValue(e::EncodableList{e::EncodableValue(e::EncodableMap{
               {"id", bom + "id"}, {"name", bom + "Tom & Jerry"}})})}});
  EXPECT_EQ(run(client_.getBackendName()).value(), kept + QStringLiteral("Surface"));
  // The text is nothing but the mark. Dropping it would leave an empty string.
  EXPECT_EQ(run(client_.registerVirtualCameraDriver()).value(), kept);
  EXPECT_EQ(run(client_.getVirtualCameraDriverStatus()).value().message, kept + QStringLiteral("Status"));
  auto devices = run(client_.listAudioOutputDevices()).value();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].id, kept + QStringLiteral("id"));
  EXPECT_EQ(devices[0].name, kept + QStringLiteral("Tom & Jerry"));

  // Replaces the handler from answer(), which can't be used here because its error message is
  // fixed.
  channel_.SetMethodCallHandler([&](const e::MethodCall&, std::unique_ptr<e::MethodResult> r) {
    r->Error(bom + "CODE", bom + "refused");
  });
  auto refused = run(client_.presentTestFrame(1, 0));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, kept + QStringLiteral("CODE"));
  EXPECT_EQ(refused.error().message, kept + QStringLiteral("refused"));
}

// Each method's argument map goes out with its keys in the order listed
// for it, and arrives so.
TEST_F(PluginClientTest, ArgumentKeysGoOutInTheirOrder) {
  // No replies are listed, so each call ends in NotImplemented. The results are ignored; only what
  // was sent is examined.
  answer({});
  const struct {
    std::function<void()> send;
    std::vector<std::string> keys;
  } cases[] = {
      {[&] { run(client_.createPreviewTexture()); }, {"width", "height"}},
      {[&] { run(client_.disposePreviewTexture(4)); }, {"textureId"}},
      {[&] { run(client_.presentTestFrame(4, 9)); }, {"textureId", "frameIndex"}},
      {[&] { run(client_.setStudioFx(QStringLiteral("Neutral"), 0, 1, 1, 0, 1)); },
       {"exposureEv", "contrast", "saturation", "temperature", "zoom", "lutTitle"}},
      {[&] { run(client_.setMultiCamLayout(QStringLiteral("pip"), 1, 0)); },
       {"layoutMode", "primarySlot", "secondarySlot"}},
      {[&] { run(client_.setAudioOutputConfig(true, QStringLiteral("spk"), QStringLiteral("Speakers"))); },
       {"enabled", "deviceId", "deviceName"}},
  };
  for (const auto& c : cases) {
    // Leaves just this case's call in calls_, so index 0 is the right one.
    calls_.clear();
    c.send();
    ASSERT_EQ(calls_.size(), 1u);
    const auto* m = calls_[0].arguments.get_if<e::EncodableMap>();
    ASSERT_NE(m, nullptr) << calls_[0].method;
    std::vector<std::string> keys;
    // Walks the map in its own order, which is what is being tested: setStudioFx takes lutTitle as
    // its first parameter but sends it as the last key.
    for (const auto& [k, v] : *m) keys.push_back(*k.get_if<std::string>());
    EXPECT_EQ(keys, c.keys) << calls_[0].method;
  }
}

}  // namespace
}  // namespace app::texture
