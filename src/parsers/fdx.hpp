#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "parsers/parsers.hpp"
#include "parsers/xml_reader.hpp"
#include "support/result.hpp"
#include "support/text.hpp"

// The Final Draft (.fdx) reader and the screenplay segmenter.
namespace parsers::fdx {

inline constexpr std::string_view kParserVersion = "3";

struct FdxParagraphType {
  enum class Kind : std::uint8_t {
    SceneHeading,
    Action,
    Character,
    Dialogue,
    Parenthetical,
    Transition,
    Shot,
    Unknown
  };
  Kind kind = Kind::Unknown;
  std::string value;  // for Unknown: the Type attribute as written

  bool operator==(const FdxParagraphType&) const = default;
};

// One body paragraph: `paragraph_type`, `text`, `scene_number`,
// `paragraph_id`, `dual_dialogue`, `starts_new_page`, `revision_id`,
// `revised`, `script_notes`. A long script has hundreds of thousands of
// paragraphs: the record is 32 bytes, and what few paragraphs have is kept
// behind one pointer.
struct FdxParagraph {
  // Top-level Text runs joined, untrimmed. A view into the text store of the
  // document or screenplay that holds the paragraph, valid while it lives.
  std::string_view text;
  // Characters (Unicode scalar values) in `text`, counted as it was read.
  std::uint32_t chars = 0;
  FdxParagraphType::Kind kind = FdxParagraphType::Kind::Unknown;
  bool dual_dialogue = false;
  bool starts_new_page = false;
  bool revised = false;

  // Points `text` at `view` and counts its characters.
  void set_text(std::string_view view);
  FdxParagraphType paragraph_type() const;
  void set_type(const FdxParagraphType& type);
  std::optional<std::string_view> scene_number() const;
  std::optional<std::string_view> paragraph_id() const;
  void set_ids(std::optional<std::string_view> scene_number, std::optional<std::string_view> paragraph_id);
  std::optional<std::string_view> revision_id() const;
  std::vector<std::string_view> script_notes() const;
  void set_revision(std::optional<std::string_view> revision_id, const std::vector<std::string>& script_notes);

 private:
  enum class Field : char { Number = 1, Id, UnknownType, RevisionId, ScriptNote };
  using FieldValue = std::pair<Field, std::string_view>;
  std::optional<std::string_view> field(Field f) const;
  // Drops the fields of the kinds `drop`, then adds `add`.
  void rewrite(std::initializer_list<Field> drop, std::span<const FieldValue> add);

  // The rare fields, packed in one string: a tag byte, a 4-byte length and
  // the bytes of each. Absent when there is none.
  OptBox<std::string> rare_;
};

// The paragraphs' texts joined by "\n" in one string: a paragraph's text is a
// view into it, and the body of any run of paragraphs laid out there one
// after another is a view too. Shared, never changed once built.
using TextStore = std::shared_ptr<const std::string>;

// A deque: it grows without copying, and its elements stay where they are
// when it moves, so the screenplay keeps it as it is.
using ParagraphList = std::deque<FdxParagraph>;

// Paragraphs that follow one another in a list held elsewhere: a scene's or
// the preamble's. Valid while that list lives.
class ParagraphRange {
 public:
  using iterator = ParagraphList::const_iterator;

  ParagraphRange() = default;
  ParagraphRange(const ParagraphList& list, std::size_t first, std::size_t count)
      : list_(&list), first_(static_cast<std::uint32_t>(first)), count_(static_cast<std::uint32_t>(count)) {}

  iterator begin() const { return list_ ? list_->begin() + static_cast<std::ptrdiff_t>(first_) : iterator{}; }
  iterator end() const { return list_ ? begin() + static_cast<std::ptrdiff_t>(count_) : iterator{}; }
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  const FdxParagraph& operator[](std::size_t i) const { return (*list_)[first_ + i]; }
  const FdxParagraph& front() const { return (*this)[0]; }
  const FdxParagraph& back() const { return (*this)[count_ - 1]; }

 private:
  const ParagraphList* list_ = nullptr;
  // A file under the size cap holds far fewer than 2^32 paragraphs.
  std::uint32_t first_ = 0;
  std::uint32_t count_ = 0;
};

struct FdxDocument {
  std::string title;
  ParagraphList paragraphs;
  std::string parser_version{kParserVersion};
  // What the paragraphs' texts view: all of them, in order, joined by "\n".
  // Copies of the document share it.
  TextStore text_store{};
};

Result<FdxDocument> parse_fdx_xml(std::string_view xml);

// Reads through the source guard, then parses. Errors: "Failed to read {}: {}"
// or the parse error. Emits nothing.
Result<FdxDocument> parse_fdx_file_inner(const std::string& path);

// A read or parse failure with what the command reports about it: the code
// and message of its failure event, and the error text it returns.
struct FdxFailure {
  std::string code;
  std::string message;
  std::string error;
};

// The read-and-parse step of the command: like parse_fdx_file_inner, but a
// failure also carries its event code ("corrupt_fdx" unless the read error
// has a code of its own). `on_bytes` sees the bytes read, before the parse.
Outcome<FdxDocument, FdxFailure> read_fdx_file(const std::string& path,
                                               const std::function<void(std::string_view)>& on_bytes = {});

// --- Segmentation ---------------------------------------------------------

// A line of dialogue and who speaks it, as views into the screenplay's text.
struct AttributedDialogue {
  std::string_view cue;  // the cue paragraph's text, trimmed
  std::string_view text;
  std::optional<std::string_view> parenthetical;  // trimmed
  bool dual = false;

