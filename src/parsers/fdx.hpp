#pragma once

#include <cstdint>
#include <deque>
#include <optional>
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
namespace commands::parsers::fdx {

inline constexpr std::string_view kParserVersion = "3";

struct FdxParagraphType {
  enum class Kind : std::uint8_t { SceneHeading, Action, Character, Dialogue, Parenthetical, Transition, Shot, Unknown };
  Kind kind = Kind::Unknown;
  std::string value;  // for Unknown: the Type attribute as written

  // Exact, case-sensitive mapping of the Type attribute.
  static FdxParagraphType from_attribute(std::string_view type);
  bool operator==(const FdxParagraphType&) const = default;
};

// What few paragraphs have, kept behind one pointer: a long script has
// hundreds of thousands of paragraphs, and their records must stay small.
struct FdxParagraphDetails {
  std::optional<std::string> revision_id;
  std::vector<std::string> script_notes;
  bool operator==(const FdxParagraphDetails&) const = default;
};

// One body paragraph: `paragraph_type`, `text`, `scene_number`,
// `paragraph_id`, `dual_dialogue`, `starts_new_page`, `revision_id`,
// `revised`, `script_notes`.
struct FdxParagraph {
  std::string text;  // top-level Text runs joined, untrimmed
  FdxParagraphType::Kind kind = FdxParagraphType::Kind::Unknown;
  bool dual_dialogue = false;
  bool starts_new_page = false;
  bool revised = false;
  OptBox<FdxParagraphDetails> details;

  FdxParagraphType paragraph_type() const;
  void set_type(FdxParagraphType type);
  std::optional<std::string_view> scene_number() const;
  std::optional<std::string_view> paragraph_id() const;
  void set_ids(std::optional<std::string_view> scene_number, std::optional<std::string_view> paragraph_id);
  const std::optional<std::string>& revision_id() const;
  const std::vector<std::string>& script_notes() const;
  // Creates the details on first use.
  FdxParagraphDetails& edit_details();

 private:
  // A heading's number and id packed into one string behind one pointer: a
  // flag byte, the number's length (4 bytes) and bytes, then the id's bytes.
  // Absent when there is neither.
  OptBox<std::string> ids_;
  // For Unknown: the Type attribute as written, when not empty.
  OptBox<std::string> unknown_type_;
};

// A deque: it grows without copying and the segmenter frees it from the
// front as the paragraphs move into their scenes.
using ParagraphList = std::deque<FdxParagraph>;

struct FdxDocument {
  std::string title;
  ParagraphList paragraphs;
  std::string parser_version{kParserVersion};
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
// has a code of its own).
Outcome<FdxDocument, FdxFailure> read_fdx_file(const std::string& path);

// --- Segmentation ---------------------------------------------------------

struct AttributedDialogue {
  std::string cue;
  std::string name;
  std::string text;
  OptBox<std::string> parenthetical;
  bool dual = false;
};

struct SceneHeadingInfo {
  std::optional<std::string> int_ext;
  std::optional<std::string> location;
  std::optional<std::string> time_of_day;
  bool operator==(const SceneHeadingInfo&) const = default;
};

// One scene. Only what cannot be derived is stored: a script of a million
// one-line scenes must stay within a few times its file's size. The heading,
// its number and id, the body, the map and the parsed heading are read from
// the paragraphs.
struct Scene {
  std::vector<FdxParagraph> paragraphs;  // the heading paragraph first
  std::vector<AttributedDialogue> dialogue;
  std::uint64_t ordinal = 0;             // from 1

  const std::string& heading() const { return paragraphs.front().text; }
  std::optional<std::string_view> scene_number() const { return paragraphs.front().scene_number(); }
  std::optional<std::string_view> heading_paragraph_id() const { return paragraphs.front().paragraph_id(); }
  // 16 hex digits: H(normalised heading "|" number "|" ordinal).
  std::string id() const;
  std::string body() const;
  std::vector<ParagraphSpan> paragraph_map() const;
  SceneHeadingInfo heading_info() const;
  std::string_view parser_version() const { return kParserVersion; }
};

struct Preamble {
  std::vector<FdxParagraph> paragraphs;
  std::string body;
  std::vector<ParagraphSpan> paragraph_map;
};

struct Screenplay {
  std::string title;
  std::vector<Scene> scenes;
  std::optional<Preamble> preamble;
};

// Takes the document by value: its paragraphs move into the scenes.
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
    const std::uint64_t end = offset + text::char_count(p.text);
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

}  // namespace commands::parsers::fdx
