#pragma once
// Colours as the program stores them: 0x00BBGGRR, red in the lowest byte.
#include <QColor>
#include <cstdint>

namespace tavlo {

using TColor = uint32_t;

inline QColor ToQColor(TColor c) { return QColor(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF); }
inline QRgb ToQRgb(TColor c) { return qRgb(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF); }

}  // namespace tavlo