  // The cue before any "(", normalised.
  std::string name() const;
};

struct SceneHeadingInfo {
  std::optional<std::string> int_ext;
  std::optional<std::string> location;
  std::optional<std::string> time_of_day;
  bool operator==(const SceneHeadingInfo&) const = default;
};

// One scene: views into what its screenplay holds. Only what cannot be
// derived is stored: a script of a million one-line scenes must stay within a
// few times its file's size. The heading, its number and id, the body, the
// map and the parsed heading are read from the paragraphs.
struct Scene {
  ParagraphRange paragraphs;  // the heading paragraph first
  std::uint64_t ordinal = 0;  // from 1

  std::string_view heading() const { return paragraphs.front().text; }
  std::optional<std::string_view> scene_number() const { return paragraphs.front().scene_number(); }
  std::optional<std::string_view> heading_paragraph_id() const { return paragraphs.front().paragraph_id(); }
  // 16 hex digits: H(normalised heading "|" number "|" ordinal).
  std::string id() const;
  // The paragraphs' texts joined by "\n", as laid out in the text store.
  std::string_view body() const;
  std::vector<ParagraphSpan> paragraph_map() const;
  SceneHeadingInfo heading_info() const;
  // Each Dialogue paragraph after a cue, with that cue and the parenthetical
  // just before it, if any. A heading or another cue ends a cue's reach;
  // action, a transition or a shot ends a parenthetical's.
  std::vector<AttributedDialogue> dialogue() const;
  std::string_view parser_version() const { return kParserVersion; }
};

struct Preamble {
  ParagraphRange paragraphs;
  std::string_view body;
  std::vector<ParagraphSpan> paragraph_map;
};

// The scenes and preamble view the paragraphs and text held here, which a
// move keeps in place; a copy would leave its views behind, so there is none.
struct Screenplay {
  std::string title;
  std::vector<Scene> scenes;
  std::optional<Preamble> preamble;
  // The kept paragraphs in document order, their texts laid out in the store
  // one after another, so that a scene's body is one view.
  std::unique_ptr<const ParagraphList> paragraphs;
  TextStore text_store{};

  Screenplay() = default;
  Screenplay(Screenplay&&) = default;
  Screenplay& operator=(Screenplay&&) = default;
  Screenplay(const Screenplay&) = delete;
  Screenplay& operator=(const Screenplay&) = delete;
};

// Takes the document by value: its paragraphs and text store move into the
// screenplay. Paragraphs of unknown type leave both; their texts are squeezed
// out of the store in place, or out of a copy when another document shares it.
Screenplay segment(FdxDocument document);

// The texts joined by "\n", and where each lies in that body.
template <class Paragraphs>
std::string paragraphs_body(const Paragraphs& paragraphs) {
  std::size_t total = paragraphs.empty() ? 0 : paragraphs.size() - 1;
  for (const auto& p : paragraphs) total += p.text.size();
  std::string body;
  body.reserve(total);
  bool first = true;
  for (const auto& p : paragraphs) {
    if (!first) body += '\n';
    first = false;
    body += p.text;
  }
  return body;
}

template <class Paragraphs>
std::vector<ParagraphSpan> paragraph_map(const Paragraphs& paragraphs) {
  std::vector<ParagraphSpan> map;
  map.reserve(paragraphs.size());
  std::uint64_t offset = 0;
  for (const auto& p : paragraphs) {
    const std::uint64_t end = offset + p.chars;
    map.push_back(ParagraphSpan{map.size(), offset, end});
    offset = end + 1;
  }
  return map;
}
SceneHeadingInfo parse_heading(std::string_view heading);

// --- JSON -----------------------------------------------------------------

nlohmann::ordered_json to_json(const FdxParagraphType& type);
nlohmann::ordered_json to_json(const FdxParagraph& paragraph);
nlohmann::ordered_json to_json(const FdxDocument& document);
nlohmann::ordered_json to_json(const AttributedDialogue& dialogue);
nlohmann::ordered_json to_json(const SceneHeadingInfo& info);
nlohmann::ordered_json to_json(const Scene& scene);
nlohmann::ordered_json to_json(const Screenplay& screenplay);

}  // namespace parsers::fdx
