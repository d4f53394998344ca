/*
 * Turns text into a one-pixel-a-module image when the payload changes and enlarges that image at
 * paint time, so resizing the view needs no new encoding.
 */
#include "app/screen/qr_code.h"

#include <qrencode.h>

#include <QPainter>
#include <QPainterPath>
#include <memory>

namespace app::screen {

QImage qrImage(const QString& payload, int scale) {
  // Kept in a named variable because the encoder reads through constData.
  const QByteArray utf8 = payload.toUtf8();
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeString(utf8.constData(), 0, QR_ECLEVEL_M, QR_MODE_8, 1), &QRcode_free);
  if (!code) return {};
  const int margin = 4, n = code->width, side = (n + 2 * margin) * scale;
  QImage image(side, side, QImage::Format_RGB32);
  image.fill(Qt::white);
  QPainter p(&image);
  // The lowest bit of a module's byte says dark; the other bits carry its role in the symbol and
  // are masked off.
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x)
      if (code->data[y * n + x] & 1)
        p.fillRect((x + margin) * scale, (y + margin) * scale, scale, scale, QColor(0x0B, 0x0E, 0x14));
  return image;
}

QrCodeView::QrCodeView(QWidget* parent) : QWidget(parent) { setMinimumSize(172, 172); }

void QrCodeView::setPayload(const QString& payload) {
  if (payload == payload_) return;
  payload_ = payload;
  image_ = qrImage(payload, 1);
  update();
}

void QrCodeView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const int side = std::min(width(), height());
  const QRect panel((width() - side) / 2, (height() - side) / 2, side, side);
  QPainterPath rounded;
  rounded.addRoundedRect(panel, 12, 12);
  p.fillPath(rounded, Qt::white);
  if (image_.isNull()) return;
  // Whole pixels a module keep the edges sharp for a camera.
  const int scale = std::max(1, side / image_.width());
  // For a side of 196 and a 33-pixel image the scale is 5, so 165 pixels are drawn, inset 15 from
  // the panel's left and top.
  const int drawn = image_.width() * scale;
  p.drawImage(QRect(panel.x() + (side - drawn) / 2, panel.y() + (side - drawn) / 2, drawn, drawn), image_);
}

}  // namespace app::screen
