/*
 * Plays the PC/SC service and one scripted card in memory. The free functions stand behind the
 * SCard calls: those that can be made to fail ask fault() first, then check the service, handle or
 * card, and transmit() hands the APDU to respond(), which works on the card's own state. They
 * share the single Fake that fake() returns and take no lock themselves, so their caller must hold
 * mu. The test-side methods from reset() to waitForWaiter() lock mu on their own and must not be
 * called with it held. Changes made there notify `changed`, on which statusChange() sleeps before
 * it looks at everything afresh.
 */
#include "pcsc/fake_scard.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

namespace fakescard {

namespace {

constexpr std::uint32_t kOK = 0, kSharing = 0x8010000B, kNoSmartcard = 0x8010000C, kRemoved = 0x80100069,
                        kInvalidHandle = 0x80100003, kUnknownReader = 0x80100009, kNotTransacted = 0x80100016,
                        kCancelled = 0x80100002, kTimeout = 0x8010000A, kNoService = 0x8010001D;
constexpr std::uint32_t kStateChanged = 0x2, kStateUnknown = 0x4, kStateEmpty = 0x10, kStatePresent = 0x20;
constexpr char kPnP[] = "\\\\?PnP?\\Notification";

// The context's call fails when the service is gone, or was gone since it
// was made.
std::optional<std::uint32_t> deadContext(const Fake& f, std::uintptr_t ctx) {
  if (!f.service) return kNoService;
  auto it = f.liveContexts.find(ctx);
  if (it != f.liveContexts.end() && it->second != f.serviceGeneration) return kInvalidHandle;
  // A context that is not in the map also counts as alive here; only a recorded one from an older
  // generation is refused.
  return std::nullopt;
}

Bytes sw(unsigned v) { return {static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v & 0xFF)}; }

Bytes withSW(Bytes data, unsigned v) {
  auto s = sw(v);
  data.insert(data.end(), s.begin(), s.end());
  return data;
}

// Moves the next chunk out of pending and says in the status word what is left: with 300 bytes
// pending and a chunk of 256, the first call gives 256 bytes and 612C (44 left), the second 44
// bytes and 9000. With 256 or more left the low byte is 00.
Bytes take(Card& c) {
  const std::size_t n = std::min(c.pending.size(), c.responseChunk);
  Bytes out(c.pending.begin(), c.pending.begin() + static_cast<long>(n));
  c.pending.erase(c.pending.begin(), c.pending.begin() + static_cast<long>(n));
  if (c.pending.empty()) return withSW(out, 0x9000);
  return withSW(out, 0x6100 | (std::min<std::size_t>(c.pending.size(), 256) & 0xFF));
}

}  // namespace

Fake& fake() {
  static Fake f;
  return f;
}

void Fake::reset() {
  std::lock_guard lock(mu);
  cardEvents.clear();
  service = true;
  serviceGeneration = 0;
  liveContexts.clear();
  waitingContexts.clear();
  cancelled.clear();
  // Waiters woken here still need mu, so they look only after the whole reset is done. nextHandle
  // is left running, so handles from before the reset are not given out again.
  changed.notify_all();
  readers = {"Fake Reader 0"};
  card = Card{};
  sharingViolations = 0;
  heldForGood = false;
  removeAtTransmit = 0;
  slowFromTransmit = 0;
  apdus.clear();
  calls = failAt = failCode = transmits = 0;
  contexts = connections = transactions = 0;
  handles.clear();
}

void Fake::insert(Card c) {
  std::lock_guard lock(mu);
  // A replaced card counts as two events, out and in, so a watcher sees the upper 16 bits move by
  // two even though a card is present before and after.
  if (card) ++cardEvents[readers.front()];
  card = std::move(c);
  ++cardEvents[readers.front()];
  // Connections stay open but are tied to the old card: begin() and transmit() answer kRemoved on
  // them although a new card is in.
  for (auto& [h, same] : handles) same = false;
  changed.notify_all();
}

void Fake::remove() {
  std::lock_guard lock(mu);
  if (card) ++cardEvents[readers.front()];
  card.reset();
  for (auto& [h, same] : handles) same = false;
  changed.notify_all();
}

void Fake::addReader(const std::string& name) {
  std::lock_guard lock(mu);
  readers.push_back(name);
  changed.notify_all();
}

