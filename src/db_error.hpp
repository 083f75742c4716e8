#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace db {

// A store error: an SQLite failure with its extended result code and message,
// a refusal of the store with a short fixed text, or a path that cannot be
// handed to SQLite.
class Error {
 public:
  enum class Kind { Sqlite, Refusal, InvalidPath, ColumnType };

  static Error sqlite(int extended_code, std::string message) {
    return Error(Kind::Sqlite, extended_code, std::move(message));
  }
  static Error refusal(std::string text) { return Error(Kind::Refusal, 0, std::move(text)); }
  static Error invalid_path(std::string text) { return Error(Kind::InvalidPath, 0, std::move(text)); }
  // A column read as the wrong type; the text names type, index and column.
  static Error column_type(std::string text) { return Error(Kind::ColumnType, 0, std::move(text)); }

  Kind kind() const { return kind_; }
  int code() const { return code_; }
  // The refusal's own text, or SQLite's message.
  const std::string& message() const { return message_; }
  bool is_refusal(std::string_view text) const { return kind_ == Kind::Refusal && message_ == text; }

  // The text a command hands to the web interface.
  std::string display() const;
  // The shape log_event::error_kind reads the kind from.
  std::string debug_rendering() const;

 private:
  Error(Kind kind, int code, std::string message) : kind_(kind), code_(code), message_(std::move(message)) {}
  Kind kind_;
  int code_;
  std::string message_;
};

template <class T>
class [[nodiscard]] StoreResult {
 public:
  StoreResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  StoreResult(Error err) : v_(std::in_place_index<1>, std::move(err)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] StoreResult<void> {
 public:
  StoreResult() = default;
  StoreResult(Error err) : err_(std::move(err)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return err_; }

 private:
  Error err_ = Error::refusal("");
  bool failed_ = false;
};

}  // namespace db
