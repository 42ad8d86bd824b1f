// winscard's SCard functions (the wide ones the platform file calls), replaced for the tests by the fake's.
#include <windows.h>
#include <winscard.h>

#include <cstring>

#include "pcsc/fake_scard.hpp"
#include "platform/wide.hpp"

using fakescard::fake;

extern "C" {

// Takes mu for the fake's entry point, which does not lock. The cast to the signed 32-bit LONG
// keeps the bits, so the fake's codes compare equal to the SCARD_ constants.
LONG WINAPI SCardEstablishContext(DWORD, LPCVOID, LPCVOID, LPSCARDCONTEXT ctx) {
  std::lock_guard lock(fake().mu);
  std::uintptr_t h = 0;
  auto rc = fakescard::establish(h);
  *ctx = static_cast<SCARDCONTEXT>(h);
  return static_cast<LONG>(rc);
}

LONG WINAPI SCardReleaseContext(SCARDCONTEXT ctx) {
  std::lock_guard lock(fake().mu);
  return static_cast<LONG>(fakescard::release(ctx));
}

// A null `out` returns only the length needed. Lengths here count wide characters, not bytes,
// including the closing NULs.
LONG WINAPI SCardListReadersW(SCARDCONTEXT, LPCWSTR, LPWSTR out, LPDWORD len) {
  std::lock_guard lock(fake().mu);
  std::vector<std::string> names;
  if (auto rc = fakescard::listReaders(names); rc != 0) return static_cast<LONG>(rc);
  if (names.empty()) return SCARD_E_NO_READERS_AVAILABLE;
  std::wstring multi;
  // One reader named "Fake Reader 0" gives 13 characters, its NUL and the list's NUL, so 15 in
  // all.
  for (const auto& n : names) multi += velora::platform::widen(n) + L'\0';
  multi += L'\0';
  if (out == nullptr) {
    *len = static_cast<DWORD>(multi.size());
    return SCARD_S_SUCCESS;
  }
  if (*len < multi.size()) return SCARD_E_INSUFFICIENT_BUFFER;
  // memcpy counts bytes, hence the factor: 15 characters are 30 bytes with Windows' two-byte
  // wchar_t.
  std::memcpy(out, multi.data(), multi.size() * sizeof(wchar_t));
  *len = static_cast<DWORD>(multi.size());
  return SCARD_S_SUCCESS;
}

LONG WINAPI SCardGetStatusChangeW(SCARDCONTEXT ctx, DWORD timeout, LPSCARD_READERSTATEW states, DWORD n) {
  // Passed on to statusChange(), which releases mu through it while asleep and holds it again on
  // return, so the copying below is still under the lock.
  std::unique_lock lock(fake().mu);
  std::vector<fakescard::Watched> watched(n);
  for (DWORD i = 0; i < n; ++i) {
    // Names are narrowed because the fake compares them as std::string, both with its reader list
    // and with the PnP notification name.
    watched[i] = {velora::platform::narrow(states[i].szReader), static_cast<std::uint32_t>(states[i].dwCurrentState),
                  0, {}};
  }
  const auto rc = fakescard::statusChange(lock, ctx, static_cast<std::uint32_t>(timeout), watched);
  // Any error, a timeout included, returns before the caller's states are written.
  if (rc != 0) return static_cast<LONG>(rc);
  for (DWORD i = 0; i < n; ++i) {
    states[i].dwEventState = watched[i].event;
    states[i].cbAtr = static_cast<DWORD>(watched[i].atr.size());
    if (!watched[i].atr.empty()) std::memcpy(states[i].rgbAtr, watched[i].atr.data(), watched[i].atr.size());
  }
  return SCARD_S_SUCCESS;
}

// Ends only a wait already in progress on this context; with none, it succeeds and leaves nothing
// behind for the next wait.
LONG WINAPI SCardCancel(SCARDCONTEXT ctx) {
  std::lock_guard lock(fake().mu);
  return static_cast<LONG>(fakescard::cancel(ctx));
}

LONG WINAPI SCardConnectW(SCARDCONTEXT, LPCWSTR reader, DWORD, DWORD, LPSCARDHANDLE card, LPDWORD protocol) {
  std::lock_guard lock(fake().mu);
  std::uintptr_t h = 0;
  unsigned long p = 0;
  // The narrowed name must equal the fake's first reader, or the answer is an unknown reader. On
  // any failure h and p stay 0 and are handed out as such.
  auto rc = fakescard::connect(velora::platform::narrow(reader), h, p);
  *card = static_cast<SCARDHANDLE>(h);
  *protocol = static_cast<DWORD>(p);
  return static_cast<LONG>(rc);
}

LONG WINAPI SCardDisconnect(SCARDHANDLE card, DWORD) {
  std::lock_guard lock(fake().mu);
  return static_cast<LONG>(fakescard::disconnect(card));
}

LONG WINAPI SCardBeginTransaction(SCARDHANDLE card) {
  std::lock_guard lock(fake().mu);
  return static_cast<LONG>(fakescard::begin(card));
}

// The disposition is ignored: ending a transaction never resets the fake card, so its selected
// file and PIN tries carry on.
LONG WINAPI SCardEndTransaction(SCARDHANDLE card, DWORD) {
  std::lock_guard lock(fake().mu);
  return static_cast<LONG>(fakescard::end(card));
}

// The response includes the two status bytes at its end, so even a bare status word needs room for
// 2 bytes. On entry recvLen is the room available, on success the length written.
LONG WINAPI SCardTransmit(SCARDHANDLE card, LPCSCARD_IO_REQUEST, LPCBYTE send, DWORD sendLen, LPSCARD_IO_REQUEST,
                   LPBYTE recv, LPDWORD recvLen) {
  std::lock_guard lock(fake().mu);
  fakescard::Bytes resp;
  auto rc = fakescard::transmit(card, fakescard::Bytes(send, send + sendLen), resp);
  if (rc != 0) return static_cast<LONG>(rc);
  // Comes after the card has handled the APDU: it is already in apdus, and the card's state has
  // moved on.
  if (*recvLen < resp.size()) return SCARD_E_INSUFFICIENT_BUFFER;
  std::memcpy(recv, resp.data(), resp.size());
  *recvLen = static_cast<DWORD>(resp.size());
  return SCARD_S_SUCCESS;
}

}  // extern "C"
