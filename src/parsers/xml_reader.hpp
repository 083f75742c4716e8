#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// A small XML pull reader over text held in memory. It never expands or
// fetches anything: a document type declaration is skipped whole (so no
// entity it declares is ever defined), references come out unresolved as
// their own events, and attribute values are handed over raw.
namespace parsers::xml {

enum class EventKind : std::uint8_t {
  Start,      // <name attrs>
  End,        // </name>
  Empty,      // <name attrs/>, never split into a start and an end
  Text,       // raw character data between markup and references, blank or not
  Reference,  // &name; or &#...; (name holds what lies between & and ;)
  CData,      // <![CDATA[...]]>
  Comment,    // <!--...-->
  Decl,       // <?xml ...?>
  PI,         // <?target ...?>
  DocType,    // <!DOCTYPE ...>, internal subset included, never interpreted
  Eof,
  Error,
};

struct Event {
  EventKind kind = EventKind::Eof;
  // Element name (Start, End, Empty), reference body (Reference) or PI target.
  std::string_view name;
  // Attribute text after the name (Start, Empty), raw text (Text) or the
  // inside of CData, Comment, Decl, PI and DocType.
  std::string_view content;
};

struct Attribute {
  std::string_view name;
  std::string_view value;  // raw, between the quotes
  bool malformed = false;  // missing "=", missing or unclosed quote, empty name
};

// Walks the attribute text of a start or empty tag.
class Attributes {
 public:
  explicit Attributes(std::string_view text) : text_(text) {}
  // False once the text is exhausted.
  bool next(Attribute& out);

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

class Reader {
 public:
  // Deeper documents are refused: nothing a file holds can make the callers'
  // state grow without bound.
  static constexpr std::size_t kMaxDepth = 1024;

  explicit Reader(std::string_view input);

  // The next event. After an Error every further call returns Error again;
  // after Eof, Eof. An element still open at the end of input, or input with
  // no element at all, is an Error: a truncated document is never complete.
  // With `text` false, character data is stepped over without an event
  // (references still come as events: they can be malformed).
  const Event& next(bool text = true);

  const std::string& error() const { return error_; }
  // Elements currently open.
  std::size_t depth() const { return open_.size(); }
  // Whether all input has been consumed; after an Error, that the error is
  // the end of input arriving early rather than malformed markup.
  bool exhausted() const { return pos_ >= in_.size(); }

 private:
  const Event& fail(std::size_t at, std::string message);
  // At the end of input, or after it or an error: what comes instead of an event.
  const Event& finish();
  const Event& emit(EventKind kind, std::string_view name, std::string_view content);
  const Event& read_markup();
  // Where the text at pos_ ends: the first "<" or "&", or the end of input.
  std::size_t text_end();
  const Event& read_reference();
  const Event& read_bang(std::size_t start);
  const Event& read_pi(std::size_t start);
  const Event& read_end_tag(std::size_t start);
  const Event& read_start_tag(std::size_t start);

  std::string_view in_;
  std::size_t pos_ = 0;
  bool seen_root_ = false;
  bool done_ = false;
  // The first "<" at or after lt_from_ (or the input's size): the last
  // search for the end of a text run, kept for the pieces after it.
  std::size_t lt_from_ = SIZE_MAX;
  std::size_t next_lt_ = 0;
  std::vector<std::string_view> open_;
  Event event_;
  std::string error_;
};

}  // namespace parsers::xml
