#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "support/result.hpp"

namespace db {

// The refusal of a project id that is empty or longer than 200 characters;
// the page tells it apart, so it is written only here.
inline constexpr std::string_view kProjectIdExceedsLimits = "project id exceeds limits";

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
  // The shape diagnostics::log_event::error_kind reads the kind from.
  std::string debug_rendering() const;

 private:
  Error(Kind kind, int code, std::string message) : kind_(kind), code_(code), message_(std::move(message)) {}
  Kind kind_;
  int code_;
  std::string message_;
};

// A store result: a value, or a store error.
template <class T>
using StoreResult = Outcome<T, Error>;

// A store error as a command answers it: its display text. The one way a
// store error becomes a reply.
inline Err store_error(const Error& e) { return Err{e.display()}; }

}  // namespace db
