/*
 * Carries either a value or an error text out of a call; both constructors are implicit, so a
 * function can return either one directly. Callers test ok() first and then read the matching
 * side. With no value to hold, the void form tracks failure with a flag.
 */
#pragma once

#include <string>
#include <utility>
#include <variant>

// A command or store result: a value, or an error text for the web interface.
struct Err {
  std::string message;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Err err) : v_(std::in_place_index<1>, std::move(err)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  // std::get throws std::bad_variant_access if the error is held; error() likewise throws on a
  // success.
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const std::string& error() const { return std::get<1>(v_).message; }

 private:
  std::variant<T, Err> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Err err) : err_(std::move(err)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  // Empty on success, where the general form throws.
  const std::string& error() const { return err_.message; }

 private:
  Err err_;
  bool failed_ = false;
};
