// winscard: the wide entry point, names converted from UTF-8.
#include <windows.h>
#include <winscard.h>

#include <algorithm>

#include "platform/scard_watch.hpp"
#include "platform/wide.hpp"

namespace velora::platform::scard {

Code waitForChange(Context c, std::vector<WatchedReader>& readers, std::uint32_t timeoutMs) {
  std::vector<std::wstring> names;
  names.reserve(readers.size());
  for (const auto& r : readers) names.push_back(widen(r.name));
  std::vector<SCARD_READERSTATEW> raw(readers.size());
  for (std::size_t i = 0; i < readers.size(); ++i) {
    // Taken only now that `names` is complete: growing the vector could move the strings and leave
    // these pointers dangling. `names` has to outlive the blocking call below.
    raw[i].szReader = names[i].c_str();
    raw[i].dwCurrentState = readers[i].known;
  }
  const LONG rc = SCardGetStatusChangeW(static_cast<SCARDCONTEXT>(c), timeoutMs, raw.data(),
                                        static_cast<DWORD>(raw.size()));
  // LONG is signed, so a failure such as 0x80100002 arrives negative; the cast gives back the
  // unsigned value that kCancelled and the other constants compare with.
  if (rc != SCARD_S_SUCCESS) return static_cast<Code>(rc);
  for (std::size_t i = 0; i < readers.size(); ++i) {
    readers[i].found = static_cast<std::uint32_t>(raw[i].dwEventState);
    // The length is capped at the size of the fixed array, so the copy cannot run past it; a
    // length of 0 empties `atr`.
    readers[i].atr.assign(raw[i].rgbAtr, raw[i].rgbAtr + std::min<DWORD>(raw[i].cbAtr, sizeof raw[i].rgbAtr));
  }
  return kSuccess;
}

Code cancel(Context c) { return static_cast<Code>(SCardCancel(static_cast<SCARDCONTEXT>(c))); }

}  // namespace velora::platform::scard
