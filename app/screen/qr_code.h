// The pairing QR code, encoded with libqrencode and drawn dark on a white
// rounded panel with a quiet zone around it.
#pragma once

#include <QImage>
#include <QWidget>

namespace app::screen {

// The code's modules as an image, `scale` pixels a module, with a
// four-module white margin; a null image when the text cannot be encoded.
QImage qrImage(const QString& payload, int scale);

class QrCodeView : public QWidget {
  Q_OBJECT

 public:
  explicit QrCodeView(QWidget* parent = nullptr);
  void setPayload(const QString& payload);
  QString payload() const { return payload_; }
  QSize sizeHint() const override { return {196, 196}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString payload_;
  QImage image_;
};

}  // namespace app::screen
