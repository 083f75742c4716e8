/*
 * Lets a function return its failure as data that the caller tests before use. Outcome holds a
 * value or an error, its void form just an optional error, and Result fixes the error type to Err
 * and hands out its text. The converting constructors let a function return either one directly.
 */
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

// A value, or an error of type E.
template <class T, class E>
class [[nodiscard]] Outcome {
 public:
  Outcome(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Outcome(E err) : v_(std::in_place_index<1>, std::move(err)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  // Throws std::bad_variant_access when an error is held, so test ok() first.
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const E& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Outcome<void, E> {
 public:
  // No error means success, so `return {}` reports it.
  Outcome() = default;
  Outcome(E err) : err_(std::move(err)) {}

  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  // Call this after ok() gave false: dereferencing an empty optional is undefined.
  const E& error() const { return *err_; }

 private:
  std::optional<E> err_;
};

// A command or store result: a value, or an error text for the web interface.
struct Err {
  std::string message;
};

template <class T>
class [[nodiscard]] Result : public Outcome<T, Err> {
 public:
  using Outcome<T, Err>::Outcome;
  // Default-made for void alone; any other type needs a value to succeed.
  Result() requires std::is_void_v<T>
  = default;
  const std::string& error() const { return Outcome<T, Err>::error().message; }
};
