// A shared library whose functions are looked up on first use rather than
// linked, so that a process that never uses it never maps it (the tray's
// sd-bus, the PC/SC source's pcsc-lite).
//
//   struct Api { decltype(&::SCardConnect) connect = nullptr; };
//   LazyLibrary<Api> lib("libpcsclite.so.1", [](const Library& l, Api& a) {
//     return resolve(l, a.connect, "SCardConnect");
//   });
//   if (const Api* a = lib.get()) a->connect(...);
#pragma once

#include <atomic>
#include <mutex>

#include "platform/platform.hpp"

namespace velora::platform {

// Sets `fn` to the library's `name`; false when it has none.
template <class F>
bool resolve(const Library& lib, F& fn, const char* name) {
  fn = reinterpret_cast<F>(lib.symbol(name));
  return fn != nullptr;
}

template <class Table>
class LazyLibrary {
 public:
  // `fill` sets every member of the table and says whether all were found.
  using Fill = bool (*)(const Library&, Table&);
  constexpr LazyLibrary(const char* soname, Fill fill) : soname_(soname), fill_(fill) {}

  // The table, loading the library on the first call; nullptr when the
  // library or one of its functions is missing (tried again on the next
  // call). Once loaded, the library stays for the life of the process.
  const Table* get() {
    if (const Table* t = loaded_.load(std::memory_order_acquire)) return t;
    std::lock_guard lock(mu_);
    if (const Table* t = loaded_.load(std::memory_order_relaxed)) return t;
    auto lib = Library::open(soname_);
    if (!lib || !fill_(*lib, table_)) return nullptr;
    loaded_.store(&table_, std::memory_order_release);
    return &table_;
  }

 private:
  const char* soname_;
  Fill fill_;
  std::mutex mu_;
  Table table_;
  std::atomic<const Table*> loaded_{nullptr};
};

}  // namespace velora::platform
