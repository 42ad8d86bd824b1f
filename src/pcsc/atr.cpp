#include "pcsc/atr.hpp"

#include <algorithm>
#include <array>

namespace velora::pcsc {

namespace {

// The ATRs of the card content document's personalisation history (content
// v5.4, 2.3): 3B 98 94 40 0A A5 03 01 01 01 AD 13 10 (2004), 3B 98 13 40 0A
// A5 03 01 01 01 AD 13 11 (end of 2004) and the pilot cards' 3B 98 94 40 FF
// ... 10, as OpenSC's belpic driver also lists them. They differ in the
// interface bytes and the last historical byte only.
bool isApplet17ATR(std::span<const unsigned char> atr) {
  return atr.size() == 13 && atr[0] == 0x3B && atr[1] == 0x98 && atr[3] == 0x40 && atr[5] == 0xA5 &&
         (atr[6] & 0xF0) == 0x00 && atr[7] == 0x01 && atr[8] == 0x01 && atr[9] == 0x01 && atr[10] == 0xAD &&
         atr[11] == 0x13;
}

// The applet 1.8 card's ATR (content v5.4, 2.3, personalisation version 04).
// Taken whole: its first eleven bytes are those of other Gemalto cards
// (IDPrime and SafeNet tokens), which only the later bytes tell apart.
constexpr std::array<unsigned char, 20> kApplet18ATR{0x3B, 0x7F, 0x96, 0x00, 0x00, 0x80, 0x31, 0x80, 0x65, 0xB0,
                                                     0x85, 0x04, 0x01, 0x20, 0x12, 0x0F, 0xFF, 0x82, 0x90, 0x00};

}  // namespace

AtrGeneration atrGeneration(std::span<const unsigned char> atr) {
  if (isApplet17ATR(atr)) return AtrGeneration::Applet17;
  if (std::equal(atr.begin(), atr.end(), kApplet18ATR.begin(), kApplet18ATR.end())) return AtrGeneration::Applet18;
  return AtrGeneration::None;
}

}  // namespace velora::pcsc
