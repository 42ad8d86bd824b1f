// winscard: the wide entry points, names converted to and from UTF-8.
#include <windows.h>
#include <winscard.h>

#include <algorithm>

#include "platform/scard.hpp"
#include "platform/wide.hpp"

namespace velora::platform::scard {

namespace {

// The reader list in two calls; a reader plugged in between them makes the
// second answer SCARD_E_INSUFFICIENT_BUFFER, and both are made again.
Code readerNames(Context c, std::vector<std::string>& names) {
  names.clear();
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD len = 0;
    LONG rc = SCardListReadersW(static_cast<SCARDCONTEXT>(c), nullptr, nullptr, &len);
    if (rc == SCARD_E_NO_READERS_AVAILABLE) return kSuccess;
    if (rc != SCARD_S_SUCCESS) return static_cast<Code>(rc);
    std::wstring buf(len, L'\0');
    rc = SCardListReadersW(static_cast<SCARDCONTEXT>(c), nullptr, buf.data(), &len);
    if (rc == SCARD_E_INSUFFICIENT_BUFFER) continue;
    if (rc == SCARD_E_NO_READERS_AVAILABLE) return kSuccess;
    if (rc != SCARD_S_SUCCESS) return static_cast<Code>(rc);
    buf.resize(std::min<std::size_t>(len, buf.size()));
    for (std::size_t at = 0; at < buf.size() && buf[at] != L'\0';) {
      std::size_t end = buf.find(L'\0', at);
      if (end == std::wstring::npos) end = buf.size();
      names.emplace_back(narrow(std::wstring_view(buf).substr(at, end - at)));
      at = end + 1;
    }
    return kSuccess;
  }
  return static_cast<Code>(SCARD_E_INSUFFICIENT_BUFFER);
}

}  // namespace

Code establish(Context& out) {
  SCARDCONTEXT ctx = 0;
  LONG rc = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx);
  out = static_cast<Context>(ctx);
  return static_cast<Code>(rc);
}

Code release(Context c) { return static_cast<Code>(SCardReleaseContext(static_cast<SCARDCONTEXT>(c))); }

Code listReaders(Context c, std::vector<std::string>& names) { return readerNames(c, names); }

Code readerStates(Context c, std::vector<ReaderState>& states) {
  std::vector<std::string> names;
  if (Code rc = readerNames(c, names); rc != kSuccess) return rc;
  states.clear();
  if (names.empty()) return kSuccess;
  std::vector<std::wstring> wide;
  for (const auto& n : names) wide.push_back(widen(n));
  std::vector<SCARD_READERSTATEW> raw(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    raw[i].szReader = wide[i].c_str();
    raw[i].dwCurrentState = SCARD_STATE_UNAWARE;
  }
  LONG rc = SCardGetStatusChangeW(static_cast<SCARDCONTEXT>(c), 0, raw.data(), static_cast<DWORD>(raw.size()));
  if (rc != SCARD_S_SUCCESS && rc != SCARD_E_TIMEOUT) return static_cast<Code>(rc);
  for (std::size_t i = 0; i < names.size(); ++i) {
    ReaderState s;
    s.name = names[i];
    s.present = (raw[i].dwEventState & SCARD_STATE_PRESENT) != 0;
    s.exclusive = (raw[i].dwEventState & SCARD_STATE_EXCLUSIVE) != 0;
    s.atr.assign(raw[i].rgbAtr, raw[i].rgbAtr + std::min<DWORD>(raw[i].cbAtr, sizeof raw[i].rgbAtr));
    states.push_back(std::move(s));
  }
  return kSuccess;
}

Code connect(Context c, const std::string& reader, Card& out, unsigned long& protocol) {
  SCARDHANDLE h = 0;
  DWORD proto = 0;
  LONG rc = SCardConnectW(static_cast<SCARDCONTEXT>(c), widen(reader).c_str(), SCARD_SHARE_SHARED,
                         SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &h, &proto);
  out = static_cast<Card>(h);
  protocol = proto;
  return static_cast<Code>(rc);
}

Code disconnect(Card h) { return static_cast<Code>(SCardDisconnect(static_cast<SCARDHANDLE>(h), SCARD_LEAVE_CARD)); }

Code beginTransaction(Card h) { return static_cast<Code>(SCardBeginTransaction(static_cast<SCARDHANDLE>(h))); }

Code endTransaction(Card h) {
  return static_cast<Code>(SCardEndTransaction(static_cast<SCARDHANDLE>(h), SCARD_LEAVE_CARD));
}

Code transmit(Card h, unsigned long protocol, std::span<const unsigned char> command,
              std::vector<unsigned char>& response) {
  // A PCI of our own rather than the library's exported one: the same
  // thing, and no data import for a replacement of these functions to supply.
  SCARD_IO_REQUEST pci{};
  pci.dwProtocol = static_cast<DWORD>(protocol);
  pci.cbPciLength = sizeof pci;
  response.assign(258 + 2, 0);  // 256 bytes of data, the status word, and room to spare
  DWORD len = static_cast<DWORD>(response.size());
  LONG rc = SCardTransmit(static_cast<SCARDHANDLE>(h), &pci, command.data(), static_cast<DWORD>(command.size()),
                          nullptr, response.data(), &len);
  response.resize(rc == SCARD_S_SUCCESS ? std::min<std::size_t>(len, response.size()) : 0);
  return static_cast<Code>(rc);
}

}  // namespace velora::platform::scard
