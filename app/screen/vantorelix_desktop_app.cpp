#include "app/screen/vantorelix_desktop_app.h"

#include <QApplication>
#include <QVBoxLayout>

#include "app/ui/l10n.h"
#include "app/ui/theme.h"

namespace app::screen {

VantorelixDesktopApp::VantorelixDesktopApp(controller::DesktopStudioController* controller,
                                           platform::embedding::QtTextureRegistrar* textures, QWidget* parent,
                                           const QLocale& systemLocale)
    : QWidget(parent), controller_(controller), system_(ui::resolvedLocale(systemLocale)) {
  setWindowTitle(QStringLiteral("Vantorelix Studio"));
  if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) ui::VxTheme::install(*app);
  setAutoFillBackground(true);
  // Connected before the screen's own slot, so the screen re-texts in the
  // new language in the same pass.
  QObject::connect(controller_, &controller::DesktopStudioController::stateChanged, this,
                   [this] { applyLocale(controller_->state().localeCode); });
  applyLocale(controller_->state().localeCode);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  screen_ = new DesktopStudioScreen(controller_, textures, this);
  layout->addWidget(screen_);
  resize(1280, 720);
}

void VantorelixDesktopApp::applyLocale(const std::optional<QString>& code) {
  if (applied_ && *applied_ == code) return;
  applied_ = code;
  // Language only; without a choice, the system's as resolved. Every view
  // below (texts, the legal notice) reads this one.
  setLocale(code ? ui::resolvedLocale(QLocale(*code)) : system_);
}

}  // namespace app::screen
