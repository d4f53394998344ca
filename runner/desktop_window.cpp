#include "runner/desktop_window.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QIcon>
#include <QPainter>
#include <QPixmap>
#include <QVBoxLayout>

#include "app/ui/theme.h"

extern "C" void VxTexturePluginCApiRegisterWithRegistrar(
    VxPluginRegistrarRef registrar);

namespace runner {

namespace {

// The window's icon: the accent colour's rounded square with a lens.
QIcon studio_icon() {
  QIcon icon;
  for (int side : {16, 32, 64, 128}) {
    QPixmap p(side, side);
    p.fill(Qt::transparent);
    QPainter g(&p);
    g.setRenderHint(QPainter::Antialiasing);
    g.setPen(Qt::NoPen);
    g.setBrush(app::ui::VxColors::accent());
    g.drawRoundedRect(QRectF(0, 0, side, side), side / 5.0, side / 5.0);
    g.setBrush(Qt::white);
    g.drawEllipse(QRectF(side * 0.28, side * 0.28, side * 0.44, side * 0.44));
    g.setBrush(app::ui::VxColors::accent());
    g.drawEllipse(QRectF(side * 0.4, side * 0.4, side * 0.2, side * 0.2));
    icon.addPixmap(p);
  }
  return icon;
}

}  // namespace

DesktopWindow::DesktopWindow(platform::embedding::QtProject project)
    : project_(std::move(project)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  // The view fills the window's area, whatever the app's minimum: the
  // window keeps the size it was made with.
  layout->setSizeConstraint(QLayout::SetNoConstraint);
}

DesktopWindow::~DesktopWindow() { destroyHostWindow(); }

bool DesktopWindow::createHostWindow(const QString& title, QPoint origin,
                                     QSize size) {
  destroyHostWindow();
  setWindowTitle(title);
  setWindowIcon(studio_icon());
  // Logical pixels: Qt scales them by the screen's pixel ratio.
  move(origin);
  resize(size);

  controller_ = std::make_unique<platform::embedding::QtViewController>(
      size.width(), size.height(), project_);
  if (controller_->engine() == nullptr || controller_->view() == nullptr) {
    controller_.reset();
    return false;
  }
  VxTexturePluginCApiRegisterWithRegistrar(
      controller_->GetRegistrarForPlugin(kTexturePluginName));
  layout()->addWidget(controller_->view());
  controller_->view()->setFocus();
  controller_->SetNextFrameCallback([this] { show(); });
  controller_->ForceRedraw();
  return true;
}

void DesktopWindow::destroyHostWindow() {
  if (!controller_) return;
  // Out of the layout first: the controller destroys its view itself.
  if (QWidget* view = controller_->view()) layout()->removeWidget(view);
  controller_.reset();
}

void DesktopWindow::bringToFront() {
  if (!isVisible()) return;
  // Back to the state it had before it was minimised: maximised stays so.
  if (isMinimized())
    setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
  raise();
  activateWindow();
}

void DesktopWindow::closeEvent(QCloseEvent* event) {
  event->accept();
  destroyHostWindow();
  if (quit_when_closed_) QCoreApplication::quit();
}

}  // namespace runner
