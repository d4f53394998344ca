/*
 * Checks the translations, the legal texts, the small widgets and the theme in one process under a
 * single QApplication, which main() creates before any test runs. Widgets are driven directly
 * through click() and their setters, without being shown. State cached in statics, such as the
 * decoded legal texts, carries over from test to test, so the expectations hold in whatever order
 * the tests run.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QJsonDocument>
#include <QKeySequence>
#include <QLabel>
#include <QSignalSpy>
#include <QTest>

#include "app/ui/l10n.h"
#include "app/ui/legal_document_view.h"
#include "app/ui/legal_docs.h"
#include "app/ui/theme.h"
#include "app/ui/widgets.h"
#include "tests/support/private_runtime_dir.h"

namespace app::ui {
namespace {

TEST(Localisation, EveryTableHoldsEveryKeyWithText) {
  const QStringList keys = VxLocalizations::keys();
  EXPECT_EQ(keys.size(), 71);
  // A set drops repeats, so an equal size proves that no key is listed twice.
  EXPECT_EQ(QSet<QString>(keys.begin(), keys.end()).size(), 71);
  for (const QString& lang : supportedLanguages())
    for (const QString& key : keys) {
      auto text = VxLocalizations::tableText(lang, key);
      // ASSERT rather than EXPECT, because the next line dereferences the optional.
      ASSERT_TRUE(text) << lang.toStdString() << " " << key.toStdString();
      EXPECT_FALSE(text->trimmed().isEmpty()) << lang.toStdString() << " " << key.toStdString();
    }
  // The getters reach the same table.
  VxLocalizations fr(QLocale(QLocale::French));
  EXPECT_EQ(fr.settings(), QString::fromUtf8("Paramètres"));
  EXPECT_EQ(fr.appTitleDesktop(), QStringLiteral("Vantorelix Studio"));
}

// Pins chosen translations word for word. The columns follow the order of supportedLanguages(), as
// the loop pairs them by index; reordering the languages means reordering every row.
TEST(Localisation, GivenRowsAreVerbatim) {
  struct Case {
    const char* key;
    std::array<const char*, 7> text;
  };
  const Case cases[] = {
      {"settings", {"Settings", "Pengaturan", "Ajustes", "設定", "设置", "Einstellungen", "Paramètres"}},
      {"live", {"Live", "Aktif", "En vivo", "配信中", "直播中", "Live", "En direct"}},
      {"onAir", {"On Air", "Aktif", "Al aire", "メイン", "主画面", "Aktiv", "En direct"}},
      {"layoutGrid", {"2×2 Grid", "Grid 2×2", "Cuadrícula", "2×2グリッド", "四宫格", "2×2 Raster", "Grille 2×2"}},
      {"deny", {"Deny", "Tolak", "Rechazar", "拒否", "拒绝", "Ablehnen", "Refuser"}},
      {"allowOnce", {"Allow Once", "Izinkan Sekali", "Una vez", "今回のみ", "仅本次允许", "Einmal", "Une fois"}},
      {"alwaysTrust", {"Always Trust", "Selalu Percaya", "Confiar siempre", "常に信頼", "始终信任",
                       "Immer vertrauen", "Toujours faire confiance"}},
      {"systemDefault", {"System Default", "Ikuti Sistem", "Predeterminado del sistema", "システム設定に従う",
                         "跟随系统", "Systemstandard", "Langue du système"}},
  };
  // Compares the optional itself with the text, so a missing entry fails the check instead of
  // being dereferenced.
  for (const Case& c : cases)
    for (int i = 0; i < 7; ++i)
      EXPECT_EQ(VxLocalizations::tableText(supportedLanguages()[i], QString::fromLatin1(c.key)),
                QString::fromUtf8(c.text[i]))
          << c.key << " " << i;
}

TEST(Localisation, LocalesAndFallbacks) {
  struct Case {
    QLocale locale;
    bool supported;
    const char* settings;
  };
  // Covers a country that is dropped (Austrian German reads the German table), a language without
  // a table (Portuguese reads English), the old code "in" for Indonesian with and without a
  // country, and the C locale, which counts as supported English.
  const Case cases[] = {
      {QLocale(QLocale::German, QLocale::Austria), true, "Einstellungen"},
      {QLocale(QLocale::Portuguese, QLocale::Brazil), false, "Settings"},
      {QLocale(QStringLiteral("in")), true, "Pengaturan"},
      {QLocale(QStringLiteral("in_ID")), true, "Pengaturan"},
      {QLocale(QLocale::Chinese, QLocale::Taiwan), true, "设置"},
      {QLocale(QLocale::Japanese), true, "設定"},
      {QLocale::c(), true, "Settings"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VxLocalizationsDelegate::isSupported(c.locale), c.supported) << c.locale.name().toStdString();
    EXPECT_EQ(VxLocalizations(c.locale).settings(), QString::fromUtf8(c.settings)) << c.locale.name().toStdString();
  }
  EXPECT_EQ(canonicalLanguageCode(QLocale(QStringLiteral("in"))), QStringLiteral("id"));
  // With no table holding the key, the last fallback returns the key itself.
  EXPECT_EQ(VxLocalizations(QLocale(QLocale::German)).t(QStringLiteral("noSuchKey")), QStringLiteral("noSuchKey"));
  EXPECT_EQ(VxLocalizations::of(nullptr).settings(), QStringLiteral("Settings"));
  EXPECT_FALSE(VxLocalizationsDelegate::shouldReload());
}

TEST(Localisation, LanguageOptionsInOrder) {
  const auto& options = languageOptions();
  ASSERT_EQ(options.size(), 8u);
  EXPECT_FALSE(options[0].code);
  QStringList codes;
  // Starts at 1 because entry 0, the system choice, has no code to dereference. The seven codes
  // that remain must match supportedLanguages() in order, which also puts Chinese, fifth there, at
  // option 5.
  for (std::size_t i = 1; i < options.size(); ++i) codes << *options[i].code;
  EXPECT_EQ(codes, supportedLanguages());
  EXPECT_EQ(options[5].nativeLabel, QString::fromUtf8("中文 (简体)"));
}

TEST(Legal, BothDocumentsParseOnceAndKeepLineBreaks) {
  const VxLegalDocument& privacy = VxLegalDocs::privacyPolicy();
  const VxLegalDocument& terms = VxLegalDocs::termsOfService();
  // Both documents come from one decoded object, so loading the second does not raise the count.
  EXPECT_EQ(VxLegalDocs::decodeCount(), 1);
  // The same address means the later call returned the cached document, not a fresh parse.
  EXPECT_EQ(&VxLegalDocs::privacyPolicy(), &privacy);
  EXPECT_EQ(VxLegalDocs::decodeCount(), 1);
  // VX_MAKER_WEB_HOST has to be a string literal, since it is joined to its neighbours at compile
  // time. The closing slash rules out a longer host name that merely begins the same way.
  EXPECT_TRUE(privacy.canonicalUrl.startsWith(QString::fromLatin1("https://" VX_MAKER_WEB_HOST "/")));
  EXPECT_TRUE(terms.canonicalUrl.startsWith(QString::fromLatin1("https://" VX_MAKER_WEB_HOST "/")));
  EXPECT_GE(privacy.sections.size(), 5u);
  // One section body with a line break is enough to show that breaks survive the decoding.
  bool broken = false;
  for (const auto& s : privacy.sections) broken |= s.body.contains(QLatin1Char('\n'));
  EXPECT_TRUE(broken);
  // What the policy must tell the user.
  QString all = privacy.summary;
  for (const auto& s : privacy.sections) all += s.heading + s.body;
  for (const char* must : {"local network", "fingerprint", "mDNS", "USB", "trust", "preferences", "update",
                           "analytics", "account"})
    EXPECT_TRUE(all.contains(QLatin1String(must), Qt::CaseInsensitive)) << must;
  // The policy's summary, headings and bodies must hold no '@', hence no mail address; the terms
  // are not searched.
  EXPECT_FALSE(all.contains(QLatin1Char('@')));
}

TEST(Legal, ParseRejectsMissingOrWrongMembers) {
  auto parse = [](const char* json) {
    // Text that is not valid JSON becomes an empty object here, which the parser refuses for lack
    // of "sections".
    return parseLegalDocument(QJsonDocument::fromJson(QByteArray(json)).object());
  };
  // In a raw string `\n` stays two characters, so it is the JSON decoder that turns it into the
  // line break expected below.
  const char* good =
      R"({"title":"t","effectiveDate":"d","version":"v","canonicalUrl":"u","summary":"s",)"
      R"("sections":[{"heading":"h","body":"a\nb"}]})";
  auto doc = parse(good);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->sections[0].body, QStringLiteral("a\nb"));
  // Each entry breaks one rule: no title, a numeric title, "sections" as an object, a section
  // without a body, a numeric version. An empty "sections" array is accepted, so it is not what
  // fails the others.
  const char* bad[] = {
      R"({"effectiveDate":"d","version":"v","canonicalUrl":"u","summary":"s","sections":[]})",
      R"({"title":1,"effectiveDate":"d","version":"v","canonicalUrl":"u","summary":"s","sections":[]})",
      R"({"title":"t","effectiveDate":"d","version":"v","canonicalUrl":"u","summary":"s","sections":{}})",
      R"({"title":"t","effectiveDate":"d","version":"v","canonicalUrl":"u","summary":"s","sections":[{"heading":"h"}]})",
      R"({"title":"t","effectiveDate":"d","version":2,"canonicalUrl":"u","summary":"s","sections":[]})",
  };
  for (const char* json : bad) EXPECT_FALSE(parse(json)) << json;
}

TEST(Legal, EnglishNoticeOnlyForKnownNonEnglish) {
  const VxLegalDocument& doc = VxLegalDocs::privacyPolicy();
  // Returns an empty text when the label is absent. The text is taken out before the view, and the
  // label with it, is destroyed.
  auto notice = [&](std::optional<VxLocalizations> l10n) {
    VxLegalDocumentView view(doc, l10n);
    auto* label = view.findChild<QLabel*>(QStringLiteral("englishNotice"));
    return label ? label->text() : QString();
  };
  EXPECT_EQ(notice(VxLocalizations(QLocale(QLocale::English))), QString());
  EXPECT_EQ(notice(std::nullopt), QString());
  EXPECT_EQ(notice(VxLocalizations(QLocale(QLocale::German))),
            VxLocalizations(QLocale(QLocale::German)).legalEnglishNotice() + QLatin1Char(' ') + doc.canonicalUrl);
  // Without a notice the first entries are fixed: date and version, the address, then the summary.
  VxLegalDocumentView view(doc, std::nullopt);
  const QStringList texts = view.texts();
  ASSERT_GE(texts.size(), 3);
  EXPECT_EQ(texts[0], QStringLiteral("Effective ") + doc.effectiveDate + QStringLiteral(" · Version ") + doc.version);
  EXPECT_EQ(texts[1], doc.canonicalUrl);
}

TEST(Widgets, LensBarReportsEveryChoice) {
  LensSelectorBar bar;
  QStringList chosen;
  bar.onSelected = [&](const QString& lens) { chosen << lens; };
  // The selected lens is not among those offered, so no chip may be checked.
  bar.set({QStringLiteral("Wide 1x"), QStringLiteral("Front")}, QStringLiteral("Telephoto"));
  ASSERT_EQ(bar.chips().size(), 2u);
  EXPECT_FALSE(bar.chips()[0]->isChecked());
  EXPECT_FALSE(bar.chips()[1]->isChecked());
  bar.chips()[1]->click();
  bar.set({QStringLiteral("Wide 1x"), QStringLiteral("Front")}, QStringLiteral("Wide 1x"));
  EXPECT_TRUE(bar.chips()[0]->isChecked());
  // Clicking the chip that is already selected must still report the choice and must not uncheck
  // it, as a plain checkable button would.
  bar.chips()[0]->click();
  EXPECT_TRUE(bar.chips()[0]->isChecked());  // shows the state it was given
  EXPECT_EQ(chosen, (QStringList{QStringLiteral("Front"), QStringLiteral("Wide 1x")}));
}

// A lens with '&' shows it, is chosen by its text and makes no shortcut.
TEST(Widgets, LensBarShowsAmpersandsAsThemselves) {
  LensSelectorBar bar;
  QStringList chosen;
  bar.onSelected = [&](const QString& lens) { chosen << lens; };
  const QStringList lenses = {QStringLiteral("Tele & Macro"), QStringLiteral("Wide 1x")};
  bar.set(lenses, QStringLiteral("Tele & Macro"));
  // Repeating the call with the same values must neither add chips nor escape the '&' a second
  // time.
  bar.set(lenses, QStringLiteral("Tele & Macro"));
  ASSERT_EQ(bar.chips().size(), 2u);
  QPushButton* tele = bar.chips()[0];
  EXPECT_TRUE(tele->isChecked());
  // A single '&' in a button's text would make the next character a shortcut; the doubled form is
  // drawn as one '&' and yields none.
  EXPECT_TRUE(QKeySequence::mnemonic(tele->text()).isEmpty()) << tele->text().toStdString();
  EXPECT_EQ(tele->text(), mnemonicSafe(QStringLiteral("Tele & Macro")));
  tele->click();
  // The callback gets the lens name as it was passed to set(), not the escaped button text.
  EXPECT_EQ(chosen, QStringList{QStringLiteral("Tele & Macro")});
  // Every '&' is doubled wherever it stands, so a pair becomes four and one at the end becomes
  // two.
  EXPECT_EQ(mnemonicSafe(QStringLiteral("B&W && more&")), QStringLiteral("B&&W &&&& more&&"));
}

TEST(Widgets, PillToneAndTelemetryText) {
  LiveStatusPill pill;
  pill.set(QStringLiteral("Ready"), false);
  EXPECT_EQ(pill.toneColor(), VxColors::warning());
  pill.set(QStringLiteral("Live"), true);
  EXPECT_EQ(pill.toneColor(), VxColors::success());
  EXPECT_EQ(pill.label(), QStringLiteral("Live"));
  TelemetryChip chip(QStringLiteral("~"));
  // An empty value leaves the label, the colon and the space in place.
  chip.set(QStringLiteral("Latency"), QString());
  EXPECT_EQ(chip.text(), QStringLiteral("Latency: "));
  // Markup from a phone stays text.
  chip.set(QStringLiteral("Connection"), QStringLiteral("<b>x</b>"));
  for (QLabel* l : chip.findChildren<QLabel*>()) EXPECT_EQ(l->textFormat(), Qt::PlainText);
}

TEST(Widgets, PrivacyOverlayResumes) {
  PrivacyShutterOverlay overlay;
  int resumed = 0;
  overlay.onResume = [&] { ++resumed; };
  // click() runs the handler before it returns, so the count can be checked at once without an
  // event loop.
  overlay.resumeButton()->click();
  EXPECT_EQ(resumed, 1);
}

// The colours are spelled out instead of taken from VxColors, so a change there shows up here. An
// accent of 0x38, 0xBD, 0xF8 reads 56, 189, 248, and 0.20 of 255 is 51.
TEST(Theme, PaletteRoles) {
  const VxThemeData theme = VxTheme::dark();
  EXPECT_EQ(theme.palette.color(QPalette::Window), QColor(0x0B, 0x0E, 0x14));
  EXPECT_EQ(theme.palette.color(QPalette::Highlight), QColor(0x38, 0xBD, 0xF8));
  EXPECT_EQ(rgba(VxColors::accent(), 0.20), QStringLiteral("rgba(56, 189, 248, 51)"));
}

}  // namespace
}  // namespace app::ui

// The platform is set before QApplication is constructed, because the constructor picks the
// platform plugin; offscreen lets the widgets work without a display. `runtime_dir` is declared
// before `app` and so outlives it.
int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  vx_test::PrivateRuntimeDir runtime_dir;
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
