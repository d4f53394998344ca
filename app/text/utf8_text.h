// UTF-8 texts from the core and the plug-in as QString, every character
// kept.
#pragma once

#include <QString>
#include <QStringDecoder>
#include <string_view>

namespace app::text {

// QString::fromUtf8 drops a leading U+FEFF as a byte-order mark; a phone's
// name or an error text that begins with one keeps it here. Ill-formed
// bytes read as U+FFFD, as with fromUtf8.
inline QString fromUtf8(std::string_view bytes) {
  QStringDecoder decode(QStringConverter::Utf8,
                        QStringConverter::Flag::Stateless | QStringConverter::Flag::ConvertInitialBom);
  return decode(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
}

}  // namespace app::text
