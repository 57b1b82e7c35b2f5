// Result<T, E>: a value or an error, the error-as-value type used across the system.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace tembic {

// A plain error: a message text, and whether the file system failed (`io`:
// a file or directory that could not be created, written, flushed, renamed,
// linked or removed), which a caller that takes other errors for a refusal
// must not. Components with richer errors use their own E.
struct Error {
  std::string message;
  bool io = false;
};

template <class E>
struct Unexpected {
  E error;
};

template <class E>
Unexpected<std::decay_t<E>> fail(E&& e) {
  return {std::forward<E>(e)};
}

inline Unexpected<Error> fail_msg(std::string msg) { return {Error{std::move(msg)}}; }
// A failure of the file system (Error::io).
inline Unexpected<Error> fail_io(std::string msg) { return {Error{std::move(msg), true}}; }

template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <class F>
    requires std::is_constructible_v<E, F&&>
  Result(Unexpected<F> e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

// Result of an operation with no value.
struct Unit {};

template <class E = Error>
using Status = Result<Unit, E>;

}  // namespace tembic
