#pragma once

#include <string>
#include <string_view>

// Redaction of free text before it can land in a file a user may attach to a
// support request: e-mail addresses, secret-looking tokens and absolute paths.
namespace diagnostics {

inline constexpr std::string_view kRedactedEmail = "[REDACTED:EMAIL]";
inline constexpr std::string_view kRedactedSecret = "[REDACTED:SECRET]";

// With full_paths false, absolute paths are cut to their last component.
std::string redact(std::string_view text, bool full_paths);

// The replacement of one token (a maximal run of the token alphabet).
std::string redact_token(std::string_view token, bool full_paths);

bool looks_like_secret(std::string_view token);

// An '@' that is not first, followed by text that holds a '.' and does not
// begin with one.
bool is_email(std::string_view token);

// Letters, digits and - . / : @ \ _ make up tokens; everything else separates.
bool is_token_char(char c);

// Begins with '/' and is longer than that, begins with a drive ("C:\\"), or
// with two backslashes.
bool is_absolute_path(std::string_view body);

}  // namespace diagnostics
