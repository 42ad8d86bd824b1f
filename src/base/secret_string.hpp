// A short secret typed by a person (a PIN), in a buffer that is wiped for real
// when it goes away and never grows: a growing std::string would leave copies
// of earlier prefixes in the buffers it gave back, and a moved-from short
// string keeps its bytes in place.
//
//   SecretString pin;
//   if (!pin.append('1')) ...          // full: kCapacity bytes at most
//   login(pin.data(), pin.size());
//   // wiped here, on every way out
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "base/wipe.hpp"

namespace velora {

class SecretString {
 public:
  // Far more than any PIN; a longer answer is refused, not cut.
  static constexpr std::size_t kCapacity = 256;

  SecretString() : buf_(new char[kCapacity]) {}
  SecretString(SecretString&& other) noexcept : buf_(std::move(other.buf_)), size_(other.size_) { other.size_ = 0; }
  SecretString& operator=(SecretString&& other) noexcept {
    if (this != &other) {
      wipe();
      buf_ = std::move(other.buf_);
      size_ = other.size_;
      other.size_ = 0;
    }
    return *this;
  }
  SecretString(const SecretString&) = delete;
  SecretString& operator=(const SecretString&) = delete;
  ~SecretString() { wipe(); }

  // False (and nothing added) once kCapacity bytes are held.
  [[nodiscard]] bool append(char c) {
    if (!buf_) buf_.reset(new char[kCapacity]);
    if (size_ >= kCapacity) return false;
    buf_[size_++] = c;
    return true;
  }
  [[nodiscard]] bool append(std::string_view s) {
    if (size_ + s.size() > kCapacity) return false;
    for (char c : s) (void)append(c);
    return true;
  }

  const char* data() const { return buf_ ? buf_.get() : ""; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {data(), size_}; }

 private:
  void wipe() noexcept {
    if (buf_) wipe::secureZero(buf_.get(), kCapacity);
    size_ = 0;
  }

  std::unique_ptr<char[]> buf_;
  std::size_t size_ = 0;
};

}  // namespace velora
