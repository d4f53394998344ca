/*
 * Checks the defaults of a fresh studio state and the rules by which a change is applied to it.
 * Together the cases use both copyWith overloads.
 */
#include "app/controller/desktop_studio_state.h"

#include <gtest/gtest.h>

namespace app::controller {
namespace {

TEST(StudioState, TheInitialState) {
  const DesktopStudioState s;
  EXPECT_FALSE(s.initialized);
  EXPECT_TRUE(s.autoAcceptTrusted);
  EXPECT_TRUE(s.autoUpdateCheck);
  EXPECT_EQ(s.textureBackend, QStringLiteral("Initializing native surface..."));
  // Neutral picture values are 0 for exposure and temperature but 1 for the factors contrast,
  // saturation and zoom.
  EXPECT_EQ(s.studioFx.exposureEv, 0.0);
  EXPECT_EQ(s.studioFx.contrast, 1.0);
  EXPECT_EQ(s.studioFx.saturation, 1.0);
  EXPECT_EQ(s.studioFx.temperature, 0.0);
  EXPECT_EQ(s.studioFx.zoom, 1.0);
  EXPECT_FALSE(s.studioFx.lutTitle.has_value());
  EXPECT_TRUE(s.cameraSlots.empty() && s.connectedDevices.empty() && s.pendingRequests.empty() &&
              s.trustedDevices.empty() && s.usbPhones.empty() && s.audioDevices.empty());
  EXPECT_FALSE(s.session.has_value() || s.errorMessage.has_value() || s.statusBanner.has_value());
}

TEST(StudioState, CopyRules) {
  // The temporary state selects the moving overload. base is const, so the later calls take the
  // copying one and leave it as it is.
  const auto base = DesktopStudioState().copyWith(
      {.localeCode = QStringLiteral("ja"), .statusBanner = QStringLiteral("first"),
       .errorMessage = QStringLiteral("boom")});
  EXPECT_EQ(base.localeCode, std::optional<QString>(QStringLiteral("ja")));

  // An absent value keeps the field; the flags win over a value given beside them.
  const auto kept = base.copyWith({.showRuleOfThirds = true});
  EXPECT_EQ(kept.statusBanner, std::optional<QString>(QStringLiteral("first")));
  EXPECT_EQ(kept.errorMessage, std::optional<QString>(QStringLiteral("boom")));
  EXPECT_TRUE(kept.showRuleOfThirds);
  EXPECT_FALSE(base.showRuleOfThirds) << "the old value is unchanged";

  // Both fields get a new value and their clear flag at once: neither "de" nor the old "ja" may
  // remain, while the banner, which is not mentioned, stays "first".
  const auto cleared = base.copyWith({.localeCode = QStringLiteral("de"),
                                      .errorMessage = QStringLiteral("again"),
                                      .clearError = true,
                                      .clearLocale = true});
  EXPECT_FALSE(cleared.errorMessage.has_value());
  EXPECT_FALSE(cleared.localeCode.has_value());
  EXPECT_EQ(cleared.statusBanner, std::optional<QString>(QStringLiteral("first")));
}

}  // namespace
}  // namespace app::controller
