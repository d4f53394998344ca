// The four dialogs over the studio window. Each is a QDialog laid over the
// window on a scrim (so a click outside can close it) and opened with
// open(): no nested event loop, so timers keep ticking behind a prompt and
// stacked prompts close in any order. Answers come back through `finished`.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QPointer>
#include <QVBoxLayout>
#include <functional>

#include "app/controller/desktop_studio_controller.h"
#include "app/ui/l10n.h"
#include "app/ui/legal_docs.h"

namespace app::screen {

// Covers `host` and holds one dialog centred on it; a press outside the
// dialog rejects it when `dismissible`. Goes away with its dialog.
class DialogScrim : public QWidget {
  Q_OBJECT

 public:
  DialogScrim(QWidget* host, QDialog* dialog, bool dismissible);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void place();
  QDialog* dialog_;
  bool dismissible_;
};

// Shows `dialog` over `host` and opens it.
void openOver(QWidget* host, QDialog* dialog, bool dismissible);

class IncomingConnectionPrompt : public QDialog {
  Q_OBJECT

 public:
  IncomingConnectionPrompt(const controller::DesktopPendingRequest& request, const ui::VxLocalizations& l10n,
                           QWidget* parent = nullptr);
  // "deny", "allow_once" or "always_trust"; "deny" unless a button chose.
  QString answer() const { return answer_; }
  void choose(const QString& answer);

 private:
  QString answer_ = QStringLiteral("deny");
};

class SettingsDialog : public QDialog {
  Q_OBJECT

 public:
  SettingsDialog(controller::DesktopStudioController* controller, QWidget* parent = nullptr);
  // Follows the state while open.
  void apply(const controller::DesktopStudioState& state, const ui::VxLocalizations& l10n);
  std::function<void(const ui::VxLegalDocument&, const QString& title)> onOpenLegal;
  // The admin button; without it the controller's set-up runs directly.
  std::function<void()> onRegisterDriver;

 private:
  controller::DesktopStudioController* controller_;
  QLabel* title_;
  QLabel* general_;
  QLabel* languageLabel_;
  QComboBox* language_;
  QCheckBox* autoAccept_;
  QLabel* autoAcceptSubtitle_;
  QCheckBox* autoUpdate_;
  QLabel* autoUpdateSubtitle_;
  QPushButton* checkNow_;
  QLabel* trustedTitle_;
  QLabel* trustedEmpty_;
  QVBoxLayout* trustedList_;
  std::vector<controller::DesktopTrustedDevice> trustedShown_;
  QString trustedForget_;
  QLabel* about_;
  QPushButton* privacy_;
  QPushButton* terms_;
  QLabel* summary_;
  QLabel* info_;
  QPushButton* admin_;
  QPushButton* close_;
  ui::VxLocalizations l10n_;
};

class LegalDialog : public QDialog {
  Q_OBJECT

 public:
  LegalDialog(const ui::VxLegalDocument& document, const QString& title, std::optional<ui::VxLocalizations> notice,
              const ui::VxLocalizations& l10n, QWidget* parent = nullptr);
};

class UpdateDialog : public QDialog {
  Q_OBJECT

 public:
  UpdateDialog(const controller::DesktopUpdateInfo& offer, controller::DesktopStudioController* controller,
               const ui::VxLocalizations& l10n, QWidget* parent = nullptr);
  // The texts shown, for checks.
  QStringList texts() const;
};

}  // namespace app::screen
