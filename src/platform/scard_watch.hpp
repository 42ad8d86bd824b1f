// Waiting for the readers to change, for the PC/SC watcher of the card
// source: SCardGetStatusChange over the readers and the PnP notification
// reader (whose state changes when a reader comes or goes), and SCardCancel
// to end that wait from another thread. The same on pcsc-lite and winscard.
//
//   std::vector<scard::WatchedReader> rs = {{"Reader 0"}, {scard::kPnPNotification}};
//   rs[1].known = readerCount << 16;           // the PnP reader counts the readers
//   scard::waitForChange(ctx, rs, scard::kInfinite);   // returns when one differs from `known`
//   // elsewhere: scard::cancel(ctx);            // the wait answers kCancelled
//
// An addition beside scard.hpp, which the card source's reads use.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/scard.hpp"

namespace velora::platform::scard {

inline constexpr Code kCancelled = 0x80100002;
inline constexpr Code kUnknownReader = 0x80100009;

// The pseudo reader of PC/SC: its state changes when the number of readers does.
inline constexpr char kPnPNotification[] = "\\\\?PnP?\\Notification";

inline constexpr std::uint32_t kInfinite = 0xFFFFFFFF;

// SCARD_STATE_*, the same numbers on both systems. The upper 16 bits of a
// reader's state count the cards put in and taken out; those of the PnP
// reader, the readers.
inline constexpr std::uint32_t kStateChanged = 0x0002;
inline constexpr std::uint32_t kStateUnknown = 0x0004;
inline constexpr std::uint32_t kStateUnavailable = 0x0008;
inline constexpr std::uint32_t kStatePresent = 0x0020;

struct WatchedReader {
  std::string name;          // a reader's, or kPnPNotification
  std::uint32_t known = 0;   // the state the caller knows (0: none yet)
  std::uint32_t found = 0;   // the state the wait found
  std::vector<unsigned char> atr;  // the card's, when `found` has kStatePresent
};

// SCardGetStatusChange: returns kSuccess once a reader's state differs from
// what it `known`s (every `found` filled in), kTimeout after `timeoutMs`,
// kCancelled after cancel(), or the failure (the service gone, say).
Code waitForChange(Context c, std::vector<WatchedReader>& readers, std::uint32_t timeoutMs);

// SCardCancel: ends a waitForChange on the context, from any thread.
Code cancel(Context c);

}  // namespace velora::platform::scard
