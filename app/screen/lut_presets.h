// The four built-in looks of the effects tab, each a complete 2x2x2 .cube
// text handed to the core's cube parser as it stands.
#pragma once

#include <QString>
#include <array>

namespace app::screen {

struct LutPreset {
  QString title;
  QString cubeText;
};

const std::array<LutPreset, 4>& lutPresets();

}  // namespace app::screen
