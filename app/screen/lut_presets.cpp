/*
 * Builds the four .cube texts once, on the first call of lutPresets, and hands out a reference to
 * the same array from then on.
 */
#include "app/screen/lut_presets.h"

#include <QStringList>

namespace app::screen {

namespace {

// Each row becomes one line ended by a bare line feed. The rows are stored as written, so their
// order is the entry order the cube parser sees.
LutPreset make(const char* title, const std::array<const char*, 8>& rows) {
  QString text = QStringLiteral("TITLE \"%1\"\nLUT_3D_SIZE 2\n").arg(QLatin1String(title));
  for (const char* row : rows) text += QLatin1String(row) + QLatin1Char('\n');
  return {QLatin1String(title), text};
}

}  // namespace

// With red fastest, row i has red in bit 0, green in bit 1 and blue in bit 2: row 3 is red plus
// green, yellow.
const std::array<LutPreset, 4>& lutPresets() {
  // Corners in .cube order (red fastest): black, red, green, yellow, blue,
  // magenta, cyan, white.
  static const std::array<LutPreset, 4> presets = {
      make("Neutral", {"0.0 0.0 0.0", "1.0 0.0 0.0", "0.0 1.0 0.0", "1.0 1.0 0.0", "0.0 0.0 1.0", "1.0 0.0 1.0",
                       "0.0 1.0 1.0", "1.0 1.0 1.0"}),
      make("Warm Cinema", {"0.02 0.01 0.00", "1.00 0.90 0.78", "0.02 0.95 0.04", "1.00 0.96 0.80", "0.00 0.02 0.88",
                           "0.98 0.88 0.92", "0.04 0.94 0.88", "1.00 0.98 0.94"}),
      make("Cool Studio", {"0.00 0.02 0.05", "0.94 0.96 1.00", "0.02 0.98 0.96", "0.95 0.99 1.00", "0.00 0.05 1.00",
                           "0.92 0.95 1.00", "0.05 0.98 1.00", "0.98 0.99 1.00"}),
      make("Studio Noir B&W", {"0.00 0.00 0.00", "0.30 0.30 0.30", "0.59 0.59 0.59", "0.89 0.89 0.89",
                               "0.11 0.11 0.11", "0.41 0.41 0.41", "0.70 0.70 0.70", "1.00 1.00 1.00"}),
  };
  return presets;
}

}  // namespace app::screen
