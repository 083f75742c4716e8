// libFuzzer target for the RTF pre-pass and reader: any bytes must end in a
// plain text that is valid UTF-8 or an "RTF parse error: " text, never a
// crash, a hang or a stack overflow.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "parsers/rtf.hpp"
#include "support/text.hpp"

namespace rtf = parsers::rtf;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  auto result = rtf::extract_plain_text_from_rtf_reporting(input);
  if (result) {
    if (!support::text::is_valid_utf8(result->text)) std::abort();
    if (result->warnings.size() > 1) std::abort();
  } else if (result.error().rfind("RTF parse error: ", 0) != 0) {
    std::abort();
  }
  // The pre-pass without a code page and with a double-byte one, and the
  // reader on raw input.
  (void)rtf::detail::read_plain_text(rtf::detail::rewrite(input, 0));
  if (!support::text::is_valid_utf8(rtf::detail::rewrite(input, 932))) std::abort();
  (void)rtf::detail::read_plain_text(input);
  return 0;
}
