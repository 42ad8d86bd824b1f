// Which answers to reset are a Belgian eID card's, with no APDU: what a
// reader's state (a status, a card-event watcher) can tell on its own.
//
//   if (pcsc::isBelgianATR(state.atr)) ...    // either generation
//   pcsc::atrGeneration(state.atr)            // Applet17 for 3B 98 ..., Applet18 for 3B 7F 96 ...
#pragma once

#include <span>

namespace velora::pcsc {

enum class AtrGeneration {
  None,      // not a Belgian eID card's ATR
  Applet17,  // the 13-byte ATRs of the cards up to applet 1.7
  Applet18,  // the 20-byte ATR of the applet 1.8 cards (issued since 2020)
};

AtrGeneration atrGeneration(std::span<const unsigned char> atr);

inline bool isBelgianATR(std::span<const unsigned char> atr) { return atrGeneration(atr) != AtrGeneration::None; }

}  // namespace velora::pcsc
