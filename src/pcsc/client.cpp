// The PC/SC card source: the client's life, finding the card, and the
// operations, each one card transaction.
#include "pcsc/client.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "base/codec.hpp"
#include "base/wipe.hpp"
#include "card/operation_gate.hpp"
#include "logging/logging.hpp"
#include "pcsc/apdu.hpp"
#include "pcsc/atr.hpp"
#include "pcsc/file_reader.hpp"
#include "pcsc/layout.hpp"
#include "pcsc/watcher.hpp"
#include "platform/crypto.hpp"

namespace velora::pcsc {

using Clock = std::chrono::steady_clock;

// These errors are built on first use, so other static objects may ask for them during start-up
// whatever the initialisation order.
const Error& ErrCardBusy() {
  static const Error e = Error::wrap("pcsc: ", card::ErrCardBusy());
  return e;
}

const Error& ErrClosed() {
  static const Error e = Error::wrap("pcsc: ", card::ErrClosed());
  return e;
}

const Error& ErrNoCard() {
  static const Error e("pcsc: no Belgian eID card in any reader");
  return e;
}

const Error& ErrCardRemoved() {
  static const Error e("pcsc: the card was taken out");
  return e;
}

const Error& ErrReaderHeld() {
  static const Error e("pcsc: the reader is held by another program");
  return e;
}

// The first byte holds 2 and the PIN's length, then come the digits, two to a byte, and F as
// filler: "1234" gives 24 12 34 FF FF FF FF FF. Twelve digits end in byte 6, so the index below
// stays inside the block.
Result<std::array<unsigned char, 8>> pinBlock(std::string_view pin) {
  if (pin.size() < 4 || pin.size() > 12 || !std::all_of(pin.begin(), pin.end(), [](char c) {
        return c >= '0' && c <= '9';
      })) {
    return Error("a PIN is 4 to 12 digits");
  }
  std::array<unsigned char, 8> block;
  block.fill(0xFF);
  block[0] = static_cast<unsigned char>(0x20 | pin.size());
  for (std::size_t i = 0; i < pin.size(); ++i) {
    unsigned char& b = block[1 + i / 2];
    const unsigned char digit = static_cast<unsigned char>(pin[i] - '0');
    // A digit at an even index also sets the low half to F, which the next digit replaces. With an
    // odd length the F stays as filler: "12345" gives 25 12 34 5F FF FF FF FF.
    b = (i % 2 == 0) ? static_cast<unsigned char>((digit << 4) | 0x0F) : static_cast<unsigned char>((b & 0xF0) | digit);
  }
  return block;
}

namespace {

// Pause between tries of a reader that another program holds.
constexpr std::chrono::milliseconds kHeldRetry{50};

// A reset counts as a removal here, but withCard() looks at isResetUnderUs() first and grants one
// repeat before translate() gets to use this.
bool isRemoval(scard::Code c) {
  return c == scard::kRemovedCard || c == scard::kResetCard || c == scard::kNoSmartcard ||
         c == scard::kUnpoweredCard || c == scard::kUnresponsiveCard;
}

bool isResetUnderUs(const Error& e) {
  const auto c = e.code();
  return c && (*c == scard::kResetCard || *c == scard::kNotTransacted);
}

// An invalid handle belongs here too: the context it came from is of no more use, and a new one
// has to be established.
bool isServiceGone(scard::Code c) {
  return c == scard::kNoService || c == scard::kServiceStopped || c == scard::kInvalidHandle;
}

Error notFound(std::string_view label) { return Error(std::string(label) + ": data object not found"); }

card::SlotInfo slotOf(const std::string& reader) {
  card::SlotInfo slot;
  slot.description = reader;
  return slot;
}

// The first reader with a known ATR wins, wherever it stands in the list; without one, the slot is
// the first reader's and tokenPresent stays false. A card that withCard() recognises only by its
// SELECT answer is therefore not a token in this status.
card::CardStatus statusOf(const std::vector<scard::ReaderState>& states) {
  card::CardStatus st;
  for (const auto& s : states) {
    st.readerPresent = true;
    if (s.present && isBelgianATR(s.atr)) {
      st.tokenPresent = true;
      st.slot = slotOf(s.name);
      st.token = card::TokenInfo();
      st.token->label = "BELPIC";
      return st;
    }
    if (!st.slot) st.slot = slotOf(s.name);
  }
  return st;
}

}  // namespace

// The gate lets one operation at a time use the context, the block size and lastCard. The last
// status has its own mutex and the APDU count is atomic, so both can be read while an operation is
// under way.
struct Client::Impl {
  card::OperationGate gate;
  bool closed = false;  // under gate
  std::optional<Context> ctx;
  BlockSize block;
  std::string lastCard;  // reader and ATR of the card the block size is for
  std::atomic<std::size_t> lastApdus{0};

