// libFuzzer target for redaction and the upload leak scan: any text is
// redacted without a crash, everything that is not ASCII passes through in
// order (only ASCII tokens are ever rewritten), and no token left behind is
// an e-mail address or a secret-looking string.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "diagnostics/bundle.hpp"
#include "diagnostics/diagnostics.hpp"

namespace {

std::string non_ascii(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) out += c;
  }
  return out;
}

bool is_trailing_punct(char c) { return c == ',' || c == '.' || c == ')' || c == ':' || c == ';' || c == ']'; }

// Each token of the output, without its trailing punctuation, is neither an
// address nor a secret any more.
void check_tokens(std::string_view out) {
  std::size_t i = 0;
  while (i < out.size()) {
    if (!diagnostics::is_token_char(out[i])) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < out.size() && diagnostics::is_token_char(out[i])) ++i;
    std::string_view body = out.substr(start, i - start);
    while (!body.empty() && is_trailing_punct(body.back())) body.remove_suffix(1);
    if (diagnostics::is_email(body) || diagnostics::looks_like_secret(body)) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const bool full_paths : {false, true}) {
    const std::string out = diagnostics::redact(text, full_paths);
    if (non_ascii(out) != non_ascii(text)) __builtin_trap();
    check_tokens(out);
  }
  (void)diagnostics::count_leak_findings(text, "");
  return 0;
}
