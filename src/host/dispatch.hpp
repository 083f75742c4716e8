#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/app_handle.hpp"
#include "support/result.hpp"

// Command dispatch: a call names a command and carries a JSON object of
// arguments; it gets exactly one reply, a JSON value or an error string.
namespace host {

// Insertion-ordered, so that results keep their keys in the order written.
using json = nlohmann::ordered_json;

// A reply its command wrote as JSON text itself (see json_text), put into the
// answer as it is. For replies of megabytes, whose text can be written while
// other work runs.
struct JsonText {
  std::string text;
};
// What a command answers with: a JSON value, or JSON text.
using ReplyValue = std::variant<json, JsonText>;

// A command's reply: its value, or its error text.
class Reply : public Result<ReplyValue> {
 public:
  Reply(json value) : Result<ReplyValue>(ReplyValue(std::in_place_index<0>, std::move(value))) {}
  Reply(JsonText text) : Result<ReplyValue>(ReplyValue(std::in_place_index<1>, std::move(text))) {}
  Reply(Err err) : Result<ReplyValue>(std::move(err)) {}
};

// The reply of an operation with no value: null, or its error text.
inline Reply null_or(const Result<void>& r) {
  if (!r.ok()) return Err{r.error()};
  return json();
}
// The pieces written one after the other, as one text.
JsonText json_text_reply(std::initializer_list<std::string_view> pieces);
// A reply's value as JSON: text parsed, a value as it is.
json reply_value(ReplyValue value);
// The page's answer: {"ok":value} or {"err":text}, as one object's dump
// would write them. The value is written where it is rather than copied into
// a new object, since a reply can be megabytes of JSON.
std::string answer_text(const Reply& reply);
// The same bytes, written over the reply's own text where it has the room,
// so that a large answer is not held twice.
std::string answer_text(Reply&& reply);

// One-shot: called exactly once, from whichever thread finished the command.
using Responder = std::function<void(Reply)>;

struct Payload {
  std::optional<json> value;  // nothing: the call carried raw bytes
};

struct Request {
  std::string name;
  Payload payload;
  std::string window;  // label of the calling window
  Responder respond;
};

// What a command's handler receives besides its arguments: the application
// handle (shared state, events, runtime) and the calling window.
struct Call {
  AppHandle& app;
  const std::string& command;
  const std::string& window;
  const Payload& payload;
};

enum class Mode {
  Sync,    // runs on the delivering thread
  Inline,  // the same; the body lives in the table itself
  Async,   // moved into a task of the async runtime before any argument is read
};

// How deeply a page's message may nest. Deeper ones are refused while they
// are parsed, before anything walks them recursively (copies, dumps).
constexpr int kMaxMessageDepth = 128;
// A page's message read as JSON: "malformed bridge message" when it is not
// JSON, nests deeper than kMaxMessageDepth or repeats a key in one object.
Result<json> parse_bridge_message(std::string_view text);

// "invalid args `{key}` for command `{command}`: {reason}".
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);
// "Command {} not found".
std::string not_found(std::string_view name);

// Argument readers, one per kind. Each has a value_type and
// `Result<value_type> read(const Call&) const` whose error is the whole reply.
namespace args {

// The JSON reader's description of a value that is not of the wanted kind.
std::string invalid_type(const json& value, std::string_view expected);
std::string invalid_value(const json& value, std::string_view expected);

Result<std::string> to_string(const json& v);
Result<bool> to_bool(const json& v);
Result<std::uint64_t> to_u64(const json& v);
Result<std::uint32_t> to_u32(const json& v);
Result<std::int64_t> to_i64(const json& v);
Result<std::vector<std::string>> to_strings(const json& v);
inline Result<json> to_json(const json& v) { return v; }

// Finds the member `key`: nullptr when missing; an error for a bytes payload.
Result<const json*> member(const Call& call, const std::string& key);

template <class T>
struct Value {
  using value_type = T;
  std::string key;
  std::function<Result<T>(const json&)> convert;  // error: the reason

  Result<T> read(const Call& call) const {
    auto m = member(call, key);
    if (!m.ok()) return Err{m.error()};
    if (*m == nullptr) {
      return Err{invalid_args(key, call.command, "command " + call.command + " missing required key " + key)};
    }
    auto v = convert(**m);
    if (!v.ok()) return Err{invalid_args(key, call.command, v.error())};
    return std::move(v).value();
  }
};

// Absent when the key is missing or its value is null.
template <class T>
struct Optional {
  using value_type = std::optional<T>;
  Value<T> inner;

