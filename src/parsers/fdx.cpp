#include "parsers/fdx.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "parsers/fdx_units.hpp"
#include "source_files/source_guard.hpp"
#include "support/hash.hpp"
#include "support/text.hpp"

namespace parsers::fdx {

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

// Whether `name` is the literal: with the length known, the comparison is a
// few loads, not a call. Element and attribute names are compared on every
// event.
template <std::size_t N>
bool is(std::string_view name, const char (&literal)[N]) {
  return name.size() == N - 1 && std::memcmp(name.data(), literal, N - 1) == 0;
}

// White_Space in ASCII: TAB to CR and the space.
bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// support::text::trim_unicode_whitespace, with ASCII ends decided here.
std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  std::size_t end = s.size();
  while (begin < end && ascii_space(s[begin])) ++begin;
  while (end > begin && ascii_space(s[end - 1])) --end;
  s = s.substr(begin, end - begin);
  if (s.empty() || (static_cast<unsigned char>(s.front()) < 0x80 && static_cast<unsigned char>(s.back()) < 0x80)) {
    return s;
  }
  return support::text::trim_unicode_whitespace(s);
}

std::string parse_error(const xml::Reader& reader) { return "XML parse error: " + reader.error(); }

Result<void> append_reference(std::string& out, std::string_view reference) {
  // The predefined entities, without building a string for each.
  static constexpr std::array<std::pair<std::string_view, char>, 5> kPredefined{
      {{"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"apos", '\''}, {"quot", '"'}}};
  for (const auto& [name, c] : kPredefined) {
    if (reference == name) {
      out += c;
      return {};
    }
  }
  auto resolved = resolve_general_ref(reference);
  if (!resolved) return Err{resolved.error()};
  out += *resolved;
  return {};
}

// Characters in valid UTF-8: the bytes that do not continue a sequence,
// counted eight at a time.
std::uint32_t count_chars(std::string_view utf8) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  const char* p = utf8.data();
  std::size_t n = utf8.size();
  std::size_t continuation = 0;
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    if ((w & (kOnes << 7)) == 0) continue;  // ASCII
    // 10xxxxxx: the top bit set and the next one clear; the ones are summed
    // into the top byte.
    const std::uint64_t marks = (w & ~(w << 1) & (kOnes << 7)) >> 7;
    continuation += static_cast<std::size_t>((marks * kOnes) >> 56);
  }
  for (; n > 0; ++p, --n) continuation += (static_cast<unsigned char>(*p) & 0xC0) == 0x80;
  // A paragraph's text is at most a file's size, well under 4 GiB.
  return static_cast<std::uint32_t>(utf8.size() - continuation);
}

}  // namespace

// Records of hundreds of thousands of paragraphs: kept at 32 bytes.
static_assert(sizeof(FdxParagraph) <= 32);

void FdxParagraph::set_text(std::string_view view) {
  text = view;
  chars = count_chars(view);
}

