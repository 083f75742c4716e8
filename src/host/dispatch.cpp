#include "host/dispatch.hpp"

#include "support/json_text.hpp"

#include <malloc.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <stdexcept>

namespace host {

namespace {

// The envelope of an answer around its value; a text reply is made with room
// for it, so that answer_text(Reply&&) writes it in place instead of copying.
constexpr std::string_view kOkOpen = "{\"ok\":";
constexpr std::size_t kEnvelopeRoom = kOkOpen.size() + 1;

}  // namespace

JsonText json_text_reply(std::initializer_list<std::string_view> pieces) {
  std::size_t size = 0;
  for (const auto piece : pieces) size += piece.size();
  JsonText joined;
  joined.text.reserve(size + kEnvelopeRoom);
  for (const auto piece : pieces) joined.text += piece;
  return joined;
}

json reply_value(ReplyValue value) {
  if (auto* text = std::get_if<JsonText>(&value)) return json::parse(text->text);
  return std::get<json>(std::move(value));
}

std::string answer_text(const Reply& reply) {
  if (!reply.ok()) return "{\"err\":" + support::json_text::dump(json(reply.error())) + "}";
  std::string out = "{\"ok\":";
  if (const auto* text = std::get_if<JsonText>(&reply.value())) {
    // Room for the closing brace too: growing a string of a large project's
    // answer by one byte would allocate twice its size.
    out.reserve(out.size() + text->text.size() + 1);
    out += text->text;
  } else {
    out += support::json_text::dump(std::get<json>(reply.value()));
  }
  out += '}';
  return out;
}

std::string answer_text(Reply&& reply) {
  auto* text = reply.ok() ? std::get_if<JsonText>(&reply.value()) : nullptr;
  // Without the room a copy is made: growing the text would allocate
  // twice its size.
  if (text == nullptr || text->text.capacity() < text->text.size() + kEnvelopeRoom) return answer_text(reply);
  std::string out = std::move(text->text);
  out.insert(0, kOkOpen);
  out += '}';
  return out;
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  std::string s = "invalid args `";
  s += key;
  s += "` for command `";
  s += command;
  s += "`: ";
  s += reason;
  return s;
}

namespace {
// Thrown out of the parser's callback: the message is refused as a whole.
struct Refused {};
}  // namespace

Result<json> parse_bridge_message(std::string_view text) {
  // The keys each open object was given. A repeated key overwrites its first
  // member, so a finished object holding fewer members than it was given keys
  // repeated one; counting spares a copy of every key.
  std::vector<std::size_t> keys_given;
  auto check = [&](int depth, json::parse_event_t event, json& parsed) {
    using E = json::parse_event_t;
    switch (event) {
      case E::object_start:
        if (depth >= kMaxMessageDepth) throw Refused{};
        keys_given.push_back(0);
        break;
      case E::array_start:
        if (depth >= kMaxMessageDepth) throw Refused{};
        break;
      case E::object_end:
        if (parsed.size() != keys_given.back()) throw Refused{};
        keys_given.pop_back();
        break;
      case E::key: ++keys_given.back(); break;
      default: break;
    }
    return true;
  };
  try {
    json message = json::parse(text.begin(), text.end(), check);
    return message;
  } catch (const Refused&) {
  } catch (const json::exception&) {
  }
  return Err{"malformed bridge message"};
}

std::string not_found(std::string_view name) { return "Command " + std::string(name) + " not found"; }

namespace args {

namespace {
std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::string: return "string " + v.dump();
    case json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_unsigned:
    case json::value_t::number_integer: return "integer `" + v.dump() + "`";
    case json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case json::value_t::null: return "null";
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "bytes";
  }
}
}  // namespace

std::string invalid_type(const json& value, std::string_view expected) {
  return "invalid type: " + describe(value) + ", expected " + std::string(expected);
}

std::string invalid_value(const json& value, std::string_view expected) {
  return "invalid value: " + describe(value) + ", expected " + std::string(expected);
}

Result<std::string> to_string(const json& v) {
  if (!v.is_string()) return Err{invalid_type(v, "a string")};
  return v.get<std::string>();
}

