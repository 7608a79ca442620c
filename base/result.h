// Result<T, E>: the value of an operation that can fail, or its typed error.
// Errors are values in this code base; nothing is thrown across a module
// boundary. Build one from a value (implicitly) or from `Err{e}`.
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace quorin {

template <typename E>
struct Err {
  E error;
};
template <typename E>
Err(E) -> Err<E>;

// The value type of a Result that carries no value.
struct Unit {
  friend bool operator==(Unit, Unit) { return true; }
};

template <typename T, typename E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  template <typename U = T>
    requires std::is_constructible_v<T, U&&> && (!std::is_same_v<std::remove_cvref_t<U>, Result>)
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
  template <typename G>
    requires std::is_constructible_v<E, G&&>
  Result(Err<G>&& e) : v_(std::in_place_index<1>, std::move(e.error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { assert(!ok()); return std::get<1>(v_); }
  const E& error() const& { assert(!ok()); return std::get<1>(v_); }
  E&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

}  // namespace quorin

// QTRY(expr): evaluates a Result; on failure returns its error (converted to
// the enclosing function's error type) from the enclosing function, otherwise
// yields the value. A GNU statement expression, which GCC and Clang both take.
#define QTRY(expr)                                                   \
  ({                                                                 \
    auto&& qtry_result_ = (expr);                                    \
    if (!qtry_result_.ok()) return ::quorin::Err{std::move(qtry_result_).error()}; \
    std::move(qtry_result_).value();                                 \
  })

// QTRY_MAP(expr, fn): as QTRY, with the error passed through fn first.
#define QTRY_MAP(expr, fn)                                           \
  ({                                                                 \
    auto&& qtry_result_ = (expr);                                    \
    if (!qtry_result_.ok()) return ::quorin::Err{fn(std::move(qtry_result_).error())}; \
    std::move(qtry_result_).value();                                 \
  })
