/*
 * Decodes and encodes a line as a whole, so a single bad byte changes how all of it is read.
 */
#include "platform/ShownText.h"

#include <QStringDecoder>

namespace tavlo {

bool IsUtf8(std::string_view bytes) {
  for (unsigned char c : bytes)
    if (c >= 0x80) {
      QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
      // decode() is lazy: building the QString runs it, and only then can hasError() report
      // anything.
      const QString decoded = decoder.decode(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
      (void)decoded;
      return !decoder.hasError();
    }
  return true;
}

QString ShownText(std::string_view bytes) {
  const qsizetype n = static_cast<qsizetype>(bytes.size());
  // A lone 0xB0 is invalid UTF-8, so it shows as the Latin-1 degree sign.
  return IsUtf8(bytes) ? QString::fromUtf8(bytes.data(), n) : QString::fromLatin1(bytes.data(), n);
}

std::string TypedText(const QString& text) {
  for (QChar c : text)
    if (c.unicode() >= 0x80) return text.toUtf8().toStdString();
  return text.toLatin1().toStdString();
}

}  // namespace tavlo
