// Value-or-error.
//
//   Result<std::string> r = readLabel();
//   if (!r) return r.error();          // an Error converts into any Result
//   use(*r);
//
//   Result<void> s = close();          // success or an Error
//   if (!s) log(s.error().message());
#pragma once

#include <cassert>
#include <optional>
#include <utility>
#include <variant>

#include "base/error.hpp"

namespace velora {

// Holds a value or an error, told apart by the variant's index. Test ok() first: value() and
// error() assert that the matching one is there.
template <class T>
class [[nodiscard]] Result {
 public:
  // Both constructors are implicit, so a function can return a plain value or an Error directly.
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  // On an rvalue the value is moved out, so *std::move(r) also works for move-only types.
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { assert(!ok()); return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// There is no value to keep, so an empty optional means success, and returning {} reports it.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : err_(std::move(error)) {}

  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { assert(!ok()); return *err_; }

 private:
  std::optional<Error> err_;
};

}  // namespace velora
