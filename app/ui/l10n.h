// The studio's translated texts: one table per supported language, looked up
// by key (the getter's name) with English, then the key itself, as fallback.
#pragma once

#include <QLocale>
#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

class QWidget;

#define VX_L10N_KEYS(X)                                                                          \
  X(appTitleDesktop) X(settings) X(language) X(systemDefault) X(close) X(live) X(ready)           \
  X(waitingForPhone) X(privacyShutter) X(resumeFeed) X(legalEnglishNotice) X(generalSection)     \
  X(aboutAndPrivacySection) X(privacySummary) X(framingGrid) X(mirrorPreview) X(virtualCamera)   \
  X(virtualMic) X(registerVirtualCamAdmin) X(pairAndUsbTab) X(cameraTab) X(studioFxTab)          \
  X(qrPairingTitle) X(qrPairingSubtitle) X(refreshQr) X(startReceiver) X(stopReceiver)           \
  X(usbDevicesTitle) X(noUsbDetected) X(phoneLensTitle) X(resolutionAndFps) X(phoneMicrophone)   \
  X(audioOutputRouter) X(audioTargetDevice) X(colorAndFraming) X(customLuts) X(exposure)         \
  X(contrast) X(saturation) X(warmth) X(digitalZoom) X(transportLabel) X(videoLabel)             \
  X(latencyLabel) X(connectedDevices) X(noDevicesConnected) X(layoutSingle) X(layoutPip)         \
  X(layoutSplit) X(layoutGrid) X(swapCameras) X(onAir) X(secondaryCam) X(followActiveCam)        \
  X(pinnedMic) X(disconnect) X(multiCamQrHint) X(pairedBadge) X(verificationCode)                \
  X(autoAcceptTrusted) X(autoAcceptTrustedSubtitle) X(trustedDevices) X(noTrustedDevices)        \
  X(forgetDevice) X(incomingConnectionTitle) X(incomingConnectionBody) X(deny) X(allowOnce)      \
  X(alwaysTrust) X(privacyPolicy) X(termsOfService)

namespace app::ui {

// The supported language codes, in their fixed order.
const QStringList& supportedLanguages();

struct VxLanguageOption {
  std::optional<QString> code;  // none: follow the system
  QString nativeLabel;
  QString englishLabel;
};
const std::vector<VxLanguageOption>& languageOptions();

// The locale's language code in canonical form ("in" reads "id").
QString canonicalLanguageCode(const QLocale& locale);

// The supported language's locale that `wanted` comes to (country and
// script dropped), English when its language is none of the seven: the
// locale the window then uses throughout.
QLocale resolvedLocale(const QLocale& wanted);

class VxLocalizations {
 public:
  explicit VxLocalizations(QLocale locale = QLocale(QLocale::English)) : locale_(std::move(locale)) {}
  const QLocale& locale() const { return locale_; }
  QString languageCode() const { return canonicalLanguageCode(locale_); }

  // The instance for `widget`'s locale; English for a null widget.
  static VxLocalizations of(const QWidget* widget);

  // The text of `key`: this language's, else English, else the key itself.
  QString t(const QString& key) const;

#define VX_L10N_GETTER(name) \
  QString name() const { return t(QStringLiteral(#name)); }
  VX_L10N_KEYS(VX_L10N_GETTER)
#undef VX_L10N_GETTER

  // Every key, in table order; every language's table holds all of them.
  static QStringList keys();
  // Raw table access for checks: empty when the language has no table.
  static std::optional<QString> tableText(const QString& language, const QString& key);

 private:
  QLocale locale_;
};

class VxLocalizationsDelegate {
 public:
  static bool isSupported(const QLocale& locale);
  static VxLocalizations load(const QLocale& locale) { return VxLocalizations(locale); }
  static bool shouldReload() { return false; }
};

}  // namespace app::ui
