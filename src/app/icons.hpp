// The three tray icons, 64x64 ICO files built into the executable (drawn by
// tools/icons/draw_icons.py).
#pragma once

#include <span>

namespace velora::app {

struct TrayIcons {
  std::span<const unsigned char> noReader;   // the reader crossed out in a dotted red circle
  std::span<const unsigned char> noCard;     // the reader alone
  std::span<const unsigned char> cardReady;  // the reader with a blue card in its slot
};

TrayIcons loadIcons();

}  // namespace velora::app