namespace {

// The known types, exactly as written (case-sensitive).
std::optional<FdxParagraphType::Kind> known_kind(std::string_view type) {
  using Kind = FdxParagraphType::Kind;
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
    if (type == name) return kind;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> FdxParagraph::field(Field f) const {
  if (!rare_) return std::nullopt;
  const std::string_view packed = *rare_;
  for (std::size_t at = 0; at < packed.size();) {
    std::uint32_t length = 0;
    std::memcpy(&length, packed.data() + at + 1, sizeof length);
    const std::size_t value = at + 1 + sizeof length;
    if (packed[at] == static_cast<char>(f)) return packed.substr(value, length);
    at = value + length;
  }
  return std::nullopt;
}

void FdxParagraph::rewrite(std::initializer_list<Field> drop, std::span<const FieldValue> add) {
  if (!rare_ && add.empty()) return;
  std::string packed;
  if (rare_) {
    const std::string_view old = *rare_;
    for (std::size_t at = 0; at < old.size();) {
      std::uint32_t length = 0;
      std::memcpy(&length, old.data() + at + 1, sizeof length);
      const std::size_t end = at + 1 + sizeof length + length;
      if (std::find(drop.begin(), drop.end(), static_cast<Field>(old[at])) == drop.end()) {
        packed.append(old.substr(at, end - at));
      }
      at = end;
    }
  }
  for (const auto& [f, v] : add) {
    // A value is at most a file's size, well under 4 GiB.
    const auto length = static_cast<std::uint32_t>(v.size());
    packed += static_cast<char>(f);
    packed.append(reinterpret_cast<const char*>(&length), sizeof length);
    packed.append(v);
  }
  if (packed.empty()) {
    rare_ = std::nullopt;
  } else if (rare_) {
    *rare_ = std::move(packed);
  } else {
    rare_ = std::move(packed);
  }
}

FdxParagraphType FdxParagraph::paragraph_type() const {
  FdxParagraphType t{kind, {}};
  if (kind == FdxParagraphType::Kind::Unknown) t.value = std::string(field(Field::UnknownType).value_or(""));
  return t;
}

void FdxParagraph::set_type(const FdxParagraphType& type) {
  kind = type.kind;
  const FieldValue value{Field::UnknownType, type.value};
  const bool keep = kind == FdxParagraphType::Kind::Unknown && !type.value.empty();
  rewrite({Field::UnknownType}, keep ? std::span(&value, 1) : std::span<const FieldValue>());
}

std::optional<std::string_view> FdxParagraph::scene_number() const { return field(Field::Number); }
std::optional<std::string_view> FdxParagraph::paragraph_id() const { return field(Field::Id); }
std::optional<std::string_view> FdxParagraph::revision_id() const { return field(Field::RevisionId); }

void FdxParagraph::set_ids(std::optional<std::string_view> number, std::optional<std::string_view> id) {
  std::array<FieldValue, 2> add;
  std::size_t n = 0;
  if (number) add[n++] = {Field::Number, *number};
  if (id) add[n++] = {Field::Id, *id};
  rewrite({Field::Number, Field::Id}, std::span(add.data(), n));
}

std::vector<std::string_view> FdxParagraph::script_notes() const {
  std::vector<std::string_view> notes;
  if (!rare_) return notes;
  const std::string_view packed = *rare_;
  for (std::size_t at = 0; at < packed.size();) {
    std::uint32_t length = 0;
    std::memcpy(&length, packed.data() + at + 1, sizeof length);
    const std::size_t value = at + 1 + sizeof length;
    if (packed[at] == static_cast<char>(Field::ScriptNote)) notes.push_back(packed.substr(value, length));
    at = value + length;
  }
  return notes;
}

void FdxParagraph::set_revision(std::optional<std::string_view> revision_id,
                                const std::vector<std::string>& script_notes) {
  std::vector<FieldValue> add;
  if (revision_id || !script_notes.empty()) {
    add.reserve(1 + script_notes.size());
    if (revision_id) add.emplace_back(Field::RevisionId, *revision_id);
    for (const auto& note : script_notes) add.emplace_back(Field::ScriptNote, note);
  }
  rewrite({Field::RevisionId, Field::ScriptNote}, add);
}

namespace {

// A Paragraph's attributes as written, or repaired where they are not UTF-8.
struct ParagraphAttrs {
  std::string_view type;
  std::optional<std::string_view> number;
  std::optional<std::string_view> id;
  std::optional<std::string_view> revision_id;
  bool starts_new_page = false;
  // Made only for a value that is not UTF-8.
  std::unique_ptr<std::array<std::string, 4>> repaired;
};

// `utf8_checked`: the whole input is known to be UTF-8.
void read_paragraph_attrs(std::string_view attribute_text, bool utf8_checked, ParagraphAttrs& attrs) {
  auto value = [&](std::string_view raw, std::size_t slot) -> std::string_view {
    if (utf8_checked || support::text::is_valid_utf8(raw)) return raw;
    if (!attrs.repaired) attrs.repaired = std::make_unique<std::array<std::string, 4>>();
    return (*attrs.repaired)[slot] = support::text::utf8_lossy(raw);
  };
  xml::Attributes it(attribute_text);
  xml::Attribute a;
  while (it.next(a)) {
    if (a.malformed) continue;
    if (is(a.name, "Type")) {
      attrs.type = value(a.value, 0);
    } else if (is(a.name, "Number")) {
      attrs.number = value(a.value, 1);
    } else if (is(a.name, "id")) {
      attrs.id = value(a.value, 2);
    } else if (is(a.name, "RevisionID")) {
      attrs.revision_id = value(a.value, 3);
    } else if (is(a.name, "StartsNewPage")) {
      attrs.starts_new_page = flag_value(a.value);
    }
  }
}

// What a paragraph holds beside its text.
struct ParagraphBody {
  std::vector<std::string> script_notes;
  bool revised = false;
};

// A body paragraph that holds dual dialogue, as Final Draft writes it: the
// dual paragraphs come after it, and it stays only with text or script notes
// of its own.
struct Wrapper {
  std::size_t mark = 0;        // the store's size before the paragraph
  std::size_t paragraphs = 0;  // paragraphs stored before it
  std::size_t start = 0;       // where its text began in the store
  bool seen = false;           // whether its dual dialogue began
  std::string own;             // its text once that began
  std::vector<FdxParagraph> dual;
};

// Reads the body paragraphs into one text store: each paragraph's text is
// appended where it is read, after a "\n" when another came before it. The
// views handed out while reading only carry sizes; the finished store
// places them.
class DocumentParser {
 public:
  DocumentParser(std::string_view xml_text, bool utf8_checked) : reader_(xml_text), utf8_checked_(utf8_checked) {
    // The text is never longer than the input: one allocation, and pages
    // that are never written are never resident.
    store_.reserve(xml_text.size());
  }

  Result<FdxDocument> parse() &&;

 private:
  std::size_t open_text() {
    if (stored_++ > 0) store_ += '\n';
    return store_.size();
  }
  // Stores `text` as the next paragraph's.
  void place(FdxParagraph& p, std::string_view text) {
    const std::size_t start = open_text();
    store_ += text;
    p.text = std::string_view(store_).substr(start);
  }
  Result<void> append_text(std::string& out, std::string_view raw) const;
  Result<ParagraphBody> collect_body(std::string& out, Wrapper* wrapper = nullptr);
  // Reads a Paragraph's attributes and content into `p`.
  Result<void> read_paragraph(std::string_view attribute_text, bool dual, FdxParagraph& p, Wrapper* wrapper = nullptr);
  Result<void> read_dual_dialogue(std::vector<FdxParagraph>& out);
  Result<void> read_body_paragraph(std::string_view attribute_text);
  Result<void> read_title_paragraph();

  xml::Reader reader_;
  // The whole input is valid UTF-8: runs need no check of their own.
  bool utf8_checked_ = false;
  std::string store_;
  std::size_t stored_ = 0;  // paragraphs whose text the store holds
  FdxDocument doc_;
};

// Appends run text with XML line-end handling: CR LF and a lone CR become LF.
Result<void> DocumentParser::append_text(std::string& out, std::string_view raw) const {
  if (!utf8_checked_) {
    const std::size_t valid = support::text::utf8_valid_up_to(raw);
    if (valid != raw.size()) {
      return Err{"Text decode error: invalid utf-8 sequence from index " + std::to_string(valid)};
    }
  }
  support::text::append_with_lf_line_ends(out, raw);
  return {};
}

// Called just after a Paragraph start tag: consumes up to its end tag,
// appending its text to `out`. With a `wrapper`, a DualDialogue directly
// inside the paragraph (where Final Draft writes it) gives its paragraphs
// there, and the paragraph's own text moves out of the store.
Result<ParagraphBody> DocumentParser::collect_body(std::string& out, Wrapper* wrapper) {
  ParagraphBody body;
  std::string* target = &out;
  std::size_t d = 0;
  bool run_open = false;
  bool note_open = false;
  bool note_text = false;
  std::string note;
  for (;;) {
    // Character data outside the runs and notes is never read.
    const xml::Event& ev = reader_.next(note_text || (run_open && d == 1));
    switch (ev.kind) {
      case EventKind::Error: return Err{parse_error(reader_)};
      case EventKind::Eof: return body;
      case EventKind::Start:
        if (d == 0 && is(ev.name, "Text")) {
          xml::Attributes it(ev.content);
          xml::Attribute a;
          while (it.next(a)) {
            if (a.malformed) continue;
            if ((is(a.name, "Revised") && flag_value(a.value)) || is(a.name, "RevisionID")) {
              body.revised = true;
              break;
            }
          }
          run_open = true;
          d = 1;
        } else if (d == 0 && is(ev.name, "ScriptNote")) {
          note_open = true;
          d = 1;
        } else if (d == 0 && wrapper != nullptr && is(ev.name, "DualDialogue")) {
          if (!wrapper->seen) {
            wrapper->seen = true;
            wrapper->own.assign(store_, wrapper->start);
            store_.resize(wrapper->mark);
            stored_ = wrapper->paragraphs;
            target = &wrapper->own;
          }
          if (auto r = read_dual_dialogue(wrapper->dual); !r) return Err{r.error()};
        } else {
          ++d;
          if (is(ev.name, "Text") && note_open) note_text = true;
        }
        break;
      case EventKind::End:
        if (d == 0) return body;
        if (note_open) {
          if (is(ev.name, "Text")) note_text = false;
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
          if (auto r = append_text(note_text ? note : *target, ev.content); !r) return Err{r.error()};
        }
        break;
      case EventKind::Reference:
        if (note_text || (run_open && d == 1)) {
          if (auto r = append_reference(note_text ? note : *target, ev.name); !r) return Err{r.error()};
        }
        break;
      default: break;
    }
  }
}

Result<void> DocumentParser::read_paragraph(std::string_view attribute_text, bool dual, FdxParagraph& p,
                                            Wrapper* wrapper) {
  ParagraphAttrs attrs;
  read_paragraph_attrs(attribute_text, utf8_checked_, attrs);
  const std::size_t start = open_text();
  if (wrapper != nullptr) wrapper->start = start;
  auto body = collect_body(store_, wrapper);
  if (!body) return Err{body.error()};
  p.set_text(wrapper != nullptr && wrapper->seen ? std::string_view(wrapper->own)
                                                 : std::string_view(store_).substr(start));
  if (const auto kind = known_kind(attrs.type)) {
    p.kind = *kind;
  } else {
    p.set_type(FdxParagraphType{FdxParagraphType::Kind::Unknown, std::string(attrs.type)});
  }
  p.dual_dialogue = dual;
  p.starts_new_page = attrs.starts_new_page;
  p.revised = attrs.revision_id.has_value() || body->revised;
  if (attrs.number || attrs.id) p.set_ids(attrs.number, attrs.id);
  if (attrs.revision_id || !body->script_notes.empty()) p.set_revision(attrs.revision_id, body->script_notes);
  return {};
}

// The inside of a DualDialogue, consumed up to its end tag.
Result<void> DocumentParser::read_dual_dialogue(std::vector<FdxParagraph>& out) {
  std::size_t inner = 0;
  for (;;) {
    const xml::Event& ev = reader_.next(false);
    if (ev.kind == EventKind::Error) return Err{parse_error(reader_)};
    if (ev.kind == EventKind::Eof) return {};
    if (ev.kind == EventKind::Start) {
      if (inner == 0 && is(ev.name, "Paragraph")) {
        if (auto r = read_paragraph(ev.content, true, out.emplace_back()); !r) return Err{r.error()};
      } else {
        ++inner;
      }
    } else if (ev.kind == EventKind::End) {
      if (inner == 0) return {};
      --inner;
    }
  }
}

// A body paragraph, and in its place the dual dialogue it wraps. The wrapper
// itself (Type "General" or none) is kept only for text or script notes of
// its own.
Result<void> DocumentParser::read_body_paragraph(std::string_view attribute_text) {
  Wrapper w;
  w.mark = store_.size();
  w.paragraphs = stored_;
  // Read in place; the dual paragraphs it wraps come after it.
  FdxParagraph& p = doc_.paragraphs.emplace_back();
  if (auto r = read_paragraph(attribute_text, false, p, &w); !r) return Err{r.error()};
  if (!w.seen) return {};
  if (w.dual.empty() || !w.own.empty() || !p.script_notes().empty()) {
    // The dual paragraphs were stored without the wrapper: store them again
    // after it.
    const std::string dual_text = store_.substr(w.mark);
    store_.resize(w.mark);
    stored_ = w.paragraphs;
    place(p, w.own);
    std::size_t at = w.paragraphs > 0 ? 1 : 0;
    for (auto& d : w.dual) {
      place(d, std::string_view(dual_text).substr(at, d.text.size()));
      at += d.text.size() + 1;
    }
  } else {
    doc_.paragraphs.pop_back();
  }
  for (auto& d : w.dual) doc_.paragraphs.push_back(std::move(d));
  return {};
}

// A title-page paragraph: the first one that is not blank is the title.
Result<void> DocumentParser::read_title_paragraph() {
  std::string title;
  auto body = collect_body(title);
  if (!body) return Err{body.error()};
  if (!support::text::trim_unicode_whitespace(title).empty()) doc_.title = std::move(title);
  return {};
}

Result<FdxDocument> DocumentParser::parse() && {
  std::size_t depth = 0;
  bool content_open = false;
  bool content_seen = false;
  bool title_page = false;
  std::size_t header_footer = 0;
  for (;;) {
    const xml::Event& ev = reader_.next(false);
    switch (ev.kind) {
      case EventKind::Error: return Err{parse_error(reader_)};
      case EventKind::Eof: {
        // Place every view in the finished store, where the texts lie one
        // after another.
        auto store = std::make_shared<std::string>(std::move(store_));
        std::size_t at = 0;
        for (auto& p : doc_.paragraphs) {
          p.text = std::string_view(store->data() + at, p.text.size());
          at += p.text.size() + 1;
        }
        doc_.text_store = std::move(store);
        return std::move(doc_);
      }
      case EventKind::Start: {
        const std::string_view name = ev.name;
        if (is(name, "Content")) {
          ++depth;
          if (depth == 2 && !content_seen) {
            content_open = true;
            content_seen = true;
          }
        } else if (is(name, "Paragraph") && depth == 2 && content_open) {
          if (auto r = read_body_paragraph(ev.content); !r) return Err{r.error()};
        } else if (is(name, "DualDialogue") && depth == 2 && content_open) {
          std::vector<FdxParagraph> dual;
          if (auto r = read_dual_dialogue(dual); !r) return Err{r.error()};
          for (auto& p : dual) doc_.paragraphs.push_back(std::move(p));
        } else if (is(name, "Paragraph") && title_page && header_footer == 0 && doc_.title.empty()) {
          if (auto r = read_title_paragraph(); !r) return Err{r.error()};
        } else {
          if (is(name, "TitlePage")) title_page = true;
          // The page header and footer (page numbers such as ".") are no title.
          if (is(name, "HeaderAndFooter")) ++header_footer;
          ++depth;
        }
        break;
      }
      case EventKind::End:
        if (is(ev.name, "Content") && depth == 2 && content_open) content_open = false;
        if (is(ev.name, "TitlePage")) title_page = false;
        if (is(ev.name, "HeaderAndFooter") && header_footer > 0) --header_footer;
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
}

Result<FdxDocument> parse_document(std::string_view xml_text, bool utf8_checked) {
  return DocumentParser(xml_text, utf8_checked).parse();
}

}  // namespace

Result<FdxDocument> parse_fdx_xml(std::string_view xml_text) {
  // Only the text runs need to be UTF-8 (markup is half the bytes): each is
  // checked as it is read.
  return parse_document(xml_text, false);
}

Outcome<FdxDocument, FdxFailure> read_fdx_file(const std::string& path,
                                               const std::function<void(std::string_view)>& on_bytes) {
  auto text = source_files::source_guard::read_source_to_string(path);
  if (!text) {
    const source_files::source_guard::ReadError& e = text.error();
    const std::string message = e.message();
    // Something that is not a regular file has no code more precise than the
    // screenplay's own.
    const auto code = e.as<source_files::source_guard::NotRegularFile>()
                          ? std::nullopt
                          : source_files::source_guard::source_read_failure_code(e);
    return FdxFailure{std::string(code.value_or("corrupt_fdx")), message, "Failed to read " + path + ": " + message};
  }
  if (on_bytes) on_bytes(text.value());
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
  const std::string_view both = support::text::trim_unicode_whitespace(s);
  return s.substr(static_cast<std::size_t>(both.data() - s.data()));
}

}  // namespace

namespace {

// The texts of paragraphs laid out one after another in a store, as one view.
std::string_view laid_out_body(const ParagraphRange& paragraphs) {
  if (paragraphs.empty()) return {};
  const char* begin = paragraphs.front().text.data();
  const std::string_view last = paragraphs.back().text;
  return std::string_view(begin, static_cast<std::size_t>(last.data() + last.size() - begin));
}

}  // namespace

std::string Scene::id() const {
  return support::hash::fnv1a_hex(fdx_units::normalize(heading()) + "|" + std::string(scene_number().value_or("")) +
                                  "|" + std::to_string(ordinal));
}
std::string_view Scene::body() const { return laid_out_body(paragraphs); }
std::vector<ParagraphSpan> Scene::paragraph_map() const { return fdx::paragraph_map(paragraphs); }
SceneHeadingInfo Scene::heading_info() const { return parse_heading(heading()); }

std::vector<AttributedDialogue> Scene::dialogue() const {
  using Kind = FdxParagraphType::Kind;
  std::vector<AttributedDialogue> lines;
  std::optional<std::string_view> cue;
  std::optional<std::string_view> parenthetical;
  for (const auto& p : paragraphs) {
    switch (p.kind) {
      case Kind::Character:
        cue = trim(p.text);
        parenthetical.reset();
        break;
      case Kind::Dialogue:
        if (cue) {
          lines.push_back(AttributedDialogue{*cue, p.text, parenthetical, p.dual_dialogue});
          parenthetical.reset();
        }
        break;
      case Kind::Parenthetical: parenthetical = trim(p.text); break;
      default:  // the heading, Action, Transition, Shot
        parenthetical.reset();
        break;
    }
  }
  return lines;
}

std::string AttributedDialogue::name() const {
  std::string_view before = cue;
  if (const std::size_t paren = before.find('('); paren != std::string_view::npos) {
    before = support::text::trim_unicode_whitespace(before.substr(0, paren));
  }
  return fdx_units::normalize(before);
}

SceneHeadingInfo parse_heading(std::string_view heading) {
  static constexpr std::array<std::string_view, 5> kPrefixes{"INT./EXT.", "INT/EXT.", "I/E.", "INT.", "EXT."};
  const std::string_view t = support::text::trim_unicode_whitespace(heading);
  const std::string upper = support::text::to_upper_full(t);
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
      info.location = non_empty(support::text::trim_unicode_whitespace(rest.substr(0, sep)));
      info.time_of_day = non_empty(support::text::trim_unicode_whitespace(rest.substr(sep + 3)));
    }
    return info;
  }
  info.location = non_empty(t);
  return info;
}

namespace {

// Lays the texts of the paragraphs a screenplay keeps (all but those of
// unknown type) out one after another, joined by "\n", so that a scene's
// body is one view. A parsed document's store holds them so already unless
// it has paragraphs of unknown type: those are squeezed out, in place when
// nothing else shares the store. Points each kept paragraph at its text there.
// Counts the headings on the way, so that the segmenter needs no pass of its
// own for them.
struct LaidOut {
  TextStore store;
  bool any_unknown = false;
  std::size_t headings = 0;
};

LaidOut lay_out(ParagraphList& paragraphs, const TextStore& store) {
  using Kind = FdxParagraphType::Kind;
  LaidOut laid;
  bool in_order = store != nullptr;
  std::size_t at = 0;
  std::size_t kept = 0;
  std::size_t kept_bytes = 0;
  for (const auto& p : paragraphs) {
    in_order = in_order && p.text.data() == store->data() + at;
    at += p.text.size() + 1;
    if (p.kind == Kind::Unknown) {
      laid.any_unknown = true;
    } else {
      ++kept;
      kept_bytes += p.text.size();
      laid.headings += p.kind == Kind::SceneHeading;
    }
  }
  if (in_order && !laid.any_unknown) {
    laid.store = store;
    return laid;
  }
  std::shared_ptr<std::string> out;
  if (in_order && store.use_count() == 1) {
    // Only this document holds it, and every text moves towards the front,
    // never over one still to move.
    out = std::const_pointer_cast<std::string>(store);
  } else {
    out = std::make_shared<std::string>(kept_bytes + (kept > 0 ? kept - 1 : 0), '\0');
  }
  char* base = out->data();
  std::size_t written = 0;
  bool first = true;
  for (auto& p : paragraphs) {
    if (p.kind == Kind::Unknown) continue;
    if (!first) base[written++] = '\n';
    first = false;
    if (!p.text.empty()) std::memmove(base + written, p.text.data(), p.text.size());
    p.text = std::string_view(base + written, p.text.size());
    written += p.text.size();
  }
  out->resize(written);
  laid.store = std::move(out);
  return laid;
}

}  // namespace

Screenplay segment(FdxDocument document) {
  using Kind = FdxParagraphType::Kind;
  Screenplay play;
  play.title = std::move(document.title);
  auto list = std::make_unique<ParagraphList>(std::move(document.paragraphs));
  LaidOut laid = lay_out(*list, document.text_store);
  play.text_store = std::move(laid.store);
  document.text_store.reset();
  if (laid.any_unknown) std::erase_if(*list, [](const FdxParagraph& p) { return p.kind == Kind::Unknown; });
  play.scenes.reserve(laid.headings);

  // The scenes run from each heading to the next; what comes before the
  // first is the preamble.
  std::size_t preamble = list->size();
  std::size_t first_paragraph = 0;
  auto close_scene = [&](std::size_t end) {
    if (preamble == list->size()) return;
    play.scenes.push_back(Scene{ParagraphRange(*list, first_paragraph, end - first_paragraph), play.scenes.size() + 1});
  };
  std::size_t i = 0;
  for (auto it = list->begin(); it != list->end(); ++it, ++i) {
    if (it->kind != Kind::SceneHeading) continue;
    close_scene(i);
    if (preamble == list->size()) preamble = i;
    first_paragraph = i;
  }
  close_scene(list->size());
  if (preamble > 0) {
    Preamble pre;
    pre.paragraphs = ParagraphRange(*list, 0, preamble);
    pre.body = laid_out_body(pre.paragraphs);
    pre.paragraph_map = paragraph_map(pre.paragraphs);
    play.preamble = std::move(pre);
  }
  play.paragraphs = std::move(list);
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
  if (const auto notes = p.script_notes(); !notes.empty()) {
    nlohmann::ordered_json a = nlohmann::ordered_json::array();
    for (const std::string_view note : notes) a.push_back(note);
    j["script_notes"] = std::move(a);
  }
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
  j["name"] = d.name();
  j["text"] = d.text;
  j["parenthetical"] = opt(d.parenthetical);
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
  j["dialogue"] = list(s.dialogue());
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

}  // namespace parsers::fdx
