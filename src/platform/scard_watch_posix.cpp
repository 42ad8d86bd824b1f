// pcsc-lite: reader names are UTF-8 already.
#include <PCSC/winscard.h>

#include <algorithm>

#include "platform/scard_watch.hpp"

namespace velora::platform::scard {

Code waitForChange(Context c, std::vector<WatchedReader>& readers, std::uint32_t timeoutMs) {
  std::vector<SCARD_READERSTATE> raw(readers.size());
  for (std::size_t i = 0; i < readers.size(); ++i) {
    // Borrows the caller's string, so `readers` and its names must stay unchanged until the wait
    // returns, even while another thread calls cancel().
    raw[i].szReader = readers[i].name.c_str();
    raw[i].dwCurrentState = readers[i].known;
  }
  const LONG rc = SCardGetStatusChange(static_cast<SCARDCONTEXT>(c), timeoutMs, raw.data(),
                                       static_cast<DWORD>(raw.size()));
  // A timeout or a cancel leaves here too, with every `found` and `atr` as it was before the call.
  if (rc != SCARD_S_SUCCESS) return static_cast<Code>(rc);
  for (std::size_t i = 0; i < readers.size(); ++i) {
    // Flags and counter are kept together: 0x00010022 is a count of 1 with kStatePresent and
    // kStateChanged.
    readers[i].found = static_cast<std::uint32_t>(raw[i].dwEventState);
    readers[i].atr.assign(raw[i].rgbAtr, raw[i].rgbAtr + std::min<DWORD>(raw[i].cbAtr, sizeof raw[i].rgbAtr));
  }
  return kSuccess;
}

Code cancel(Context c) { return static_cast<Code>(SCardCancel(static_cast<SCARDCONTEXT>(c))); }

}  // namespace velora::platform::scard
