// A fake PC/SC service for the APDU layer's tests: the SCard* functions are
// replaced at link time (fake_scard_posix.cpp / fake_scard_windows.cpp) by
// ones that answer from this scripted state, with one card that answers like
// a Belgian eID card, in the forms of the applet manuals only (SELECT by
// path, READ BINARY with 6Cxx and 6B00, GET CARD DATA P2 00 and, on 1.8,
// 01, INTERNAL AUTHENTICATE 00 88 02 81 32 94 30 .. with 61xx, VERIFY).
//
//   auto& f = fakescard::fake();
//   f.reset();                                 // one reader, a card with no files
//   f.card->files[{0xDF01, 0x4031}] = bytes;
//   f.card->maxBlock = 128;                   // 6Cxx for a longer Le
//   f.failCall(3, 0x80100013);                // the 3rd SCard call fails
//
// SCardGetStatusChange waits as PC/SC's does (for a state other than the one
// the caller knows, the timeout or SCardCancel, with the PnP notification
// reader counting the readers and each reader's upper 16 bits counting its
// card events); a test changes what it waits for from another thread with
// insert(), remove(), addReader(), removeReader() and setService().
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <vector>

namespace fakescard {

using Bytes = std::vector<unsigned char>;
using Path = std::vector<std::uint16_t>;  // below 3F00

inline const Bytes kBelgianATR{0x3B, 0x98, 0x13, 0x40, 0x0A, 0xA5, 0x03, 0x01, 0x01, 0x01, 0xAD, 0x13, 0x11};
inline const Bytes kApplet18ATR{0x3B, 0x7F, 0x96, 0x00, 0x00, 0x80, 0x31, 0x80, 0x65, 0xB0,
                                0x85, 0x04, 0x01, 0x20, 0x12, 0x0F, 0xFF, 0x82, 0x90, 0x00};

struct Card {
  Bytes atr = kBelgianATR;
  std::map<Path, Bytes> files;
  std::size_t maxBlock = 256;     // READ BINARY gives at most this much
  Bytes cardData;                 // GET CARD DATA P2 00 (28 bytes; applet byte 21); empty: 6D00
  Bytes challengeAnswer;          // INTERNAL AUTHENTICATE with the basic key; empty: 6A88
  std::size_t responseChunk = 256;  // GET RESPONSE gives at most this much
  std::string pin = "1234";
  int tries = 3;

  // Card state
  std::optional<Path> current;
  Bytes pending;
};

struct Fake {
  void reset();

  // Under the lock, with the waits woken: a card put into reader 0 (one
  // already there is taken out first), the card taken out, a reader plugged
  // in or out, the service stopped (every context made before dies with
  // it) or started again.
  void insert(Card c);
  void remove();
  void addReader(const std::string& name);
  void removeReader(const std::string& name);
  void setService(bool running);
  // Whether a SCardGetStatusChange waits now (within `timeout` ms).
  bool waitForWaiter(unsigned timeoutMs);

  // The card's answer to one APDU.
  Bytes respond(const Bytes& apdu);

  // A fault: the n-th SCard call from now (1 = the next) answers `code`.
  void failCall(unsigned n, std::uint32_t code) {
    failAt = calls + n;
    failCode = code;
  }
  // Called at the top of every fake SCard function: the injected fault, if due.
  std::optional<std::uint32_t> fault();

  std::mutex mu;  // held by every fake SCard function
  std::vector<std::string> readers{"Fake Reader 0"};
  std::optional<Card> card;  // in readers[0]
  unsigned sharingViolations = 0;  // so many connects answer SCARD_E_SHARING_VIOLATION
  bool heldForGood = false;        // every connect does
  unsigned removeAtTransmit = 0;   // the card leaves at this transmit (counted from 1), 0 never
  // A slow card: from this transmit on (counted from 1; 0 never), each
  // answer comes only once std::chrono::steady_clock has passed `slowUntil`.
  unsigned slowFromTransmit = 0;
  std::chrono::steady_clock::time_point slowUntil;
  std::vector<Bytes> apdus;        // every APDU the card received
  unsigned calls = 0;
  unsigned failAt = 0;
  std::uint32_t failCode = 0;
  unsigned transmits = 0;
  int contexts = 0, connections = 0, transactions = 0;  // open now
  std::uintptr_t nextHandle = 1;
  std::map<std::uintptr_t, bool> handles;  // connection -> card still the one connected to

  // The waits of SCardGetStatusChange.
  std::condition_variable changed;  // with mu
  std::map<std::string, unsigned> cardEvents;  // a reader's cards put in and taken out
  bool service = true;
  unsigned serviceGeneration = 0;                // a context outlives no stop of the service
  std::map<std::uintptr_t, unsigned> liveContexts;  // context -> the generation it was made in
  std::set<std::uintptr_t> waitingContexts, cancelled;
  unsigned waiters = 0;
};

Fake& fake();

// Entry points the platform files call under the lock; each returns an SCARD code.
std::uint32_t establish(std::uintptr_t& ctx);
std::uint32_t release(std::uintptr_t ctx);
std::uint32_t listReaders(std::vector<std::string>& names);
struct State {
  bool present;
  Bytes atr;
};
std::uint32_t readerState(const std::string& reader, State& out);
// SCardCancel.
std::uint32_t cancel(std::uintptr_t ctx);
// SCardGetStatusChange, with mu held by `lock` (let go while it waits).
struct Watched {
  std::string reader;
  std::uint32_t current = 0;
  std::uint32_t event = 0;
  Bytes atr;
};
std::uint32_t statusChange(std::unique_lock<std::mutex>& lock, std::uintptr_t ctx, std::uint32_t timeoutMs,
                           std::vector<Watched>& states);
std::uint32_t connect(const std::string& reader, std::uintptr_t& card, unsigned long& protocol);
std::uint32_t disconnect(std::uintptr_t card);
std::uint32_t begin(std::uintptr_t card);
std::uint32_t end(std::uintptr_t card);
std::uint32_t transmit(std::uintptr_t card, const Bytes& apdu, Bytes& response);

}  // namespace fakescard
