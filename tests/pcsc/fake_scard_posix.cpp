// pcsc-lite's SCard functions, replaced for the tests by the fake's.
#include <PCSC/winscard.h>

#include <cstring>

#include "pcsc/fake_scard.hpp"

using fakescard::fake;

extern "C" {

// The lock is taken here because the fake's entry points expect mu to be held. On failure h is
// still 0, and that is what the caller's context is set to.
LONG SCardEstablishContext(DWORD, LPCVOID, LPCVOID, LPSCARDCONTEXT ctx) {
  std::lock_guard lock(fake().mu);
  std::uintptr_t h = 0;
  auto rc = fakescard::establish(h);
  *ctx = static_cast<SCARDCONTEXT>(h);
  return static_cast<LONG>(rc);
}

LONG SCardReleaseContext(SCARDCONTEXT ctx) {
  std::lock_guard lock(fake().mu);
  return static_cast<LONG>(fakescard::release(ctx));
}

// Serves the usual two-step use: a null `out` asks for the length, a second call fetches the
// names. Each step counts as a call for failCall().
LONG SCardListReaders(SCARDCONTEXT, LPCSTR, LPSTR out, LPDWORD len) {
  std::lock_guard lock(fake().mu);
  std::vector<std::string> names;
  if (auto rc = fakescard::listReaders(names); rc != 0) return static_cast<LONG>(rc);
  if (names.empty()) return SCARD_E_NO_READERS_AVAILABLE;
  std::string multi;
  // Each name ends in a NUL and one more closes the list: "Fake Reader 0" alone takes 13 + 1 + 1 =
  // 15 characters.
  for (const auto& n : names) multi += n + '\0';
  multi += '\0';
  if (out == nullptr) {
    *len = static_cast<DWORD>(multi.size());
    return SCARD_S_SUCCESS;
  }
  if (*len < multi.size()) return SCARD_E_INSUFFICIENT_BUFFER;
  std::memcpy(out, multi.data(), multi.size());
  *len = static_cast<DWORD>(multi.size());
  return SCARD_S_SUCCESS;
}

LONG SCardGetStatusChange(SCARDCONTEXT ctx, DWORD timeout, SCARD_READERSTATE* states, DWORD n) {
  // A unique_lock, since statusChange() must let go of mu while it sleeps; otherwise no test
  // thread could make the change it waits for.
  std::unique_lock lock(fake().mu);
  std::vector<fakescard::Watched> watched(n);
  for (DWORD i = 0; i < n; ++i) {
    watched[i] = {states[i].szReader, static_cast<std::uint32_t>(states[i].dwCurrentState), 0, {}};
  }
  const auto rc = fakescard::statusChange(lock, ctx, static_cast<std::uint32_t>(timeout), watched);
  // On a timeout, cancel or other error the caller's states are left untouched.
  if (rc != 0) return static_cast<LONG>(rc);
  for (DWORD i = 0; i < n; ++i) {
    states[i].dwEventState = watched[i].event;
    states[i].cbAtr = static_cast<DWORD>(watched[i].atr.size());
    if (!watched[i].atr.empty()) std::memcpy(states[i].rgbAtr, watched[i].atr.data(), watched[i].atr.size());
  }
  return SCARD_S_SUCCESS;
}

// Can get mu while another thread is blocked in SCardGetStatusChange, because that wait has
// released it.
LONG SCardCancel(SCARDCONTEXT ctx) {
  std::lock_guard lock(fake().mu);
  return static_cast<LONG>(fakescard::cancel(ctx));
}

LONG SCardConnect(SCARDCONTEXT, LPCSTR reader, DWORD, DWORD, LPSCARDHANDLE card, LPDWORD protocol) {
  std::lock_guard lock(fake().mu);
  std::uintptr_t h = 0;
  // A local of the type connect() takes by reference, converted to DWORD afterwards. Handle and
  // protocol are both written as 0 if the connect fails.
  unsigned long p = 0;
  auto rc = fakescard::connect(reader, h, p);
  *card = static_cast<SCARDHANDLE>(h);
  *protocol = static_cast<DWORD>(p);
  return static_cast<LONG>(rc);
}

LONG SCardDisconnect(SCARDHANDLE card, DWORD) {
  std::lock_guard lock(fake().mu);
  return static_cast<LONG>(fakescard::disconnect(card));
}

LONG SCardBeginTransaction(SCARDHANDLE card) {
  std::lock_guard lock(fake().mu);
  return static_cast<LONG>(fakescard::begin(card));
}

LONG SCardEndTransaction(SCARDHANDLE card, DWORD) {
  std::lock_guard lock(fake().mu);
  return static_cast<LONG>(fakescard::end(card));
}

LONG SCardTransmit(SCARDHANDLE card, const SCARD_IO_REQUEST*, LPCBYTE send, DWORD sendLen, SCARD_IO_REQUEST*,
                   LPBYTE recv, LPDWORD recvLen) {
  std::lock_guard lock(fake().mu);
  fakescard::Bytes resp;
  auto rc = fakescard::transmit(card, fakescard::Bytes(send, send + sendLen), resp);
  if (rc != 0) return static_cast<LONG>(rc);
  // The card has already acted on the APDU by now, so a buffer that is too short loses the answer
  // but not its effects, such as a used PIN try.
  if (*recvLen < resp.size()) return SCARD_E_INSUFFICIENT_BUFFER;
  std::memcpy(recv, resp.data(), resp.size());
  *recvLen = static_cast<DWORD>(resp.size());
  return SCARD_S_SUCCESS;
}

}  // extern "C"
