#include "base/wipe.hpp"

#include <cstring>

namespace velora::wipe {

void secureZero(void* p, std::size_t n) {
  if (n == 0) return;
  std::memset(p, 0, n);
  // The empty statement claims to read the memory at p, so the compiler must
  // keep the stores above even when the buffer is freed right after.
  __asm__ __volatile__("" : : "r"(p) : "memory");
}

}  // namespace velora::wipe
