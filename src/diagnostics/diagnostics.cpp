#include "diagnostics/diagnostics.hpp"

#include <algorithm>
#include <array>
#include <string>

namespace diagnostics {
namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_trailing_punct(char c) { return c == ',' || c == '.' || c == ')' || c == ':' || c == ';' || c == ']'; }

// Prefixes of well-known service credentials (API keys, JWTs, chat and cloud
// tokens, the HTTP bearer scheme).
constexpr std::array<std::string_view, 13> kCredentialPrefixes = {
    "sk-", "sk_", "pk_", "rk_", "eyJ", "ghp_", "gho_", "github_pat_", "xoxb-", "xoxp-", "AKIA", "ASIA", "Bearer"};

// Words after which a long run of base64 (or of letters alone) is a
// credential even without a known prefix: "token=…", "Authorization: Basic …",
// "code_verifier=…", "X-Quillory-Session: …", "Bearer …".
constexpr std::array<std::string_view, 9> kSecretWords = {"token",         "key",      "secret",  "code",  "password",
                                                          "authorization", "verifier", "session", "bearer"};
// Names whose value after '=' is a secret however short ("password=hunter2",
// "client_secret=x"), and the HTTP bearer scheme, whose token after one space
// is one however short ("Bearer abcdefgh").
constexpr std::array<std::string_view, 3> kShortSecretNames = {"password", "passwd", "secret"};
constexpr std::string_view kBearerScheme = "bearer";
// How many tokens after such a word may still be its value.
constexpr int kValueTokens = 2;
constexpr std::size_t kMinSecretRun = 32;

std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return lower;
}

bool names_secret(std::string_view token) {
  while (!token.empty() && is_trailing_punct(token.back())) token.remove_suffix(1);
  const std::string lower = ascii_lower(token);
  for (auto word : kSecretWords) {
    if (lower.ends_with(word)) return true;
  }
  return false;
}

// What a named secret's value is made of: base64 in both alphabets, and the
// '.', '~' and "%XX" escapes of URL-encoded and PKCE values.
bool is_value_char(char c) {
  return is_ascii_letter(c) || is_ascii_digit(c) || c == '+' || c == '/' || c == '=' || c == '-' || c == '_' ||
         c == '.' || c == '~' || c == '%';
}

// The length of the value run at `at` when it is long enough to be a
// credential (padding and a closing full stop not counted), else 0. A run
// that starts with '/' and holds another '/' is a path, not a value, unless
// base64's '+' or padding shows otherwise.
std::size_t secret_run(std::string_view text, std::size_t at) {
  std::size_t end = at;
  while (end < text.size() && is_value_char(text[end])) ++end;
  while (end > at && text[end - 1] == '.') --end;  // the sentence's, not the value's
  const std::string_view run = text.substr(at, end - at);
  const bool base64 = run.find('+') != std::string_view::npos || run.ends_with('=');
  if (run.starts_with('/') && run.find('/', 1) != std::string_view::npos && !base64) return 0;
  std::size_t counted = 0;
  for (char c : run) {
    if (c != '=') ++counted;
  }
  return counted >= kMinSecretRun ? run.size() : 0;
}

constexpr std::string_view kFileUrl = "file://";

// The end of a short secret's value: white space, a quote, or the '&', ';'
// and ',' that separate it from the next field.
bool ends_short_value(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\'' || c == '&' || c == ';' || c == ',';
}

// The length of the short secret's value at `at` (0: none there). A bearer
// token is a run of token characters without a sentence's closing full stop.
std::size_t short_value_run(std::string_view text, std::size_t at, bool bearer) {
  std::size_t end = at;
  if (bearer) {
    while (end < text.size() && is_value_char(text[end])) ++end;
    while (end > at && text[end - 1] == '.') --end;
    // A path is cut to its last component as every path is.
    const std::string_view run = text.substr(at, end - at);
    if (run.starts_with('/') && run.find('/', 1) != std::string_view::npos) return 0;
  } else {
    while (end < text.size() && !ends_short_value(text[end])) ++end;
  }
  return end - at;
}

std::string_view last_component(std::string_view body) {
  size_t end = body.size();
  while (end > 0) {
    while (end > 0 && (body[end - 1] == '/' || body[end - 1] == '\\')) --end;
    if (end == 0) break;
    size_t start = end;
    while (start > 0 && body[start - 1] != '/' && body[start - 1] != '\\') --start;
    return body.substr(start, end - start);
  }
  return body;
}

}  // namespace