  mutable std::mutex lastStatusMu;
  std::optional<card::CardStatus> lastStatus;

  // The caller must keep the returned Held for as long as it uses the context. `closed` is looked
  // at only after the gate is taken, so a Close() that finished during the wait is noticed.
  Result<card::OperationGate::Held> begin(card::Deadline deadline) {
    auto op = gate.take(deadline, ErrCardBusy());
    if (op && closed) return ErrClosed();
    return op;
  }

  // A PC/SC error as the caller sees it: a card that left is
  // ErrCardRemoved(); a stopped pcscd makes the next call start afresh.
  Error translate(const Error& e) {
    // Whatever the error, the block size learnt so far is dropped, and the next read starts
    // without it.
    block = {};
    const auto code = e.code();
    if (!code) return e;
    // With the context gone, states() establishes a new one on its next call. The error itself is
    // still returned with its code, which Readers() relies on to try again.
    if (isServiceGone(static_cast<scard::Code>(*code))) ctx.reset();
    if (isRemoval(static_cast<scard::Code>(*code))) return ErrCardRemoved();
    return e;
  }

  // Lists the readers, establishing the context if there is none. The caller must hold the gate,
  // since this may replace or drop the context.
  Result<std::vector<scard::ReaderState>> states() {
    if (!ctx) {
      auto c = Context::establish();
      // No PC/SC service: Windows stops its own while no reader is plugged
      // in, so that is a machine without readers, not a failure.
      if (!c && c.error().code() && isServiceGone(static_cast<scard::Code>(*c.error().code()))) {
        return std::vector<scard::ReaderState>();
      }
      if (!c) return c.error();
      ctx = std::move(*c);
    }
    std::vector<scard::ReaderState> out;
    if (auto rc = scard::readerStates(ctx->handle(), out); rc != scard::kSuccess) {
      return translate(scardError("reader states", rc));
    }
    return out;
  }

  // Hands the status back so that callers can store and return it in one step.
  card::CardStatus remember(const card::CardStatus& st) {
    std::lock_guard lock(lastStatusMu);
    lastStatus = st;
    return st;
  }

  Result<card::CardStatus> status() {
    auto s = states();
    if (!s) return s.error();
    return remember(statusOf(*s));
  }

