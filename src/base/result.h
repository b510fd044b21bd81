// A value or an expected failure: the launcher's one way of returning errors
// without exceptions. Both must be looked at ([[nodiscard]]).
#pragma once

#include <source_location>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace qv {

template <typename E>
struct Failure {
  E error;
};

template <typename E>
Failure<std::decay_t<E>> fail(E&& error) {
  return {std::forward<E>(error)};
}

// Reached only through a bug: the value of a failure, or the error of a value.
// A fatal stop at the caller's position (defined with the fatal stop).
[[noreturn]] void result_misused(std::string_view what, std::source_location where);

template <typename T, typename E>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  template <typename F>
  Result(Failure<F> failure) : state_(std::in_place_index<1>, std::move(failure.error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value(std::source_location where = std::source_location::current()) & { return *value_at(where); }
  const T& value(std::source_location where = std::source_location::current()) const& { return *value_at(where); }
  T&& value(std::source_location where = std::source_location::current()) && { return std::move(*value_at(where)); }

  E& error(std::source_location where = std::source_location::current()) & { return *error_at(where); }
  const E& error(std::source_location where = std::source_location::current()) const& { return *error_at(where); }
  E&& error(std::source_location where = std::source_location::current()) && { return std::move(*error_at(where)); }

 private:
  T* value_at(const std::source_location& where) const {
    if (!ok()) result_misused("the value of a failed result was taken", where);
    return const_cast<T*>(std::get_if<0>(&state_));
  }
  E* error_at(const std::source_location& where) const {
    if (ok()) result_misused("the error of a successful result was taken", where);
    return const_cast<E*>(std::get_if<1>(&state_));
  }

  std::variant<T, E> state_;
};

// The failure of a result, to be returned as the failure of the caller's own
// result: `if (!opened) return propagate(opened);`.
template <typename T, typename E>
Failure<E> propagate(Result<T, E>& result, std::source_location where = std::source_location::current()) {
  return {std::move(result).error(where)};
}

// Nothing, or the expected failure E: what a step that yields no value returns.
struct Ok {};
template <typename E>
using Status = Result<Ok, E>;

}  // namespace qv