Value<std::string> short_string(std::string key, std::size_t max_chars) {
  return {std::move(key), [max_chars](const json& v) -> Result<std::string> {
            auto s = to_string(v);
            if (!s.ok()) return s;
            // Characters, not bytes: UTF-8 continuation bytes are not counted.
            const auto chars = static_cast<std::size_t>(std::count_if(
                s->begin(), s->end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
            if (chars > max_chars) {
              return Err{"invalid length " + std::to_string(chars) + ", expected at most " + std::to_string(max_chars) +
                         " characters"};
            }
            return s;
          }};
}

Result<bool> to_bool(const json& v) {
  if (!v.is_boolean()) return Err{invalid_type(v, "a boolean")};
  return v.get<bool>();
}

namespace {
// A JSON integer that is not negative (built values may be signed).
std::optional<std::uint64_t> non_negative(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}
}  // namespace

Result<std::uint64_t> to_u64(const json& v) {
  if (auto n = non_negative(v)) return *n;
  if (v.is_number_integer()) return Err{invalid_value(v, "u64")};
  return Err{invalid_type(v, "u64")};
}

Result<std::uint32_t> to_u32(const json& v) {
  if (auto n = non_negative(v); n && *n <= std::numeric_limits<std::uint32_t>::max()) {
    return static_cast<std::uint32_t>(*n);
  }
  if (v.is_number_integer()) return Err{invalid_value(v, "u32")};
  return Err{invalid_type(v, "u32")};
}

Result<std::int64_t> to_i64(const json& v) {
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return Err{invalid_value(v, "i64")};
    }
    return static_cast<std::int64_t>(v.get<std::uint64_t>());
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return Err{invalid_type(v, "i64")};
}

Result<std::vector<std::string>> to_strings(const json& v) {
  if (!v.is_array()) return Err{invalid_type(v, "a sequence")};
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    if (!e.is_string()) return Err{invalid_type(e, "a string")};
    out.push_back(e.get<std::string>());
  }
  return out;
}

Result<const json*> member(const Call& call, const std::string& key) {
  if (!call.payload.value) {
    return Err{invalid_args(key, call.command,
                            "command " + call.command + " expected a value for key " + key +
                                " but the IPC call used a bytes payload")};
  }
  const json& p = *call.payload.value;
  if (!p.is_object()) return static_cast<const json*>(nullptr);
  const auto it = p.find(key);
  return it == p.end() ? static_cast<const json*>(nullptr) : &*it;
}

}  // namespace args

void Dispatcher::add(Command command) {
  if (handles(command.name)) throw std::logic_error("command registered twice: " + command.name);
  const auto len = command.name.size();
  if (by_length_.size() <= len) by_length_.resize(len + 1);
  if (len < min_length_) min_length_ = len;
  auto shared = std::make_shared<const Command>(std::move(command));
  by_length_[len].push_back(shared);
  in_order_.push_back(std::move(shared));
}

const std::shared_ptr<const Command>* Dispatcher::find(std::string_view name) const {
  const auto len = name.size();
  if (len < min_length_ || len >= by_length_.size()) return nullptr;
  for (const auto& c : by_length_[len]) {
    if (c->name == name) return &c;
  }
  return nullptr;
}

namespace {

// Text replies are those of the commands that work over a whole project
// (a sync, its plan's pages, a parse). Once a large one is answered, the
// memory it and the work behind it took goes back to the system rather than
// staying free in the allocator's arenas, from which a later command on
// another thread would not take it. A small one (a page, a small project's
// sync) is not worth the walk over the arenas, on whichever thread answers.
constexpr std::size_t kTrimAfterBytes = std::size_t{1} << 20;

void answer(Request& request, Reply reply) {
  const auto* text = reply.ok() ? std::get_if<JsonText>(&reply.value()) : nullptr;
  const bool large = text != nullptr && text->text.size() >= kTrimAfterBytes;
  request.respond(std::move(reply));
  if (large) malloc_trim(0);
}

}  // namespace

bool Dispatcher::dispatch(AppHandle& app, Request& request) const {
  const auto* found = find(request.name);
  if (found == nullptr) return false;
  std::shared_ptr<const Command> cmd = *found;
  if (cmd->mode == Mode::Async) {
    app.runtime().spawn([cmd, &app, req = std::move(request)]() mutable {
      const Call call{app, req.name, req.window, req.payload};
      answer(req, cmd->run(call));
    });
    return true;
  }
  const Call call{app, request.name, request.window, request.payload};
  answer(request, cmd->run(call));
  return true;
}

}  // namespace host