  // fn(channel) inside one transaction on the first reader holding a
  // Belgian eID card (by its ATR, or a card answering the SELECT of the
  // identity file). A reader another program holds exclusively is tried
  // again until the deadline.
  template <class T, class Fn>
  Result<T> withCard(card::Deadline deadline, Fn&& fn) {
    // Without a deadline, only the wait for a held reader is bounded here, by kHeldReaderWait.
    const auto until = deadline.value_or(Clock::now() + kHeldReaderWait);
    bool retried = false, heldLogged = false;
    for (;;) {
      auto s = states();
      if (!s) return s.error();
      // Stored on each round, so LastStatus() is fresh even if the operation then finds no card or
      // fails.
      remember(statusOf(*s));
      bool held = false, again = false;
      for (const auto& reader : *s) {
        if (!reader.present) continue;
        auto conn = Connection::open(*ctx, reader.name);
        if (!conn) {
          // A held reader does not end the search: a free card in a later reader is used at once,
          // and waiting starts only when the whole list gave none.
          if (conn.error().code() == scard::kSharingViolation) {
            held = true;
            continue;
          }
          // The card may leave between the listing and this connect; that reader then counts as
          // empty. An error without a code becomes 0 here, matches no removal and is returned.
          if (isRemoval(static_cast<scard::Code>(conn.error().code().value_or(0)))) continue;
          return translate(conn.error());
        }
        // Declared after the connection and so destroyed before it: the transaction ends while its
        // connection still exists.
        auto tx = Transaction::begin(*conn);
        if (!tx) {
          if (tx.error().code() == scard::kSharingViolation) {
            held = true;
            continue;
          }
          return translate(tx.error());
        }
        Channel ch(*conn);
        if (!isBelgianATR(reader.atr)) {
          // The ATR is unknown, so the card is asked for the identity file. Any status word but
          // 9000 means another kind of card, and the search moves on to the next reader.
          auto probe = ch.transmit(apdu::selectPath(kIdentityFile.path));
          if (!probe) return translate(probe.error());
          if (probe->sw != apdu::kOK) continue;
        }
        // The block size carries over from one operation to the next while reader and ATR stay the
        // same; for another pair it has to be learnt anew.
        const std::string cardKey = reader.name + "|" + codec::hexEncode(reader.atr);
        if (cardKey != lastCard) {
          block = {};
          lastCard = cardKey;
        }
        Result<T> r = fn(ch);
        // Set before the result is judged, so a failed attempt is counted as well. The channel is
        // new for each attempt, so a repeat replaces the count instead of adding to it, and a
        // SELECT probe is included.
        lastApdus = ch.sent();
        // Just after an insertion pcscd may reset the card under a new
        // connection: nothing reached the card, so the operation goes again
        // once on a fresh one.
        if (!r && !retried && isResetUnderUs(r.error())) {
          // `retried` outlives the outer loop, so a second reset is final and goes through
          // translate(). Leaving the inner loop closes this connection before the readers are
          // listed again.
          retried = true;
          again = true;
          break;
        }
        if (!r) return translate(r.error());
        return r;
      }
      if (again) continue;
      // No reader was held, so waiting could not help: the answer comes at once, even with time
      // left before the deadline.
      if (!held) return ErrNoCard();
      const auto now = Clock::now();
      // Checked after a full pass, so even a deadline already gone by allows one try.
      if (now >= until) return ErrReaderHeld();
      if (!heldLogged) {
        logging::Infof("pcsc: the reader is held by another program; trying again until the request's deadline");
        heldLogged = true;
      }
      // Never sleeps past the end: with 20 ms left it pauses 20 ms, not 50, and then makes one
      // last pass.
      std::this_thread::sleep_for(std::min<Clock::duration>(kHeldRetry, until - now));
    }
  }

  // The data object of this label as the middleware's module gives it: the
  // file's bytes, and for CERT_RN_FILE the certificate without its padding.
  Result<Bytes> readLabel(Channel& ch, std::string_view label, card::Deadline deadline) {
    // An unknown label, a file the card lacks and a certificate file with no certificate in it all
    // give the same "not found" error. A failed read keeps its own error, prefixed with the label.
    auto file = dataFile(label);
    if (!file) return notFound(label);
    auto bytes = readFileIfPresent(ch, file->path, block, deadline);
    if (!bytes) return Error::wrap(std::string(label) + ": ", bytes.error());
    if (!*bytes) return notFound(label);
    // Other files go out byte for byte; only this one has to be cut to its certificate.
    if (file->path != kRRNCertFile.path) return std::move(**bytes);
    auto cert = certificateIn(**bytes);
    if (!cert) return Error::wrap(std::string(label) + ": ", cert.error());
    if (!*cert) return notFound(label);
    return std::move(**cert);
  }

