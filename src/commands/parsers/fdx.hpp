#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/parsers/parsers.hpp"
#include "commands/parsers/xml_reader.hpp"
#include "result.hpp"

// The Final Draft (.fdx) reader and the screenplay segmenter.
namespace commands::parsers::fdx {

inline constexpr std::string_view kParserVersion = "3";

struct FdxParagraphType {
  enum class Kind : std::uint8_t { SceneHeading, Action, Character, Dialogue, Parenthetical, Transition, Shot, Unknown };
  Kind kind = Kind::Unknown;
  std::string value;  // the Type attribute as written, kept for Unknown only

  // Exact, case-sensitive mapping of the Type attribute.
  static FdxParagraphType from_attribute(std::string_view type);
  bool operator==(const FdxParagraphType&) const = default;
};

struct FdxParagraph {
  FdxParagraphType paragraph_type;
  std::string text;  // top-level Text runs joined, untrimmed
  std::optional<std::string> scene_number;
  std::optional<std::string> paragraph_id;
  bool dual_dialogue = false;
  bool starts_new_page = false;
  std::optional<std::string> revision_id;
  bool revised = false;
  std::vector<std::string> script_notes;
};

struct FdxDocument {
  std::string title;
  std::vector<FdxParagraph> paragraphs;
  std::string parser_version{kParserVersion};
};

struct ParagraphAttrs {
  std::string type;
  std::optional<std::string> number;
  std::optional<std::string> id;
  std::optional<std::string> revision_id;
  bool starts_new_page = false;
};

struct ParagraphBody {
  std::string text;
  std::vector<std::string> script_notes;
  bool revised = false;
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
std::variant<FdxDocument, FdxFailure> read_fdx_file(const std::string& path);

ParagraphAttrs extract_paragraph_attrs(std::string_view attribute_text);

// Called just after a Paragraph start tag: consumes up to its end tag.
Result<ParagraphBody> collect_paragraph_body(xml::Reader& reader);

Result<FdxParagraph> parse_paragraph(xml::Reader& reader, ParagraphAttrs attrs, bool dual);

// --- Segmentation ---------------------------------------------------------

struct AttributedDialogue {
  std::string cue;
  std::string name;
  std::string text;
  std::optional<std::string> parenthetical;
  bool dual = false;
};

struct SceneHeadingInfo {
  std::optional<std::string> int_ext;
  std::optional<std::string> location;
  std::optional<std::string> time_of_day;
  bool operator==(const SceneHeadingInfo&) const = default;
};

struct Scene {
  std::string id;
  std::string heading;
  std::vector<FdxParagraph> paragraphs;
  std::vector<AttributedDialogue> dialogue;
  std::string body;
  std::vector<ParagraphSpan> paragraph_map;
  std::optional<std::string> scene_number;
  std::optional<std::string> heading_paragraph_id;
  SceneHeadingInfo heading_info;
  std::string parser_version{kParserVersion};
  std::uint64_t ordinal = 0;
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

std::string paragraphs_body(const std::vector<FdxParagraph>& paragraphs);
std::vector<ParagraphSpan> paragraph_map(const std::vector<FdxParagraph>& paragraphs);
void finish_scene(Scene& scene);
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