  Result<std::optional<T>> read(const Call& call) const {
    auto m = member(call, inner.key);
    if (!m.ok()) return Err{m.error()};
    if (*m == nullptr || (*m)->is_null()) return std::optional<T>{};
    auto v = inner.convert(**m);
    if (!v.ok()) return Err{invalid_args(inner.key, call.command, v.error())};
    return std::optional<T>(std::move(v).value());
  }
};

// Shared state installed with AppHandle::manage; never read from the payload.
template <class T>
struct State {
  using value_type = std::shared_ptr<T>;
  Result<std::shared_ptr<T>> read(const Call& call) const {
    auto s = call.app.template state<T>();
    if (!s) {
      return Err{"state not managed for field `state` on command `" + call.command +
                 "`. You must call `.manage()` before using this command"};
    }
    return s;
  }
};

inline Value<std::string> string(std::string key) { return {std::move(key), to_string}; }
inline Value<bool> boolean(std::string key) { return {std::move(key), to_bool}; }
inline Value<std::uint64_t> u64(std::string key) { return {std::move(key), to_u64}; }
inline Value<std::uint32_t> u32(std::string key) { return {std::move(key), to_u32}; }
inline Value<std::int64_t> i64(std::string key) { return {std::move(key), to_i64}; }
inline Value<std::vector<std::string>> strings(std::string key) { return {std::move(key), to_strings}; }
inline Value<json> value(std::string key) { return {std::move(key), to_json}; }
// A string of at most `max_chars` characters; a longer one gives
// "invalid length {n}, expected at most {max_chars} characters".
Value<std::string> short_string(std::string key, std::size_t max_chars);
// A record read by its type's own reader (error: the reason).
template <class T>
Value<T> record(std::string key, std::function<Result<T>(const json&)> reader) {
  return {std::move(key), std::move(reader)};
}
template <class T>
Optional<T> optional(Value<T> v) {
  return {std::move(v)};
}
template <class T>
State<T> state() {
  return {};
}

}  // namespace args

struct Command {
  std::string name;
  Mode mode;
  // Reads the arguments in order and runs the operation.
  std::function<Reply(const Call&)> run;
  // The keys a call must carry, in reading order.
  std::vector<std::string> required;
  // The labels of the windows whose pages may call it; the permission table
  // is built from these (`Acl::grant_commands`).
  std::vector<std::string> windows{"main"};
};

namespace detail {
template <class F, class Tuple>
Reply read_rest(const Call& call, const F& f, Tuple&& got) {
  return std::apply([&](auto&&... v) -> Reply { return f(call, std::move(v)...); }, std::forward<Tuple>(got));
}
template <class F, class Tuple, class R, class... Rs>
Reply read_rest(const Call& call, const F& f, Tuple&& got, const R& r, const Rs&... rs) {
  auto v = r.read(call);
  if (!v.ok()) return Err{v.error()};
  return read_rest(call, f, std::tuple_cat(std::forward<Tuple>(got), std::make_tuple(std::move(v).value())), rs...);
}
template <class T>
void add_required(std::vector<std::string>& keys, const args::Value<T>& reader) {
  keys.push_back(reader.key);
}
template <class R>
void add_required(std::vector<std::string>& /*keys*/, const R& /*optional or state*/) {}
}  // namespace detail

// A command whose arguments are read by `readers`, in that order; the first
// that fails answers and nothing runs. Otherwise `handler(call, values...)`.
// Callable from the main window only until `windows` says otherwise.
template <class F, class... R>
Command command(std::string name, Mode mode, F handler, R... readers) {
  std::vector<std::string> required;
  (detail::add_required(required, readers), ...);
  return Command{std::move(name), mode,
                 [handler = std::move(handler), ... readers = std::move(readers)](const Call& call) -> Reply {
                   return detail::read_rest(call, handler, std::tuple<>{}, readers...);
                 },
                 std::move(required)};
}

// Matches names byte for byte: first by length, then among the few names of
// that length. Holds the commands only; no state between requests.
class Dispatcher {
 public:
  // Throws std::logic_error on a second command of the same name.
  void add(Command command);
  bool handles(std::string_view name) const { return find(name) != nullptr; }

  // Runs the request when its name is a command (in place, or as a task for an
  // asynchronous one) and returns true; false, with the request untouched,
  // for any other name.
  bool dispatch(AppHandle& app, Request& request) const;

  // Every command, in the order added.
  const std::vector<std::shared_ptr<const Command>>& commands() const { return in_order_; }

 private:
  const std::shared_ptr<const Command>* find(std::string_view name) const;

  std::vector<std::vector<std::shared_ptr<const Command>>> by_length_;
  std::vector<std::shared_ptr<const Command>> in_order_;
  std::size_t min_length_ = SIZE_MAX;
};

}  // namespace host