  // GET CARD DATA in the form the middleware's CARD_DATA object has for the
  // card: the 28 bytes of P2 00, and on an applet 1.8 card (its applet
  // byte says so, 1.8 manual, 1.8) the 31 of P2 01, with the PIN's tries.
  // None from a card that answers neither.
  Result<std::optional<Bytes>> readCardData(Channel& ch) {
    // The form every applet knows is asked first, because its applet byte decides whether the
    // longer one may be asked at all.
    auto legacy = ch.transmit(apdu::getCardData(apdu::CardDataForm::Legacy));
    if (!legacy) return legacy.error();
    // A refusal or an odd length is no error: the caller gets an empty optional and can go on
    // without card data.
    if (legacy->sw != apdu::kOK || legacy->data.size() != apdu::kCardDataSize) return std::optional<Bytes>();
    if (legacy->data[kCardDataAppletByte] < 0x18) return std::optional<Bytes>(std::move(legacy->data));
    auto full = ch.transmit(apdu::getCardData(apdu::CardDataForm::WithPinTries));
    if (!full) return full.error();
    // The card has called itself 1.8 or later by now, so a refusal is reported instead of falling
    // back to the 28 bytes.
    if (full->sw != apdu::kOK) return swError("GET CARD DATA", full->sw);
    if (full->data.size() != apdu::kCardDataWithTriesSize) {
      return Error("GET CARD DATA: the card gave " + std::to_string(full->data.size()) + " bytes, not 31");
    }
    return std::optional<Bytes>(std::move(full->data));
  }
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() { (void)Close(); }

std::shared_ptr<Client> Client::New() { return std::shared_ptr<Client>(new Client(std::make_unique<Impl>())); }

Result<void> Client::Close() {
  auto op = impl_->gate.take(std::nullopt, ErrCardBusy());
  impl_->closed = true;
  impl_->ctx.reset();
  return {};
}

// If the gate is not free in time, nothing has changed and the client stays usable. Once closed it
// stays closed: begin() then refuses every operation with ErrClosed().
Result<void> Client::Close(Clock::time_point deadline) {
  auto op = impl_->gate.take(deadline, ErrCardBusy());
  if (!op) return op.error();
  impl_->closed = true;
  impl_->ctx.reset();
  return {};
}

// readerPresent is cleared in the returned copy only; the status stored for LastStatus() keeps the
// real value.
Result<card::CardStatus> Client::Status() {
  auto st = StatusDetailed();
  if (st) st->readerPresent = false;
  return st;
}

Result<card::CardStatus> Client::Status(std::chrono::milliseconds bound) {
  // The gate itself turns the bound into the deadline for getting in. The listing that follows
  // takes no deadline.
  auto op = impl_->begin(impl_->gate.statusDeadline(bound));
  if (!op) return op.error();
  auto st = impl_->status();
  if (st) st->readerPresent = false;
  return st;
}

Result<card::CardStatus> Client::StatusDetailed() {
  auto op = impl_->begin(std::nullopt);
  if (!op) return op.error();
  return impl_->status();
}

Result<card::CardStatus> Client::StatusDetailed(Clock::time_point deadline) {
  auto op = impl_->begin(deadline);
  if (!op) return op.error();
  return impl_->status();
}

// Does not take the gate, so it can answer in the middle of a long read. Empty until a first
// listing of the readers has succeeded.
std::optional<card::CardStatus> Client::LastStatus() const {
  std::lock_guard lock(impl_->lastStatusMu);
  return impl_->lastStatus;
}

bool Client::BusyFor(std::chrono::milliseconds bound) const { return impl_->gate.busyFor(bound); }

// Lists every reader, empty ones too. TokenPresent is true for any card, while the label is filled
// in only for a known ATR, so a foreign card shows as present without one.
Result<std::vector<card::ReaderInfo>> Client::ListReaders() {
  auto op = impl_->begin(std::nullopt);
  if (!op) return op.error();
  auto s = impl_->states();
  if (!s) return s.error();
  std::vector<card::ReaderInfo> out;
  for (const auto& r : *s) {
    card::ReaderInfo info;
    info.SlotDescription = r.name;
    info.HardwareVersion = info.FirmwareVersion = "0.0";
    info.TokenPresent = r.present;
    if (r.present && isBelgianATR(r.atr)) info.TokenLabel = "BELPIC";
    out.push_back(std::move(info));
  }
  return out;
}

Result<card::ReadersView> Client::Readers(Clock::time_point deadline) {
  auto op = impl_->begin(deadline);
  if (!op) return op.error();
  auto s = impl_->states();
  // The first failure may only mean that the context outlived its service. translate() has dropped
  // it by then, so this second call establishes a new one, and if the service is still gone the
  // result is an empty list, not an error.
  if (!s && s.error().code() && isServiceGone(static_cast<scard::Code>(*s.error().code()))) s = impl_->states();
  if (!s) return s.error();
  card::ReadersView v;
  // Status and reader list come from the same snapshot, so they cannot contradict each other.
  v.status = impl_->remember(statusOf(*s));
  for (const auto& r : *s) {
    card::ReaderView view;
    view.name = r.name;
    view.slot = slotOf(r.name);
    view.cardPresent = r.present;
    if (r.present) {
      // The ATR serves as the id because it is known without an APDU. It tells kinds of card
      // apart, not two cards that share an ATR.
      view.cardId = codec::hexEncode(r.atr);
      if (isBelgianATR(r.atr)) {
        view.token.emplace();
        view.token->label = "BELPIC";
      }
    }
    v.readers.push_back(std::move(view));
  }
  return v;
}

// The watcher is given nothing of this client, neither context nor gate, so waiting for a change
// does not hold up card operations.
std::unique_ptr<card::ChangeWatch> Client::WatchChanges() { return std::make_unique<Watcher>(); }

void Client::SetHeldListener(std::function<void(bool)> listener) { impl_->gate.setListener(std::move(listener)); }

Result<std::vector<unsigned char>> Client::ReadDataFile(const std::string& label, card::Deadline deadline) {
  auto op = impl_->begin(deadline);
  if (!op) return op.error();
  // The one deadline covers the wait for the gate, the wait for a held reader and the reading
  // itself.
  return impl_->withCard<Bytes>(deadline, [&](Channel& ch) { return impl_->readLabel(ch, label, deadline); });
}

Result<std::string> Client::ReadPhotoBase64(card::Deadline deadline) {
  // The gate is taken inside ReadDataFile(); taking it here as well would make this call ask for
  // it twice.
  auto photo = ReadDataFile(std::string(kPhotoFile.label), deadline);
  if (!photo) return photo.error();
  return codec::base64Encode(*photo);
}

Result<std::vector<card::CertificateInfo>> Client::ReadCertificates(card::Deadline deadline) {
  auto op = impl_->begin(deadline);
  if (!op) return op.error();
  // All files are read in one transaction, so the certificates in the list come from the same
  // card.
  return impl_->withCard<std::vector<card::CertificateInfo>>(
      deadline, [&](Channel& ch) -> Result<std::vector<card::CertificateInfo>> {
        // Created inside the callback: if withCard() runs it again after a reset, the list starts
        // empty and holds no duplicates.
        std::vector<card::CertificateInfo> out;
        for (const CertFile& f : kCertFiles) {
          auto file = readFileIfPresent(ch, f.path, impl_->block, deadline);
          if (!file) return Error::wrap(std::string(f.label) + " certificate: ", file.error());
          // A missing file only shortens the list, but a read or parse error discards the whole of
          // it.
          if (!*file) continue;
          auto der = certificateIn(**file);
          if (!der) return Error::wrap(std::string(f.label) + " certificate: ", der.error());
          if (!*der) continue;  // no certificate written: a child's card has no signature certificate
          // The fingerprint has to be made before the certificate's bytes are moved into the list.
          auto fp = platform::sha256(**der);
          if (!fp) return fp.error();
          out.push_back(card::CertificateInfo{std::string(f.label), std::string(f.idHex), std::move(**der),
                                              codec::hexEncode(*fp)});
        }
        return out;
      });
}

Result<card::Evidence> Client::ReadEvidence(bool withPhoto, std::span<const unsigned char> challenge,
                                            card::Deadline deadline) {
  auto op = impl_->begin(deadline);
  if (!op) return op.error();
  return impl_->withCard<card::Evidence>(deadline, [&](Channel& ch) -> Result<card::Evidence> {
    // Filled from scratch on each run, so a repeat after a reset mixes in nothing from the first
    // attempt.
    card::Evidence ev;
    // The long files first: they show the card's block size, so that the
    // short ones after them end without a read past their end.
    if (withPhoto) {
      auto photo = impl_->readLabel(ch, kPhotoFile.label, deadline);
      if (!photo) return photo.error();
      ev.Photo = std::move(*photo);
    }
    // These five must all be there: one that is not found fails the whole call. Card data and the
    // basic key, read after them, may be absent.
    const std::pair<const CardFile*, Bytes*> required[] = {
        {&kRRNCertFile, &ev.RRNCert},       {&kIdentityFile, &ev.IdentityFile}, {&kIdentitySigFile, &ev.IdentitySig},
        {&kAddressFile, &ev.AddressFile}, {&kAddressSigFile, &ev.AddressSig}};
    for (const auto& [file, into] : required) {
      auto bytes = impl_->readLabel(ch, file->label, deadline);
      if (!bytes) return bytes.error();
      *into = std::move(*bytes);
    }
    auto cardData = impl_->readCardData(ch);
    if (!cardData) return Error::wrap("CARD_DATA: ", cardData.error());
    ev.CardData = std::move(*cardData);
    auto basicKey = readFileIfPresent(ch, kBasicKeyFile.path, impl_->block, deadline);
    if (!basicKey) return Error::wrap("BASIC_KEY_FILE: ", basicKey.error());
    if (*basicKey) ev.BasicKey = std::move(**basicKey);
    // Only a card with the basic key (applet 1.8) answers a challenge.
    if (!challenge.empty() && ev.BasicKey) {
      // A failed challenge fails the whole evidence. With an empty challenge or no basic key this
      // step is skipped and ChallengeSig stays as it was created.
      auto sig = ch.transmit(apdu::internalAuthenticate(challenge));
      if (!sig) return Error::wrap("chip challenge: ", sig.error());
      if (sig->sw != apdu::kOK) return Error::wrap("chip challenge: ", swError("INTERNAL AUTHENTICATE", sig->sw));
      ev.ChallengeSig = std::move(sig->data);
    }
    return ev;
  });
}

Result<card::SignResult> Client::Sign(std::span<const unsigned char>, std::span<const unsigned char>,
                                      const std::string&, bool, const card::SignContext&) {
  // Answered without the gate or the card, whatever the arguments.
  return card::ErrSigningNeedsModule();
}

Result<PinCheck> Client::VerifyPin(std::string_view pin, card::Deadline deadline) {
  // Checked before the gate is taken, so a malformed PIN never reaches the card and costs none of
  // its tries.
  auto block = pinBlock(pin);
  if (!block) return block.error();
  auto op = impl_->begin(deadline);
  if (!op) {
    // This early return has to wipe the PIN block itself, as the wipe at the end is not reached.
    wipe::secureZero(block->data(), block->size());
    return op.error();
  }
  auto r = impl_->withCard<PinCheck>(deadline, [&](Channel& ch) -> Result<PinCheck> {
    // Built anew on each run, because the wipe below empties it and withCard() may run this
    // callback twice. For the same reason the block itself is kept until withCard() has returned.
    Bytes command = apdu::verifyPin(*block);
    auto reply = ch.transmit(command);
    // Wiped before the reply is looked at, so that no return below can skip it.
    wipe::secureClear(command);
    if (!reply) return reply.error();
    // -1 stands for "not known": a success does not say how many tries are left.
    if (reply->sw == apdu::kOK) return PinCheck{PinCheck::Outcome::Verified, -1};
    if (reply->sw == apdu::kBlocked) return PinCheck{PinCheck::Outcome::Blocked, 0};
    // The low half of the status word is the number of tries left: 63C2 gives Wrong with 2.
    if ((reply->sw & 0xFFF0) == 0x63C0) return PinCheck{PinCheck::Outcome::Wrong, reply->sw & 0x0F};
    return swError("VERIFY", reply->sw);
  });
  wipe::secureZero(block->data(), block->size());
  return r;
}

// Counts the last attempt in which withCard() ran its callback; listing readers leaves it
// unchanged, and it is 0 before the first.
std::size_t Client::LastApduCount() const { return impl_->lastApdus.load(); }

}  // namespace velora::pcsc
