#pragma once

// The OS keyring client: one entry, named by a service and a user name, in
// the freedesktop Secret Service (through libsecret). Items are filed with the
// attributes "service" and "username", so `secret-tool search service …
// username …` finds them. Failures are reported by kind only, never with a
// message that could carry the secret. Calls block on D-Bus (and on an unlock
// prompt, where the desktop shows one); any thread may call them.

#include <string>
#include <string_view>

#include <glib.h>

#include "support/result.hpp"

namespace credentials::keyring {

enum class ErrorKind { PlatformFailure, NoStorageAccess, NoEntry, BadEncoding, TooLong, Invalid, Ambiguous };

// "platform_failure", "no_storage_access", "no_entry", "bad_encoding",
// "too_long", "invalid", "ambiguous".
std::string_view kind_text(ErrorKind kind);

// The kind a libsecret or D-Bus error stands for.
ErrorKind kind_of(const GError& error);

struct Error {
  ErrorKind kind;
  static Error of(ErrorKind kind) { return Error{kind}; }
  bool is(ErrorKind k) const { return kind == k; }
};

template <class T>
using KeyringResult = Outcome<T, Error>;

class Entry {
 public:
  // Error: invalid, for an empty service or user name.
  static KeyringResult<Entry> create(std::string service, std::string user);

  // The password, unlocking the item where the desktop allows it. Errors:
  // no_entry, ambiguous (several items), no_storage_access (still locked),
  // bad_encoding (not UTF-8), and the service's own failures.
  KeyringResult<std::string> get_password() const;
  // Creates or replaces the item in the default collection.
  KeyringResult<void> set_password(std::string_view password) const;
  // Deletes every item filed under the entry's attributes without reading
  // any secret. no_entry when there was none, and when the session bus has no
  // Secret Service and cannot start one (no keyring exists to hold an item);
  // a locked item that stays gives no_storage_access.
  KeyringResult<void> delete_credential() const;

  const std::string& service() const { return service_; }
  const std::string& user() const { return user_; }

 private:
  Entry(std::string service, std::string user) : service_(std::move(service)), user_(std::move(user)) {}
  std::string service_;
  std::string user_;
};

}  // namespace credentials::keyring
