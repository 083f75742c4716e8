#include "parsers/fdx.hpp"

#include <array>
#include <cstring>

#include "parsers/fdx_units.hpp"
#include "support/hash.hpp"
#include "source_files/source_guard.hpp"
#include "support/text.hpp"

namespace commands::parsers::fdx {

using xml::EventKind;

namespace {

bool ascii_ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

// "1", or "true"/"yes" in any ASCII case.
bool flag_value(std::string_view v) { return v == "1" || ascii_ieq(v, "true") || ascii_ieq(v, "yes"); }

std::string parse_error(const xml::Reader& reader) { return "XML parse error: " + reader.error(); }

// Appends run text with XML line-end handling: CR LF and a lone CR become LF.
// `checked`: the whole input is known to be UTF-8, so the run is too.
Result<void> append_text(std::string& out, std::string_view raw, bool checked) {
  if (!checked) {
    const std::size_t valid = text::utf8_valid_up_to(raw);
    if (valid != raw.size()) {
      return Err{"Text decode error: invalid utf-8 sequence from index " + std::to_string(valid)};
    }
  }
  text::append_with_lf_line_ends(out, raw);
  return {};
}

Result<void> append_reference(std::string& out, std::string_view reference) {
  auto resolved = resolve_general_ref(reference);
  if (!resolved) return Err{resolved.error()};
  out += *resolved;
  return {};
}

std::string attr_text(std::string_view raw) {
  return text::is_valid_utf8(raw) ? std::string(raw) : text::utf8_lossy(raw);
}

}  // namespace

FdxParagraphType FdxParagraphType::from_attribute(std::string_view type) {
  static constexpr std::array<std::pair<std::string_view, Kind>, 7> kKnown{{
      {"Scene Heading", Kind::SceneHeading},
      {"Action", Kind::Action},
      {"Character", Kind::Character},
      {"Dialogue", Kind::Dialogue},
      {"Parenthetical", Kind::Parenthetical},
      {"Transition", Kind::Transition},
      {"Shot", Kind::Shot},
  }};
  for (const auto& [name, kind] : kKnown) {
    if (type == name) return FdxParagraphType{kind, {}};
  }
  return FdxParagraphType{Kind::Unknown, std::string(type)};
}

FdxParagraphType FdxParagraph::paragraph_type() const {
  FdxParagraphType t{kind, {}};
  if (kind == FdxParagraphType::Kind::Unknown && unknown_type_) t.value = *unknown_type_;
  return t;
}

void FdxParagraph::set_type(FdxParagraphType type) {
  kind = type.kind;
  unknown_type_ = std::nullopt;
  if (kind == FdxParagraphType::Kind::Unknown && !type.value.empty()) unknown_type_ = std::move(type.value);
}

namespace {
const FdxParagraphDetails& no_details() {
  static const FdxParagraphDetails empty;
  return empty;
}
}  // namespace

namespace {
constexpr char kHasNumber = 1;
constexpr char kHasId = 2;
}  // namespace

std::optional<std::string_view> FdxParagraph::scene_number() const {
  if (!ids_ || ((*ids_)[0] & kHasNumber) == 0) return std::nullopt;
  std::uint32_t length = 0;
  std::memcpy(&length, ids_->data() + 1, sizeof length);
  return std::string_view(*ids_).substr(1 + sizeof length, length);
}
std::optional<std::string_view> FdxParagraph::paragraph_id() const {
  if (!ids_ || ((*ids_)[0] & kHasId) == 0) return std::nullopt;
  std::size_t at = 1;
  if (((*ids_)[0] & kHasNumber) != 0) {
    std::uint32_t length = 0;
    std::memcpy(&length, ids_->data() + 1, sizeof length);
    at += sizeof length + length;
  }
  return std::string_view(*ids_).substr(at);
}
void FdxParagraph::set_ids(std::optional<std::string_view> number, std::optional<std::string_view> id) {
  ids_ = std::nullopt;
  if (!number && !id) return;
  std::string& packed = ids_.emplace();
  packed.push_back(static_cast<char>((number ? kHasNumber : 0) | (id ? kHasId : 0)));
  if (number) {
    // A value is at most a file's size, well under 4 GiB.
    const auto length = static_cast<std::uint32_t>(number->size());
    packed.append(reinterpret_cast<const char*>(&length), sizeof length);
    packed.append(*number);
  }
  if (id) packed.append(*id);
}
const std::optional<std::string>& FdxParagraph::revision_id() const {
  return (details ? *details : no_details()).revision_id;
}
const std::vector<std::string>& FdxParagraph::script_notes() const {
  return (details ? *details : no_details()).script_notes;
}

FdxParagraphDetails& FdxParagraph::edit_details() { return details ? *details : details.emplace(); }

namespace {

// The reader and what is known of its input.
struct Source {
  xml::Reader reader;
  // The whole input is valid UTF-8: runs need no check of their own.
  bool utf8_checked = false;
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

ParagraphAttrs extract_paragraph_attrs(std::string_view attribute_text) {
  ParagraphAttrs attrs;
  xml::Attributes it(attribute_text);
  xml::Attribute a;
  while (it.next(a)) {
    if (a.malformed) continue;
    if (a.name == "Type") {
      attrs.type = attr_text(a.value);
    } else if (a.name == "Number") {
      attrs.number = attr_text(a.value);
    } else if (a.name == "id") {
      attrs.id = attr_text(a.value);
    } else if (a.name == "RevisionID") {
      attrs.revision_id = attr_text(a.value);
    } else if (a.name == "StartsNewPage") {
      attrs.starts_new_page = flag_value(a.value);
    }
  }
  return attrs;
}

Result<void> read_dual_dialogue(Source& src, ParagraphList& out);

// Called just after a Paragraph start tag: consumes up to its end tag. With
// `dual`, a DualDialogue directly inside the paragraph (where Final Draft
// writes it) gives its paragraphs there.
Result<ParagraphBody> collect_paragraph_body(Source& src, ParagraphList* dual = nullptr) {
  xml::Reader& reader = src.reader;
  ParagraphBody body;
  std::size_t d = 0;
  bool run_open = false;
  bool note_open = false;
  bool note_text = false;
  std::string note;
  for (;;) {
    const xml::Event& ev = reader.next();
    switch (ev.kind) {
      case EventKind::Error:
        return Err{parse_error(reader)};
      case EventKind::Eof:
        return body;
      case EventKind::Start:
        if (d == 0 && ev.name == "Text") {
          xml::Attributes it(ev.content);
          xml::Attribute a;
          while (it.next(a)) {
            if (a.malformed) continue;
            if ((a.name == "Revised" && flag_value(a.value)) || a.name == "RevisionID") {
              body.revised = true;
              break;
            }
          }
          run_open = true;
          d = 1;
        } else if (d == 0 && ev.name == "ScriptNote") {
          note_open = true;
          d = 1;
        } else if (d == 0 && dual != nullptr && ev.name == "DualDialogue") {
          if (auto r = read_dual_dialogue(src, *dual); !r) return Err{r.error()};
        } else {
          ++d;
          if (ev.name == "Text" && note_open) note_text = true;
        }
        break;
      case EventKind::End:
        if (d == 0) return body;
        if (note_open) {
          if (ev.name == "Text") note_text = false;
          if (d == 1) {
            body.script_notes.push_back(std::move(note));
            note.clear();
            run_open = false;
            note_open = false;
          }
        } else if (d == 1) {
          run_open = false;
        }
        --d;
        break;
      case EventKind::Text:
        if (note_text || (run_open && d == 1)) {
          if (auto r = append_text(note_text ? note : body.text, ev.content, src.utf8_checked); !r) {
            return Err{r.error()};
          }
        }
        break;
      case EventKind::Reference:
        if (note_text || (run_open && d == 1)) {
          if (auto r = append_reference(note_text ? note : body.text, ev.name); !r) return Err{r.error()};
        }
        break;
      default:
        break;
    }
  }
}

Result<FdxParagraph> parse_paragraph(Source& src, ParagraphAttrs attrs, bool dual,
                                     ParagraphList* nested_dual = nullptr) {
  auto body = collect_paragraph_body(src, nested_dual);
  if (!body) return Err{body.error()};
  FdxParagraph p;
  p.set_type(FdxParagraphType::from_attribute(attrs.type));
  p.text = std::move(body->text);
  p.dual_dialogue = dual;
  p.starts_new_page = attrs.starts_new_page;
  p.revised = attrs.revision_id.has_value() || body->revised;
  p.set_ids(attrs.number, attrs.id);
  if (attrs.revision_id || !body->script_notes.empty()) {
    FdxParagraphDetails& d = p.edit_details();
    d.revision_id = std::move(attrs.revision_id);
    d.script_notes = std::move(body->script_notes);
  }
  return p;
}

// The inside of a DualDialogue, consumed up to its end tag.
Result<void> read_dual_dialogue(Source& src, ParagraphList& out) {
  xml::Reader& reader = src.reader;
  std::vector<FdxParagraph> collected;
  std::size_t inner = 0;
  for (;;) {
    const xml::Event& ev = reader.next();
    if (ev.kind == EventKind::Error) return Err{parse_error(reader)};
    if (ev.kind == EventKind::Eof) break;
    if (ev.kind == EventKind::Start) {
      if (inner == 0 && ev.name == "Paragraph") {
        auto p = parse_paragraph(src, extract_paragraph_attrs(ev.content), true);
        if (!p) return Err{p.error()};
        collected.push_back(std::move(*p));
      } else {
        ++inner;
      }
    } else if (ev.kind == EventKind::End) {
      if (inner == 0) break;
      --inner;
    }
  }
  for (auto& p : collected) out.push_back(std::move(p));
  return {};
}

// A body paragraph, and in its place the dual dialogue it wraps. The wrapper
// itself (Type "General" or none) is kept only for text of its own.
Result<void> read_body_paragraph(Source& src, std::string_view attribute_text, ParagraphList& out) {
  ParagraphList dual;
  auto p = parse_paragraph(src, extract_paragraph_attrs(attribute_text), false, &dual);
  if (!p) return Err{p.error()};
  if (dual.empty() || !p->text.empty()) out.push_back(std::move(*p));
  for (auto& d : dual) out.push_back(std::move(d));
  return {};
}

}  // namespace

namespace {

Result<FdxDocument> parse_document(std::string_view xml_text, bool utf8_checked) {
  Source src{xml::Reader(xml_text), utf8_checked};
  xml::Reader& reader = src.reader;
  FdxDocument doc;
  std::size_t depth = 0;
  bool content_open = false;
  bool content_seen = false;
  bool title_page = false;
  std::size_t header_footer = 0;
  for (;;) {
    const xml::Event& ev = reader.next();
    switch (ev.kind) {
      case EventKind::Error:
        return Err{parse_error(reader)};
      case EventKind::Eof:
        return doc;
      case EventKind::Start: {
        const std::string_view name = ev.name;
        if (name == "Content") {
          ++depth;
          if (depth == 2 && !content_seen) {
            content_open = true;
            content_seen = true;
          }
        } else if (name == "Paragraph" && depth == 2 && content_open) {
          if (auto r = read_body_paragraph(src, ev.content, doc.paragraphs); !r) return Err{r.error()};
        } else if (name == "DualDialogue" && depth == 2 && content_open) {
          if (auto r = read_dual_dialogue(src, doc.paragraphs); !r) return Err{r.error()};
        } else if (name == "Paragraph" && title_page && header_footer == 0 && doc.title.empty()) {
          auto body = collect_paragraph_body(src);
          if (!body) return Err{body.error()};
          // A blank line is no title; a later title-page paragraph is tried.
          if (!text::trim_unicode_whitespace(body->text).empty()) doc.title = std::move(body->text);
        } else {
          if (name == "TitlePage") title_page = true;
          // The page header and footer (page numbers such as ".") are no title.
          if (name == "HeaderAndFooter") ++header_footer;
          ++depth;
        }
        break;
      }
      case EventKind::End:
        if (ev.name == "Content" && depth == 2 && content_open) content_open = false;
        if (ev.name == "TitlePage") title_page = false;
        if (ev.name == "HeaderAndFooter" && header_footer > 0) --header_footer;
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
}

}  // namespace

Result<FdxDocument> parse_fdx_xml(std::string_view xml_text) {
  // Only the text runs need to be UTF-8 (markup is half the bytes): each is
  // checked as it is read.
  return parse_document(xml_text, false);
}

Outcome<FdxDocument, FdxFailure> read_fdx_file(const std::string& path) {
  auto text = source_guard::read_source_to_string(path);
  if (!text) {
    const source_guard::ReadError& e = text.error();
    const std::string message = e.message();
    // Something that is not a regular file has no code more precise than the
    // screenplay's own.
    const auto code = e.as<source_guard::NotRegularFile>() ? std::nullopt : source_guard::source_read_failure_code(e);
    return FdxFailure{std::string(code.value_or("corrupt_fdx")), message, "Failed to read " + path + ": " + message};
  }
  // The read has checked the bytes are UTF-8.
  auto doc = parse_document(text.value(), true);
  if (!doc) return FdxFailure{"corrupt_fdx", doc.error(), doc.error()};
  return std::move(doc).value();
}

Result<FdxDocument> parse_fdx_file_inner(const std::string& path) {
  auto r = read_fdx_file(path);
  if (!r) return Err{r.error().error};
  return std::move(r).value();
}

// --- Segmentation ---------------------------------------------------------

namespace {

std::optional<std::string> non_empty(std::string_view s) {
  if (s.empty()) return std::nullopt;
  return std::string(s);
}

// Skips `count` characters of valid UTF-8.
std::string_view drop_chars(std::string_view s, std::size_t count) {
  std::size_t i = 0;
  while (count > 0 && i < s.size()) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    --count;
  }
  return s.substr(i);
}

// Leading White_Space only.
std::string_view trim_start(std::string_view s) {
  const std::string_view both = text::trim_unicode_whitespace(s);
  return s.substr(static_cast<std::size_t>(both.data() - s.data()));
}

}  // namespace

std::string Scene::id() const {
  return hash::fnv1a_hex(fdx_units::normalize(heading()) + "|" + std::string(scene_number().value_or("")) + "|" +
                         std::to_string(ordinal));
}
std::string Scene::body() const { return paragraphs_body(paragraphs); }
std::vector<ParagraphSpan> Scene::paragraph_map() const { return fdx::paragraph_map(paragraphs); }
SceneHeadingInfo Scene::heading_info() const { return parse_heading(heading()); }

SceneHeadingInfo parse_heading(std::string_view heading) {
  static constexpr std::array<std::string_view, 5> kPrefixes{"INT./EXT.", "INT/EXT.", "I/E.", "INT.", "EXT."};
  const std::string_view t = text::trim_unicode_whitespace(heading);
  const std::string upper = text::to_upper_full(t);
  SceneHeadingInfo info;
  for (const auto prefix : kPrefixes) {
    if (!std::string_view(upper).starts_with(prefix)) continue;
    info.int_ext = std::string(prefix);
    const std::string_view rest = trim_start(drop_chars(t, prefix.size()));
    if (rest.empty()) return info;
    const std::size_t sep = rest.rfind(" - ");
    if (sep == std::string_view::npos) {
      info.location = std::string(rest);
    } else {
      info.location = non_empty(text::trim_unicode_whitespace(rest.substr(0, sep)));
      info.time_of_day = non_empty(text::trim_unicode_whitespace(rest.substr(sep + 3)));
    }
    return info;
  }
  info.location = non_empty(t);
  return info;
}

Screenplay segment(FdxDocument document) {
  using Kind = FdxParagraphType::Kind;
  Screenplay play;
  play.title = std::move(document.title);
  ParagraphList& in = document.paragraphs;
  std::optional<Scene> open;
  std::vector<FdxParagraph> preamble;
  std::optional<std::pair<std::string, std::string>> cue;  // cue text, name
  OptBox<std::string> parenthetical;

  auto close_scene = [&] {
    if (!open) return;
    play.scenes.push_back(std::move(*open));
    open.reset();
  };
  // Sizes a new scene's lists from the paragraphs up to the next heading, so
  // that a long script holds no spare capacity.
  auto reserve_scene = [&](Scene& s) {
    std::size_t paragraphs = 1, dialogue = 0;
    for (std::size_t i = 1; i < in.size(); ++i) {
      const Kind k = in[i].kind;
      if (k == Kind::SceneHeading) break;
      paragraphs += k != Kind::Unknown;
      dialogue += k == Kind::Dialogue;
    }
    s.paragraphs.reserve(paragraphs);
    s.dialogue.reserve(dialogue);
  };

  std::size_t headings = 0;
  for (const auto& p : in) headings += p.kind == Kind::SceneHeading;
  play.scenes.reserve(headings);

  // Taken from the front so the document's storage is released as the
  // scenes fill.
  while (!in.empty()) {
    FdxParagraph p = std::move(in.front());
    const Kind kind = p.kind;
    if (kind == Kind::SceneHeading) {
      close_scene();
      Scene s;
      reserve_scene(s);
      s.ordinal = play.scenes.size() + 1;
      s.paragraphs.push_back(std::move(p));
      open = std::move(s);
      cue.reset();
      parenthetical = std::nullopt;
      in.pop_front();
      continue;
    }
    if (kind == Kind::Unknown) {
      in.pop_front();
      continue;
    }
    if (!open) {
      preamble.push_back(std::move(p));
      in.pop_front();
      continue;
    }
    switch (kind) {
      case Kind::Character: {
        std::string cue_text(text::trim_unicode_whitespace(p.text));
        std::string_view before = cue_text;
        if (const std::size_t paren = before.find('('); paren != std::string_view::npos) {
          before = text::trim_unicode_whitespace(before.substr(0, paren));
        }
        std::string name = fdx_units::normalize(before);
        cue.emplace(std::move(cue_text), std::move(name));
        parenthetical = std::nullopt;
        break;
      }
      case Kind::Dialogue:
        if (cue) {
          open->dialogue.push_back(
              AttributedDialogue{cue->first, cue->second, p.text, std::move(parenthetical), p.dual_dialogue});
          parenthetical = std::nullopt;
        }
        break;
      case Kind::Parenthetical:
        parenthetical = std::string(text::trim_unicode_whitespace(p.text));
        break;
      default:  // Action, Transition, Shot
        parenthetical = std::nullopt;
        break;
    }
    open->paragraphs.push_back(std::move(p));
    in.pop_front();
  }
  close_scene();
  if (!preamble.empty()) {
    Preamble pre;
    pre.body = paragraphs_body(preamble);
    pre.paragraph_map = paragraph_map(preamble);
    pre.paragraphs = std::move(preamble);
    play.preamble = std::move(pre);
  }
  return play;
}

// --- JSON -----------------------------------------------------------------

namespace {

std::string_view kind_json_name(FdxParagraphType::Kind kind) {
  using Kind = FdxParagraphType::Kind;
  switch (kind) {
    case Kind::SceneHeading: return "SceneHeading";
    case Kind::Action: return "Action";
    case Kind::Character: return "Character";
    case Kind::Dialogue: return "Dialogue";
    case Kind::Parenthetical: return "Parenthetical";
    case Kind::Transition: return "Transition";
    case Kind::Shot: return "Shot";
    case Kind::Unknown: return "Unknown";
  }
  return "Unknown";
}

template <class Text>
nlohmann::ordered_json opt(const std::optional<Text>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

template <class Items>
nlohmann::ordered_json list(const Items& items) {
  nlohmann::ordered_json a = nlohmann::ordered_json::array();
  for (const auto& item : items) a.push_back(to_json(item));
  return a;
}

}  // namespace

nlohmann::ordered_json to_json(const FdxParagraphType& type) {
  nlohmann::ordered_json j;
  j["type"] = kind_json_name(type.kind);
  if (type.kind == FdxParagraphType::Kind::Unknown) j["value"] = type.value;
  return j;
}

nlohmann::ordered_json to_json(const FdxParagraph& p) {
  nlohmann::ordered_json j;
  j["paragraph_type"] = to_json(p.paragraph_type());
  j["text"] = p.text;
  if (p.scene_number()) j["scene_number"] = *p.scene_number();
  if (p.paragraph_id()) j["paragraph_id"] = *p.paragraph_id();
  if (p.dual_dialogue) j["dual_dialogue"] = true;
  if (p.starts_new_page) j["starts_new_page"] = true;
  if (p.revision_id()) j["revision_id"] = *p.revision_id();
  if (p.revised) j["revised"] = true;
  if (!p.script_notes().empty()) j["script_notes"] = p.script_notes();
  return j;
}

nlohmann::ordered_json to_json(const FdxDocument& d) {
  nlohmann::ordered_json j;
  j["title"] = d.title;
  j["paragraphs"] = list(d.paragraphs);
  j["parser_version"] = d.parser_version;
  return j;
}

nlohmann::ordered_json to_json(const AttributedDialogue& d) {
  nlohmann::ordered_json j;
  j["cue"] = d.cue;
  j["name"] = d.name;
  j["text"] = d.text;
  j["parenthetical"] = opt(d.parenthetical.optional());
  j["dual"] = d.dual;
  return j;
}

nlohmann::ordered_json to_json(const SceneHeadingInfo& info) {
  nlohmann::ordered_json j;
  j["int_ext"] = opt(info.int_ext);
  j["location"] = opt(info.location);
  j["time_of_day"] = opt(info.time_of_day);
  return j;
}

nlohmann::ordered_json to_json(const Scene& s) {
  nlohmann::ordered_json j;
  j["id"] = s.id();
  j["heading"] = s.heading();
  j["paragraphs"] = list(s.paragraphs);
  j["dialogue"] = list(s.dialogue);
  j["body"] = s.body();
  j["paragraph_map"] = list(s.paragraph_map());
  j["scene_number"] = opt(s.scene_number());
  j["heading_paragraph_id"] = opt(s.heading_paragraph_id());
  j["heading_info"] = to_json(s.heading_info());
  j["parser_version"] = s.parser_version();
  j["ordinal"] = s.ordinal;
  return j;
}

nlohmann::ordered_json to_json(const Screenplay& play) {
  nlohmann::ordered_json j;
  j["title"] = play.title;
  j["scenes"] = list(play.scenes);
  if (play.preamble) {
    nlohmann::ordered_json pre;
    pre["paragraphs"] = list(play.preamble->paragraphs);
    pre["body"] = play.preamble->body;
    pre["paragraph_map"] = list(play.preamble->paragraph_map);
    j["preamble"] = std::move(pre);
  } else {
    j["preamble"] = nullptr;
  }
  return j;
}

}  // namespace commands::parsers::fdx
