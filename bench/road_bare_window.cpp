// The peer of the studio's start-up: a bare Qt window of the same size that
// writes one byte to its standard output when it has painted its first
// frame.
#include <unistd.h>

#include <QApplication>
#include <QPainter>
#include <QWidget>

namespace {

class Bare : public QWidget {
 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter(this).fillRect(rect(), Qt::darkGray);
    if (!told_) {
      told_ = true;
      (void)::write(STDOUT_FILENO, "p", 1);
    }
  }

 private:
  bool told_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  Bare w;
  w.setWindowTitle(QStringLiteral("road bare window"));
  w.move(10, 10);
  w.resize(1280, 720);
  w.show();
  return app.exec();
}