bool is_email(std::string_view body) {
  const size_t at = body.find('@');
  if (at == std::string_view::npos || at == 0) return false;
  const std::string_view domain = body.substr(at + 1);
  return domain.find('.') != std::string_view::npos && domain.front() != '.';
}

bool is_token_char(char c) {
  return is_ascii_letter(c) || is_ascii_digit(c) || c == '-' || c == '.' || c == '/' || c == ':' || c == '@' ||
         c == '\\' || c == '_';
}

bool is_absolute_path(std::string_view body) {
  if (body.size() > 1 && body[0] == '/') return true;
  if (body.size() >= 3 && is_ascii_letter(body[0]) && body[1] == ':' && body[2] == '\\') return true;
  return body.size() >= 2 && body[0] == '\\' && body[1] == '\\';
}

bool looks_like_secret(std::string_view token) {
  if (token.size() < 3) return false;
  for (auto prefix : kCredentialPrefixes) {
    if (token.starts_with(prefix)) return token.size() >= 8;
  }
  if (token.size() < 32) return false;
  bool digit = false;
  bool letter = false;
  for (char c : token) {
    if (is_ascii_digit(c)) {
      digit = true;
    } else if (is_ascii_letter(c)) {
      letter = true;
    } else if (c != '-' && c != '_') {
      return false;
    }
  }
  return digit && letter;
}

std::string redact_token(std::string_view token, bool full_paths) {
  size_t body_len = token.size();
  while (body_len > 0 && is_trailing_punct(token[body_len - 1])) --body_len;
  const std::string_view body = token.substr(0, body_len);
  const std::string_view trailing = token.substr(body_len);
  if (body.empty()) return std::string(token);

  // A file URL names a path: "file:///home/jo/x.rtf" is cut like /home/jo/x.rtf.
  std::string_view path = body;
  if (path.size() > kFileUrl.size() && path.substr(0, kFileUrl.size()) == kFileUrl) path.remove_prefix(kFileUrl.size());

  std::string out;
  if (is_email(body)) {
    out = kRedactedEmail;
  } else if (looks_like_secret(body)) {
    out = kRedactedSecret;
  } else if (!full_paths && is_absolute_path(path)) {
    // The component kept is a token in its own right: a path may end in a
    // credential (a key file named by its value), punctuation after it. A
    // path of separators alone has no component and stays as it is.
    const std::string_view last = last_component(path);
    out = last.size() == path.size() ? std::string(last) : redact_token(last, full_paths);
  } else {
    return std::string(token);
  }
  out += trailing;
  return out;
}

std::string redact(std::string_view text, bool full_paths) {
  std::string out;
  if (text.empty()) return out;
  out.reserve(text.size());
  size_t token_start = 0;
  size_t token_len = 0;
  int value_tokens = 0;  // tokens left that may be the value of a secret's name
  // Where the value of a short secret's name begins (after its '=', or the
  // bearer scheme's space), and whether it is a bearer token.
  size_t short_value_at = std::string_view::npos;
  bool short_value_bearer = false;
  auto flush = [&](size_t at) {
    if (token_len == 0) return;
    const auto token = text.substr(token_start, token_len);
    out += redact_token(token, full_paths);
    value_tokens = names_secret(token) ? kValueTokens : std::max(0, value_tokens - 1);
    if (at < text.size()) {
      const std::string lower = ascii_lower(token);
      const bool named = text[at] == '=' && std::any_of(kShortSecretNames.begin(), kShortSecretNames.end(),
                                                        [&](std::string_view n) { return lower.ends_with(n); });
      short_value_bearer = text[at] == ' ' && lower == kBearerScheme;
      if (named || short_value_bearer) short_value_at = at + 1;
    }
    token_len = 0;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    if (i == short_value_at) {
      short_value_at = std::string_view::npos;
      if (const auto run = short_value_run(text, i, short_value_bearer); run > 0) {
        out += kRedactedSecret;
        i += run - 1;
        value_tokens = 0;
        continue;
      }
    }
    if (token_len == 0 && value_tokens > 0 && is_value_char(text[i])) {
      if (const auto run = secret_run(text, i); run > 0) {
        out += kRedactedSecret;
        i += run - 1;
        value_tokens = 0;
        continue;
      }
    }
    if (is_token_char(text[i])) {
      if (token_len == 0) token_start = i;
      ++token_len;
    } else {
      flush(i);
      if (text[i] == '\n') value_tokens = 0;
      out += text[i];
    }
  }
  flush(text.size());
  return out;
}

}  // namespace diagnostics
