// libFuzzer target for the bridge between page and host: any message ends
// parsed or refused, never a crash or a hang, and every reply and event text
// the host writes is JSON that reads back as exactly the value it carries.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "host/dispatch.hpp"
#include "support/json_text.hpp"

namespace {

using host::json;

json read_back(const std::string& text) {
  try {
    return json::parse(text);
  } catch (const json::exception&) {
    __builtin_trap();  // the host wrote text the page cannot read
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // An error reply may carry any text, this very input among them.
  const json refused = read_back(host::answer_text(host::Reply(Err{std::string(text)})));
  if (!refused.is_object() || refused.size() != 1 || !refused.contains("err") || !refused["err"].is_string()) {
    __builtin_trap();
  }

  auto parsed = host::parse_bridge_message(text);
  if (!parsed.ok()) {
    if (parsed.error() != "malformed bridge message") __builtin_trap();
    return 0;
  }
  // The value answered back as it came (the reply of a command that echoes).
  const json answered = read_back(host::answer_text(host::Reply(*parsed)));
  if (!answered.is_object() || answered.size() != 1 || answered["ok"] != *parsed) __builtin_trap();
  // The same value as an event's payload.
  if (read_back(support::json_text::dump(*parsed)) != *parsed) __builtin_trap();
  return 0;
}
