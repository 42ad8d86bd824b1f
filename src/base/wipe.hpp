// Wiping memory that held key material, in a way the compiler may not drop
// as a dead store (a plain std::fill or memset before a free can be removed).
// Portable: the same code for both compilers we build with, so even the base
// module, below platform, can wipe its own buffers.
//
//   std::string text = ...;           // held a share
//   wipe::secureZero(text.data(), text.size());
//   wipe::secureClear(bytes);        // zeroes the whole capacity, then clears
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace velora::wipe {

void secureZero(void* p, std::size_t n);

// The whole capacity, not only the size: bytes beyond size() may still hold
// what an earlier, longer content left there.
template <class T, class A>
void secureClear(std::vector<T, A>& v) {
  secureZero(v.data(), v.capacity() * sizeof(T));
  v.clear();
}
inline void secureClear(std::string& s) {
  secureZero(s.data(), s.capacity());
  s.clear();
}

}  // namespace velora::wipe