void Fake::removeReader(const std::string& name) {
  std::lock_guard lock(mu);
  // Neither the card nor its event count changes here, so a sole reader that is unplugged and
  // plugged in again still has the same card.
  std::erase(readers, name);
  changed.notify_all();
}

void Fake::setService(bool running) {
  std::lock_guard lock(mu);
  // Only a running service that stops starts a new generation; stopping it twice counts once. A
  // context from generation 0 thus stays dead after the restart, when the generation is 1.
  if (service && !running) ++serviceGeneration;
  service = running;
  changed.notify_all();
}

bool Fake::waitForWaiter(unsigned timeoutMs) {
  std::unique_lock lock(mu);
  // statusChange() raises waiters under mu and first lets go of mu when it sleeps, so a count
  // above zero seen here means that a wait is really blocked.
  return changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return waiters > 0; });
}

std::optional<std::uint32_t> Fake::fault() {
  ++calls;
  // Fires once, since calls then moves past failAt: failCall(3, code) after 5 calls sets failAt to
  // 8, and the ninth call works again.
  if (failAt != 0 && calls == failAt) return failCode;
  return std::nullopt;
}

Bytes Fake::respond(const Bytes& a) {
  Card& c = *card;
  if (a.size() < 4) return sw(0x6700);
  const unsigned char cla = a[0], ins = a[1], p1 = a[2], p2 = a[3];
  Bytes data;
  std::optional<std::size_t> le;
  // Five bytes are a header and Le, with 00 meaning 256. Longer APDUs have Lc, the data and
  // perhaps Le: 00 A4 08 0C 04 DF 01 40 31 has 9 bytes, which is 5 + 4, so there is no Le.
  if (a.size() == 5) {
    le = a[4] == 0 ? 256 : a[4];
  } else if (a.size() > 5) {
    const std::size_t lc = a[4];
    if (a.size() < 5 + lc) return sw(0x6700);
    data.assign(a.begin() + 5, a.begin() + 5 + static_cast<long>(lc));
    if (a.size() == 6 + lc) le = a.back() == 0 ? 256 : a.back();
  }
  // Any command other than GET RESPONSE drops what is left of an earlier answer.
  if (ins != 0xC0) c.pending.clear();
  if (cla == 0x00 && ins == 0xA4) {
    if (p1 != 0x08 || p2 != 0x0C) return sw(0x6A86);
    if (le || data.empty() || data.size() % 2) return sw(0x6A87);
    Path path;
    for (std::size_t i = 0; i < data.size(); i += 2) path.push_back(static_cast<std::uint16_t>(data[i] << 8 | data[i + 1]));
    // A failed SELECT returns before current is set, so the file selected earlier stays selected.
    if (!c.files.count(path)) return sw(0x6A82);
    c.current = path;
    return sw(0x9000);
  }
  if (cla == 0x00 && ins == 0xB0) {
    if (!c.current) return sw(0x6986);
    if (p1 & 0x80 || !data.empty()) return sw(0x6B00);
    const Bytes& f = c.files[*c.current];
    const std::size_t offset = static_cast<std::size_t>(p1 << 8 | p2);
    const std::size_t want = le.value_or(256);
    if (offset >= f.size()) return sw(0x6B00);
    const std::size_t can = std::min(f.size() - offset, c.maxBlock);
    // Answers with the length that would work instead of a short read: for a 300-byte file at
    // offset 256 with maxBlock 128, can is 44, and an Le of 256 gets 6C2C.
    if (want > can) return sw(0x6C00 | (can & 0xFF));
    return withSW(Bytes(f.begin() + static_cast<long>(offset), f.begin() + static_cast<long>(offset + want)), 0x9000);
  }
  if (cla == 0x80 && ins == 0xE4) {
    if (c.cardData.empty()) return sw(0x6D00);
    // P2 01 on applet 1.8 only: the 28 bytes, the PIN's tries, FF FF.
    Bytes answer = c.cardData;
    const bool v18 = answer.size() > 21 && answer[21] >= 0x18;
    if (p1 != 0x00 || (p2 != 0x00 && !(p2 == 0x01 && v18))) return sw(0x6B00);
    if (p2 == 0x01) answer.insert(answer.end(), {static_cast<unsigned char>(c.tries), 0xFF, 0xFF});
    // A missing Le also differs from the size, so it too gets the right length back: 6C1C for 28
    // bytes, 6C1F for the 31 of P2 01.
    if (le != answer.size()) return sw(0x6C00 | (answer.size() & 0xFF));
    return withSW(answer, 0x9000);
  }
  if (cla == 0x00 && ins == 0x88) {
    // Only the basic key with ECDSA SHA-384, its challenge as 94 30 <48
    // bytes>, no Le (case 4 under T=0).
    if (p1 != 0x02 || p2 != 0x81) return sw(0x6B00);
    if (le) return sw(0x6700);
    if (data.size() != 50 || data[0] != 0x94 || data[1] != 48) return sw(0x6A80);
    if (c.challengeAnswer.empty()) return sw(0x6A88);
    c.pending = c.challengeAnswer;
    return sw(0x6100 | (std::min<std::size_t>(c.pending.size(), 256) & 0xFF));
  }
  if (cla == 0x00 && ins == 0xC0) {
    if (c.pending.empty()) return sw(0x6985);
    const std::size_t chunk = std::min<std::size_t>(le.value_or(256), c.responseChunk);
    const std::size_t keep = c.responseChunk;
    // take() reads its limit from responseChunk, so a smaller Le is lent to it for this one call
    // and the card's own limit is put back after.
    c.responseChunk = chunk;
    Bytes out = take(c);
    c.responseChunk = keep;
    return out;
  }
  if (cla == 0x00 && ins == 0x20) {
    if (c.tries == 0) return sw(0x6983);
    if (data.size() != 8 || (data[0] >> 4) != 2) return sw(0x6A80);
    const std::size_t n = data[0] & 0x0F;
    std::string digits;
    // Unpacks the seven bytes after the length byte into 14 hex digits: 24 12 34 FF FF FF FF FF
    // gives n = 4 and 1234 followed by ten F. All digits past n must be F. A malformed block
    // returns before a try is used up.
    for (std::size_t i = 1; i < 8; ++i) {
      digits += "0123456789ABCDEF"[data[i] >> 4];
      digits += "0123456789ABCDEF"[data[i] & 0x0F];
    }
    if (n < 4 || n > 12 || digits.find_first_not_of('F', n) != std::string::npos) return sw(0x6A80);
    if (digits.substr(0, n) != c.pin) {
      --c.tries;
      // From 3 tries, wrong PINs answer 63C2, 63C1, then 6983; a right one before that restores
      // all 3.
      return c.tries == 0 ? sw(0x6983) : sw(0x63C0 | static_cast<unsigned>(c.tries));
    }
    c.tries = 3;
    return sw(0x9000);
  }
  return sw(0x6D00);
}

