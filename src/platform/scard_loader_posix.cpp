// pcsc-lite, loaded when the PC/SC card source first asks for a context
// rather than with the program: a helper that reaches the card through the
// PKCS#11 module alone never needs it.
//
// The SCard functions scard_posix.cpp calls are defined here under their own
// names and forward to the library's. SCardEstablishContext loads it; every
// other call comes with a context or card handle that it gave. A test that
// puts its own fake SCard functions in their place leaves this file out of
// its link.
#include <PCSC/winscard.h>

#include "platform/lazy_library_posix.hpp"

namespace velora::platform::scard {

namespace {

struct Api {
  decltype(&::SCardEstablishContext) establishContext = nullptr;
  decltype(&::SCardReleaseContext) releaseContext = nullptr;
  decltype(&::SCardListReaders) listReaders = nullptr;
  decltype(&::SCardGetStatusChange) getStatusChange = nullptr;
  decltype(&::SCardCancel) cancel = nullptr;
  decltype(&::SCardConnect) connect = nullptr;
  decltype(&::SCardDisconnect) disconnect = nullptr;
  decltype(&::SCardBeginTransaction) beginTransaction = nullptr;
  decltype(&::SCardEndTransaction) endTransaction = nullptr;
  decltype(&::SCardTransmit) transmit = nullptr;
};

bool fill(const Library& lib, Api& api) {
  return resolve(lib, api.establishContext, "SCardEstablishContext") &&
         resolve(lib, api.releaseContext, "SCardReleaseContext") &&
         resolve(lib, api.listReaders, "SCardListReaders") &&
         resolve(lib, api.getStatusChange, "SCardGetStatusChange") && resolve(lib, api.cancel, "SCardCancel") &&
         resolve(lib, api.connect, "SCardConnect") &&
         resolve(lib, api.disconnect, "SCardDisconnect") &&
         resolve(lib, api.beginTransaction, "SCardBeginTransaction") &&
         resolve(lib, api.endTransaction, "SCardEndTransaction") && resolve(lib, api.transmit, "SCardTransmit");
}

constinit LazyLibrary<Api> gLibrary("libpcsclite.so.1", fill);

const Api* api() { return gLibrary.get(); }

// Without the library no context exists, so no handle either: what pcsc-lite
// answers for a handle it does not know.
template <auto Member, class... A>
LONG forward(A... args) {
  const Api* a = api();
  return a ? (a->*Member)(args...) : SCARD_E_INVALID_HANDLE;
}

}  // namespace

}  // namespace velora::platform::scard

using velora::platform::scard::Api;
using velora::platform::scard::forward;

extern "C" {

LONG SCardEstablishContext(DWORD scope, LPCVOID reserved1, LPCVOID reserved2, LPSCARDCONTEXT context) {
  const Api* api = velora::platform::scard::api();
  // pcsc-lite not installed: as if its service were not running.
  if (!api) return SCARD_E_NO_SERVICE;
  return api->establishContext(scope, reserved1, reserved2, context);
}
LONG SCardReleaseContext(SCARDCONTEXT context) { return forward<&Api::releaseContext>(context); }
LONG SCardListReaders(SCARDCONTEXT context, LPCSTR groups, LPSTR readers, LPDWORD length) {
  return forward<&Api::listReaders>(context, groups, readers, length);
}
LONG SCardGetStatusChange(SCARDCONTEXT context, DWORD timeout, SCARD_READERSTATE* states, DWORD count) {
  return forward<&Api::getStatusChange>(context, timeout, states, count);
}
LONG SCardCancel(SCARDCONTEXT context) { return forward<&Api::cancel>(context); }
LONG SCardConnect(SCARDCONTEXT context, LPCSTR reader, DWORD share, DWORD protocols, LPSCARDHANDLE card,
                  LPDWORD active) {
  return forward<&Api::connect>(context, reader, share, protocols, card, active);
}
LONG SCardDisconnect(SCARDHANDLE card, DWORD disposition) { return forward<&Api::disconnect>(card, disposition); }
LONG SCardBeginTransaction(SCARDHANDLE card) { return forward<&Api::beginTransaction>(card); }
LONG SCardEndTransaction(SCARDHANDLE card, DWORD disposition) {
  return forward<&Api::endTransaction>(card, disposition);
}
LONG SCardTransmit(SCARDHANDLE card, const SCARD_IO_REQUEST* sendPci, LPCBYTE send, DWORD sendLength,
                   SCARD_IO_REQUEST* recvPci, LPBYTE recv, LPDWORD recvLength) {
  return forward<&Api::transmit>(card, sendPci, send, sendLength, recvPci, recv, recvLength);
}

}  // extern "C"