std::uint32_t establish(std::uintptr_t& ctx) {
  Fake& f = fake();
  if (auto e = f.fault()) return *e;
  if (!f.service) return kNoService;
  ctx = f.nextHandle++;
  // The generation noted here is what deadContext() later compares with the current one.
  f.liveContexts[ctx] = f.serviceGeneration;
  ++f.contexts;
  return kOK;
}

// Asks no fault(), so a release neither moves the count failCall() works from nor fails when the
// service is gone.
std::uint32_t release(std::uintptr_t ctx) {
  Fake& f = fake();
  f.liveContexts.erase(ctx);
  --f.contexts;
  return kOK;
}

std::uint32_t listReaders(std::vector<std::string>& names) {
  Fake& f = fake();
  if (auto e = f.fault()) return *e;
  if (!f.service) return kNoService;
  names = f.readers;
  return kOK;
}

std::uint32_t cancel(std::uintptr_t ctx) {
  Fake& f = fake();
  if (auto e = deadContext(f, ctx)) return *e;
  // As PC/SC's: it ends a wait in progress, and nothing later.
  if (f.waitingContexts.count(ctx)) f.cancelled.insert(ctx);
  f.changed.notify_all();
  return kOK;
}

std::uint32_t statusChange(std::unique_lock<std::mutex>& lock, std::uintptr_t ctx, std::uint32_t timeoutMs,
                           std::vector<Watched>& states) {
  Fake& f = fake();
  if (auto e = f.fault()) return *e;
  // What each reader's state is now; true when one differs from what the caller knows.
  auto look = [&] {
    bool any = false;
    for (Watched& w : states) {
      if (w.reader == kPnP) {
        const auto count = static_cast<std::uint32_t>(f.readers.size());
        w.event = count << 16;
        if ((w.current >> 16) != count) w.event |= kStateChanged, any = true;
        continue;
      }
      if (std::find(f.readers.begin(), f.readers.end(), w.reader) == f.readers.end()) {
        w.event = kStateUnknown | kStateChanged;
        w.atr.clear();
        any = true;
        continue;
      }
      State s{};
      readerState(w.reader, s);
      w.event = (f.cardEvents[w.reader] << 16) | (s.present ? kStatePresent : kStateEmpty);
      w.atr = s.atr;
      // Unaware (0) differs from everything; otherwise the card and its count.
      const std::uint32_t knownBits = w.current & (0xFFFF0000u | kStatePresent | kStateEmpty);
      if (w.current == 0 || knownBits != (w.event & (0xFFFF0000u | kStatePresent | kStateEmpty))) {
        w.event |= kStateChanged;
        any = true;
      }
    }
    return any;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  ++f.waiters;
  f.waitingContexts.insert(ctx);
  f.changed.notify_all();
  std::uint32_t rc = kOK;
  for (;;) {
    // Checked in this order after each wake-up: a dead context wins over a cancel, and a cancel
    // over a change. Looking before sleeping catches what changed between two calls.
    if (auto e = deadContext(f, ctx)) {
      rc = *e;
      break;
    }
    if (f.cancelled.erase(ctx)) {
      rc = kCancelled;
      break;
    }
    if (look()) break;
    if (timeoutMs == 0xFFFFFFFF) {
      f.changed.wait(lock);
    } else if (f.changed.wait_until(lock, deadline) == std::cv_status::timeout) {
      // One last look, so that a change arriving together with the deadline is reported and not
      // lost as a timeout.
      rc = look() ? kOK : kTimeout;
      break;
    }
  }
  f.waitingContexts.erase(ctx);
  --f.waiters;
  return rc;
}

std::uint32_t readerState(const std::string& reader, State& out) {
  Fake& f = fake();
  out = State{reader == f.readers.front() && f.card.has_value(), {}};
  if (out.present) out.atr = f.card->atr;
  return kOK;
}

std::uint32_t connect(const std::string& reader, std::uintptr_t& card, unsigned long& protocol) {
  Fake& f = fake();
  if (auto e = f.fault()) return *e;
  if (f.readers.empty() || reader != f.readers.front()) return kUnknownReader;
  if (!f.card) return kNoSmartcard;
  if (f.heldForGood) return kSharing;
  // With sharingViolations at 2, two connects are refused and the third succeeds.
  if (f.sharingViolations > 0) {
    --f.sharingViolations;
    return kSharing;
  }
  card = f.nextHandle++;
  f.handles[card] = true;
  protocol = 2;  // T=1
  ++f.connections;
  return kOK;
}

std::uint32_t disconnect(std::uintptr_t card) {
  Fake& f = fake();
  if (!f.handles.erase(card)) return kInvalidHandle;
  --f.connections;
  return kOK;
}

std::uint32_t begin(std::uintptr_t card) {
  Fake& f = fake();
  if (auto e = f.fault()) return *e;
  if (!f.handles.count(card)) return kInvalidHandle;
  if (!f.handles[card]) return kRemoved;
  ++f.transactions;
  return kOK;
}

std::uint32_t end(std::uintptr_t card) {
  Fake& f = fake();
  if (!f.handles.count(card)) return kInvalidHandle;
  if (f.transactions == 0) return kNotTransacted;
  // The transaction is closed even when the card has gone, so the open count returns to zero
  // although the answer is kRemoved.
  --f.transactions;
  return f.handles[card] ? kOK : kRemoved;
}

std::uint32_t transmit(std::uintptr_t card, const Bytes& apdu, Bytes& response) {
  Fake& f = fake();
  if (auto e = f.fault()) return *e;
  if (!f.handles.count(card)) return kInvalidHandle;
  ++f.transmits;
  // The count was raised just before, so 1 means the first transmit. The APDU that meets the
  // removal is not recorded in apdus.
  if (f.removeAtTransmit != 0 && f.transmits == f.removeAtTransmit) {
    f.card.reset();
    for (auto& [h, same] : f.handles) same = false;
  }
  if (!f.handles[card] || !f.card) return kRemoved;
  // Waits on the clock the client reads its deadline from (a sleep may wake
  // early by another clock, as Wine's does).
  if (f.slowFromTransmit != 0 && f.transmits >= f.slowFromTransmit) {
    while (std::chrono::steady_clock::now() < f.slowUntil) std::this_thread::yield();
  }
  f.apdus.push_back(apdu);
  response = f.respond(apdu);
  return kOK;
}

}  // namespace fakescard
