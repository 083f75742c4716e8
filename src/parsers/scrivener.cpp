#include "parsers/scrivener.hpp"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <variant>

#include "diagnostics/logging.hpp"
#include "parsers/rtf.hpp"
#include "source_files/cloud_sync.hpp"
#include "support/hash.hpp"
#include "support/paths.hpp"
#include "support/text.hpp"
#include "support/thread_start.hpp"

namespace parsers::scrivener {

namespace {

using xml::EventKind;

constexpr std::string_view kLogTarget = "quillory_companion::commands::parsers::scrivener";

std::optional<std::string> code_of(const source_files::source_guard::ReadError& error) {
  if (auto code = source_files::source_guard::source_read_failure_code(error)) return std::string(*code);
  return std::nullopt;
}

// The raw value of the first well-formed attribute `name`, or none.
std::optional<std::string_view> attribute(std::string_view attribute_text, std::string_view name) {
  xml::Attributes it(attribute_text);
  xml::Attribute a;
  while (it.next(a)) {
    if (!a.malformed && a.name == name) return a.value;
  }
  return std::nullopt;
}

std::string type_attribute(std::string_view attribute_text) {
  return std::string(attribute(attribute_text, "Type").value_or(""));
}

// Current Scrivener writes an item's UUID as an attribute of its start tag;
// a UUID child element, where one is written, still wins.
std::optional<std::string> uuid_attribute(std::string_view attribute_text) {
  auto raw = attribute(attribute_text, "UUID");
  if (!raw || !support::text::is_valid_utf8(*raw)) return std::nullopt;
  const std::string_view value = support::text::trim_unicode_whitespace(*raw);
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

struct ItemFailure {
  std::string message;
  bool fatal = false;  // the whole binder is refused, not just this item
};

std::variant<BinderItem, ItemFailure> read_item(xml::Reader& reader, std::string item_type,
                                                std::optional<std::string> uuid, std::size_t depth) {
  if (depth > kMaxItemDepth) {
    return ItemFailure{"corrupt_scrivx: binder items nested deeper than " + std::to_string(kMaxItemDepth) + " levels",
                       true};
  }
  BinderItem item;
  item.item_type = std::move(item_type);
  item.uuid = std::move(uuid);
  bool in_children = false, in_metadata = false;
  std::size_t field_depth = 0;
  std::string field_name, buffer;
  for (;;) {
    const xml::Event& ev = reader.next();
    switch (ev.kind) {
      case EventKind::Start:
        if (ev.name == "BinderItem" && in_children) {
          const std::string child_type = type_attribute(ev.content);
          auto child = read_item(reader, child_type, uuid_attribute(ev.content), depth + 1);
          if (auto* ok = std::get_if<BinderItem>(&child)) {
            item.children.push_back(std::move(*ok));
          } else {
            auto& failure = std::get<ItemFailure>(child);
            if (failure.fatal) return failure;
            diagnostics::logging::warn(kLogTarget, "skipping child BinderItem type=" + child_type +
                                                       " err_len=" + std::to_string(failure.message.size()));
          }
        } else if (ev.name == "Children") {
          in_children = true;
        } else if (ev.name == "MetaData") {
          in_metadata = true;
        } else {
          field_name = std::string(ev.name);
          ++field_depth;
          buffer.clear();
        }
        break;
      case EventKind::Text:
        if (support::text::is_valid_utf8(ev.content)) support::text::append_with_lf_line_ends(buffer, ev.content);
        break;
      case EventKind::Reference:
        if (auto resolved = resolve_general_ref(ev.name)) buffer += *resolved;
        break;
      case EventKind::End:
        if (ev.name == "Children") {
          in_children = false;
        } else if (ev.name == "MetaData") {
          in_metadata = false;
        } else if (ev.name == "BinderItem") {
          return item;
        } else if (field_depth > 0) {
          const std::string_view value = support::text::trim_unicode_whitespace(buffer);
          if (!value.empty()) {
            if (field_name == "UUID") {
              item.uuid = std::string(value);
            } else if (field_name == "Title") {
              item.title = std::string(value);
            } else if (field_name == "IncludeInCompile" && in_metadata) {
              item.include_in_compile = value == "Yes";
            }
          }
          --field_depth;
          buffer.clear();
          field_name.clear();
        }
        break;
      case EventKind::Eof: return item;
      case EventKind::Error:
        // Input ending inside the item returns what was read; the caller
        // judges the unterminated document.
        if (reader.exhausted()) return item;
        return ItemFailure{"XML parse error in BinderItem: " + reader.error(), false};
      default: break;
    }
  }
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Where a walk stands: whether its items count as research.
struct Walk {
  bool include_research = false;
  bool include_non_compiled = false;
  bool draft_only = false;  // the binder has a top-level Draft folder
};

bool starts_research(const Walk& walk, const BinderItem& item, bool top_level) {
  if (is_research_type(item.item_type)) return true;
  return walk.draft_only && top_level && !is_draft_type(item.item_type);
}

bool has_draft_folder(const std::vector<BinderItem>& items) {
  for (const auto& item : items)
    if (is_draft_type(item.item_type)) return true;
  return false;
}

void collect_metas(const std::vector<BinderItem>& items, bool in_research, bool top_level, const Walk& walk,
                   std::vector<std::string>& crumbs, std::vector<UnitMeta>& out) {
  for (const auto& item : items) {
    if (is_trash_type(item.item_type)) continue;
    const bool research = in_research || starts_research(walk, item, top_level);
    if (research && !walk.include_research) continue;
    crumbs.push_back(item.title);
    if (item.uuid && (research || item.include_in_compile || walk.include_non_compiled)) {
      const bool container = !is_text_type(item.item_type);
      out.push_back(UnitMeta{*item.uuid, crumbs, item.title, item.item_type, item.include_in_compile, container});
    }
    collect_metas(item.children, research, false, walk, crumbs, out);
    crumbs.pop_back();
  }
}

// A set-aside candidate; a container counts only when its text is not empty.
struct AsideCandidate {
  SetAsideUnit unit;
  bool container = false;
};

// `outside_draft`: within a top-level item outside the Draft that is not the
// Research folder, that item's title (see SetAsideUnit::outside_draft).
void collect_aside(const std::vector<BinderItem>& items, bool in_research, bool top_level,
                   const std::optional<std::string>& outside_draft, const Walk& walk, bool with_containers,
                   std::vector<AsideCandidate>& out) {
  for (const auto& item : items) {
    if (is_trash_type(item.item_type)) continue;
    const bool starts = !in_research && starts_research(walk, item, top_level);
    const bool research = in_research || starts;
    const bool outside = starts && !is_research_type(item.item_type);
    const bool container = !is_text_type(item.item_type);
    if (item.uuid && (with_containers || !container)) {
      if (research && !walk.include_research) {
        SetAsideUnit unit{*item.uuid, item.title, "research", outside ? std::optional<std::string>("") : outside_draft};
        out.push_back({std::move(unit), container});
      } else if (!research && !item.include_in_compile && !walk.include_non_compiled) {
        out.push_back({SetAsideUnit{*item.uuid, item.title, "not_in_compile"}, container});
      }
    }
    collect_aside(item.children, research, false, outside ? std::optional<std::string>(item.title) : outside_draft,
                  walk, with_containers, out);
  }
}

std::vector<AsideCandidate> aside_candidates(const std::vector<BinderItem>& items, bool include_research,
                                             bool include_non_compiled, bool with_containers) {
  std::vector<AsideCandidate> out;
  collect_aside(items, false, true, std::nullopt, Walk{include_research, include_non_compiled, has_draft_folder(items)},
                with_containers, out);
  return out;
}

// One document's content.rtf as text with the FNV-1a of its bytes (those of
// no bytes when it does not exist yet: an empty document), or the failure
// that keeps the unit's baseline.
struct DocumentText {
  std::string text;
  std::string content_hash;
  std::optional<std::uint32_t> unsupported_code_page;
  bool exists = true;
};

// `data` is the canonical data folder, opened once for all its documents.
// With `stamp`, the read's stamp of the file (see ConfinedRoot::read).
std::variant<DocumentText, UnitReadFailure> read_document(
    const source_files::source_guard::ConfinedRoot& data, const std::string& uuid,
    std::optional<source_files::source_guard::FileStamp>* stamp = nullptr) {
  auto path = source_files::source_guard::content_rtf_path(data.path(), uuid);
  if (!path) return UnitReadFailure::from_io(uuid, path.error());
  auto read = data.read(path.value(), source_files::source_guard::Content::Bytes, stamp);
  DocumentText doc;
  if (!read) {
    if (read.error().os_errno() != ENOENT) return UnitReadFailure::from_io(uuid, read.error());
    doc.content_hash = support::hash::fnv1a_hex({});
    doc.exists = false;
    return doc;
  }
  auto converted = rtf::extract_plain_text_from_rtf_reporting(read.value());
  if (!converted) {
    // Empty text would replace the writer's document; keep its baseline.
    return UnitReadFailure{uuid, converted.error(), "source_unreadable"};
  }
  auto& extraction = converted.value();
  doc.content_hash = support::hash::fnv1a_hex(read.value());
  doc.text = std::move(extraction.text);
  doc.unsupported_code_page = extraction.unsupported_code_page;
  return doc;
}

struct Binder {
  std::filesystem::path binder_path;
  std::vector<BinderItem> items;
};

// A document read, as a derivation keeps it: a kept text given no more room
// than it needs (it was given room for the whole file).
std::shared_ptr<DerivedDocument> derived_document(DocumentText doc, bool kept) {
  auto derived = std::make_shared<DerivedDocument>();
  if (kept && doc.text.capacity() > 2 * doc.text.size() + 64) doc.text.shrink_to_fit();
  derived->paragraph_map = unit_paragraph_map(doc.text);
  derived->text = std::move(doc.text);
  derived->content_hash = std::move(doc.content_hash);
  derived->unsupported_code_page = doc.unsupported_code_page;
  return derived;
}

// The project command's documents: with a cache, each answered from it while
// its file keeps the stamp of the read the cache holds, else read and offered.
class DocumentTexts {
 public:
  DocumentTexts(const source_files::source_guard::ConfinedRoot& data, DerivationCache* cache)
      : data_(data), cache_(cache) {}

  std::variant<std::string, UnitReadFailure> get(const std::string& uuid) {
    if (cache_ == nullptr) {
      auto read = read_document(data_, uuid);
      if (auto* failure = std::get_if<UnitReadFailure>(&read)) return std::move(*failure);
      return std::move(std::get<DocumentText>(read).text);
    }
    // Only an id that makes a valid path is looked up: a single normal component.
    if (source_files::source_guard::content_rtf_path(data_.path(), uuid)) {
      relative_.assign(uuid).append("/content.rtf");
      if (const auto stamp = data_.stamp_below(relative_)) {
        if (auto kept = cache_->find(data_.path(), uuid, *stamp)) return kept->text;
      }
    }
    std::optional<source_files::source_guard::FileStamp> stamp;
    auto read = read_document(data_, uuid, &stamp);
    if (auto* failure = std::get_if<UnitReadFailure>(&read)) return std::move(*failure);
    auto& doc = std::get<DocumentText>(read);
    if (!doc.exists) return std::string();
    cache_->count_read();
    if (!stamp) return std::move(doc.text);
    auto derived = derived_document(std::move(doc), true);
    std::string text = derived->text;
    cache_->offer(data_.path(), uuid, *stamp, std::move(derived));
    return text;
  }

 private:
  const source_files::source_guard::ConfinedRoot& data_;
  DerivationCache* cache_;
  std::string relative_;
};

void documents_of(const std::vector<BinderItem>& items, DocumentTexts& texts, std::vector<UnitReadFailure>& failures,
                  std::vector<ScrivenerDocument>& documents) {
  documents.reserve(items.size());
  for (const auto& item : items) {
    ScrivenerDocument doc;
    doc.title = item.title;
    doc.uuid = item.uuid;
    doc.item_type = item.item_type;
    doc.include_in_compile = item.include_in_compile;
    if (!item.uuid) {
      doc.content = std::string();
    } else {
      auto read = texts.get(*item.uuid);
      if (auto* failure = std::get_if<UnitReadFailure>(&read)) {
        failures.push_back(std::move(*failure));
      } else {
        doc.content = std::move(std::get<std::string>(read));
      }
    }
    documents_of(item.children, texts, failures, doc.children);
    documents.push_back(std::move(doc));
  }
}

// Whether the binder file's root element says it is Scrivener for iOS's stub
// (MobileStub="Yes"), which stands in for a project until a computer saves it.
bool is_mobile_stub(const std::filesystem::path& binder_path) {
  auto text = source_files::source_guard::read_source_to_string(binder_path);
  if (!text) return false;
  xml::Reader reader(text.value());
  for (;;) {
    const xml::Event& ev = reader.next();
    if (ev.kind == EventKind::Start || ev.kind == EventKind::Empty) return attribute(ev.content, "MobileStub") == "Yes";
    if (ev.kind == EventKind::End || ev.kind == EventKind::Eof || ev.kind == EventKind::Error) return false;
  }
}

// Bundles without Files/Data that are no corrupt Scrivener 3 project, each
// said as what it is and what the writer can do: Scrivener 2 kept documents
// in Files/Docs and wrote a binder this reader does not know (binary, or
// version 2); Scrivener for iOS leaves a stub until a computer saves it.
std::optional<ScrivxError> unreadable_bundle(const std::filesystem::path& binder_path) {
  const auto files = binder_path.parent_path() / "Files";
  std::error_code ec;
  if (std::filesystem::exists(files / "Data", ec)) return std::nullopt;
  if (std::filesystem::is_directory(files / "Docs", ec)) {
    return ScrivxError{"this project is in the Scrivener 2 format; open it in Scrivener 3 to update it",
                       "corrupt_scrivx"};
  }
  if (is_mobile_stub(binder_path)) {
    return ScrivxError{
        "this project was saved by Scrivener for iOS and holds no documents here yet; open it once in Scrivener on "
        "a computer and save it",
        "corrupt_scrivx"};
  }
  return std::nullopt;
}

ScrivxResult<Binder> open_binder(const std::filesystem::path& project_path) {
  auto found = find_scrivx_file(project_path);
  if (!found) return found.error();
  if (auto old = unreadable_bundle(found.value())) return *std::move(old);
  auto items = parse_scrivx(found.value());
  if (!items) return items.error();
  return Binder{std::move(found.value()), std::move(items.value())};
}

}  // namespace

UnitReadFailure UnitReadFailure::from_io(std::string external_id, const source_files::source_guard::ReadError& error) {
  auto code = source_files::source_guard::source_read_failure_code(error);
  return UnitReadFailure{std::move(external_id), error.message(), std::string(code.value_or("source_unreadable"))};
}

ScrivxResult<std::filesystem::path> find_scrivx_file(const std::filesystem::path& path) {
  const std::string shown = path.string();
  std::error_code ec;
  if (support::paths::has_extension_ignoring_case(shown, "scrivx")) {
    (void)std::filesystem::status(path, ec);
    if (ec) return ScrivxError{"File not found: " + shown, std::nullopt};
    return path;
  }
  if (std::filesystem::is_directory(path, ec)) {
    auto located = source_files::binder_watch::locate_scrivx_manifest(path);
    if (located) return located.value();
    const auto& error = located.error();
    using Kind = source_files::binder_watch::ScrivxLocateError::Kind;
    if (error.kind == Kind::NoneFound) return ScrivxError{"No .scrivx file found in " + shown, std::nullopt};
    if (error.kind == Kind::Several)
      return ScrivxError{std::to_string(error.count) + " .scrivx files found in " + shown, "multiple_scrivx"};
    const auto& io = *error.error;
    return ScrivxError{"Cannot read directory: " + io.message(), code_of(io)};
  }
  return ScrivxError{"Invalid Scrivener project path: " + shown, std::nullopt};
}

ScrivxResult<std::vector<BinderItem>> parse_scrivx(const std::filesystem::path& binder_path) {
  auto text = source_files::source_guard::read_source_to_string(binder_path);
  if (!text) {
    return ScrivxError{"Cannot read " + binder_path.string() + ": " + text.error().message(), code_of(text.error())};
  }
  return parse_scrivx_text(text.value());
}

ScrivxResult<std::vector<BinderItem>> parse_scrivx_text(std::string_view xml_text) {
  xml::Reader reader(xml_text);
  std::vector<BinderItem> items;
  std::optional<std::string_view> root;
  bool inside_binder = false, root_closed = false;
  for (;;) {
    const xml::Event& ev = reader.next();
    switch (ev.kind) {
      case EventKind::Start:
        if (!root) root = ev.name;
        if (ev.name == "Binder") {
          inside_binder = true;
        } else if (ev.name == "BinderItem" && inside_binder) {
          const std::string type = type_attribute(ev.content);
          auto item = read_item(reader, type, uuid_attribute(ev.content), 1);
          if (auto* ok = std::get_if<BinderItem>(&item)) {
            items.push_back(std::move(*ok));
          } else {
            auto& failure = std::get<ItemFailure>(item);
            if (failure.fatal) return ScrivxError{failure.message, std::nullopt};
            diagnostics::logging::warn(kLogTarget, "skipping BinderItem type=" + type +
                                                       " err_len=" + std::to_string(failure.message.size()));
          }
        }
        break;
      case EventKind::End:
        if (ev.name == "Binder") inside_binder = false;
        if (root && ev.name == *root) root_closed = true;
        break;
      case EventKind::Eof:
        if (root && !root_closed) return ScrivxError{"corrupt_scrivx: unterminated document", std::nullopt};
        return items;
      case EventKind::Error:
        if (reader.exhausted()) {
          // A binder with no element at all is a failed or partial write,
          // never a project whose every document was deleted.
          if (!root) return ScrivxError{"corrupt_scrivx: no binder in the document", std::nullopt};
          return ScrivxError{"corrupt_scrivx: unterminated document", std::nullopt};
        }
        return ScrivxError{"XML parse error: " + reader.error(), std::nullopt};
      default: break;
    }
  }
}

bool is_trash_type(std::string_view type) { return equals_ignoring_ascii_case(type, "trashfolder"); }
bool is_research_type(std::string_view type) { return equals_ignoring_ascii_case(type, "researchfolder"); }
bool is_text_type(std::string_view type) { return equals_ignoring_ascii_case(type, "text"); }
bool is_draft_type(std::string_view type) { return equals_ignoring_ascii_case(type, "draftfolder"); }

std::vector<UnitMeta> collect_unit_metas(const std::vector<BinderItem>& items, bool include_research,
                                         bool include_non_compiled) {
  std::vector<UnitMeta> out;
  std::vector<std::string> crumbs;
  collect_metas(items, false, true, Walk{include_research, include_non_compiled, has_draft_folder(items)}, crumbs, out);
  return out;
}

std::vector<SetAsideUnit> collect_set_aside(const std::vector<BinderItem>& items, bool include_research,
                                            bool include_non_compiled) {
  std::vector<SetAsideUnit> out;
  for (auto& candidate : aside_candidates(items, include_research, include_non_compiled, false)) {
    out.push_back(std::move(candidate.unit));
  }
  return out;
}

std::vector<source_files::binder_watch::BinderNode> to_binder_nodes(const std::vector<BinderItem>& items) {
  std::vector<source_files::binder_watch::BinderNode> nodes;
  nodes.reserve(items.size());
  for (const auto& item : items) {
    nodes.push_back(source_files::binder_watch::BinderNode{item.title, item.item_type, to_binder_nodes(item.children),
                                                           item.uuid, item.include_in_compile});
  }
  return nodes;
}

ScrivxResult<std::vector<source_files::binder_watch::BinderEntry>> binder_snapshot(const std::filesystem::path& path) {
  auto binder = open_binder(path);
  if (!binder) {
    ScrivxError error = binder.error();
    if (!error.code) error.code = "corrupt_scrivx";
    return error;
  }
  std::vector<source_files::binder_watch::BinderEntry> rows;
  source_files::binder_watch::walk(to_binder_nodes(binder->items), {}, source_files::binder_watch::Area::Draft, rows);
  return rows;
}

namespace {

// UTF-8 continuation bytes in `s`, eight bytes at a time: a character's
// count is the bytes that are not one.
std::size_t continuation_bytes(std::string_view s) {
  std::size_t n = 0, i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    // 10xxxxxx: the top bit set and the next one clear; the flags summed
    // by one multiplication.
    const std::uint64_t flags = (w & ~(w << 1) & 0x8080808080808080ULL) >> 7;
    n += static_cast<std::size_t>((flags * 0x0101010101010101ULL) >> 56);
  }
  for (; i < s.size(); ++i) n += (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80;
  return n;
}

// Whether a line holds anything but white space. Lines mostly open with a
// letter; only a line that opens with non-ASCII white space needs decoding.
bool has_text(std::string_view line) {
  for (std::size_t i = 0; i < line.size(); ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    if (c >= 0x80) return !support::text::trim_unicode_whitespace(line.substr(i)).empty();
    if (c != ' ' && (c < '\t' || c > '\r')) return true;
  }
  return false;
}

}  // namespace

std::vector<ParagraphSpan> unit_paragraph_map(std::string_view text) {
  std::vector<ParagraphSpan> spans;
  std::uint64_t offset = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t lf = text.find('\n', start);
    const std::string_view line = text.substr(start,
                                              lf == std::string_view::npos ? std::string_view::npos : lf - start);
    const std::uint64_t chars = line.size() - continuation_bytes(line);
    if (has_text(line)) spans.push_back(ParagraphSpan{spans.size(), offset, offset + chars});
    offset += chars + 1;
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return spans;
}

ScrivxResult<std::filesystem::path> data_folder(const std::filesystem::path& binder_path) {
  const auto bundle = binder_path.parent_path();
  if (bundle.empty()) return ScrivxError{"Cannot determine bundle directory", std::nullopt};
  // Canonical: the confined reads resolve every document path against the
  // canonical folder, and a path through a symbolic link would not match it.
  std::error_code ec;
  auto data = std::filesystem::canonical(bundle / "Files" / "Data", ec);
  if (ec || !std::filesystem::is_directory(data, ec)) {
    if (auto old = unreadable_bundle(binder_path)) return *std::move(old);
    // Without it every document would read as empty and erase the writer's text.
    return ScrivxError{std::string(kFilesDataNotFound) + bundle.string(), std::nullopt};
  }
  // A link may not make another folder the project's documents.
  const auto canonical_bundle = std::filesystem::canonical(bundle, ec);
  const auto [end, _] = std::mismatch(canonical_bundle.begin(), canonical_bundle.end(), data.begin(), data.end());
  if (ec || end != canonical_bundle.end()) {
    const source_files::source_guard::ReadError refusal(
        source_files::source_guard::SourcePathNotConfined{data.string(), canonical_bundle.string()});
    return ScrivxError{refusal.message(), std::string(*source_files::source_guard::source_read_failure_code(refusal))};
  }
  return data;
}

// The binder's reading under one scope, made once per binder and scope: the
// units' metadata and the set-aside list in order, and the documents they
// read, each once (an id the binder names twice shares one), with the path
// of its content.rtf below the data folder.
struct DerivationCache::Plan {
  static constexpr std::uint32_t kNoDocument = UINT32_MAX;
  struct Aside {
    SetAsideUnit unit;
    std::uint32_t document = kNoDocument;  // a folder's, whose text decides; none for a text item
  };

  Plan(std::shared_ptr<const std::vector<BinderItem>> binder, bool research, bool non_compiled)
      : items(std::move(binder)),
        metas(collect_unit_metas(*items, research, non_compiled)),
        include_research(research),
        include_non_compiled(non_compiled) {
    unit_document.reserve(metas.size());
    for (const UnitMeta& meta : metas) unit_document.push_back(document_of(meta.uuid));
    for (auto& candidate : aside_candidates(*items, research, non_compiled, true)) {
      const std::uint32_t document = candidate.container ? document_of(candidate.unit.external_id) : kNoDocument;
      aside.push_back(Aside{std::move(candidate.unit), document});
    }
  }

  std::shared_ptr<const std::vector<BinderItem>> items;  // what it was made from
  std::vector<UnitMeta> metas;
  bool include_research = false;
  bool include_non_compiled = false;
  std::vector<std::uint32_t> unit_document;  // the document of each of `metas`
  std::vector<Aside> aside;
  std::unordered_map<std::string, std::uint32_t> index;  // document by id
  std::vector<std::string_view> ids;                     // by document: the keys of `index`
  // "<id>/content.rtf" by document; empty where the id makes no valid path
  // (its read fails, and it is never kept).
  std::vector<std::string> relative;

 private:
  std::uint32_t document_of(const std::string& id) {
    const auto [at, added] = index.emplace(id, static_cast<std::uint32_t>(ids.size()));
    if (!added) return at->second;
    ids.push_back(at->first);
    relative.push_back(source_files::source_guard::content_rtf_path("/", id) ? id + "/content.rtf" : std::string());
    return at->second;
  }
};

void DerivationCache::forget(const std::filesystem::path& project_path) {
  auto binder = find_scrivx_file(project_path);
  if (!binder) return;
  auto data = data_folder(binder.value());
  std::lock_guard lock(mutex_);
  binders_.erase(binder.value().string());
  plans_.erase(binder.value().string());
  if (data) bundles_.erase(data.value().string());
}

void DerivationCache::clear() {
  std::lock_guard lock(mutex_);
  bundles_.clear();
  binders_.clear();
  plans_.clear();
}

std::optional<DerivationCache::Binder> DerivationCache::binder(const std::string& binder_path) {
  std::lock_guard lock(mutex_);
  const auto found = binders_.find(binder_path);
  if (found == binders_.end()) return std::nullopt;
  return found->second;
}

void DerivationCache::put_binder(const std::string& binder_path, Binder binder) {
  std::lock_guard lock(mutex_);
  binders_.insert_or_assign(binder_path, std::move(binder));
}

std::shared_ptr<const DerivationCache::Plan> DerivationCache::plan(const std::string& binder_path,
                                                                   const std::vector<BinderItem>* items,
                                                                   bool include_research, bool include_non_compiled) {
  std::lock_guard lock(mutex_);
  const auto found = plans_.find(binder_path);
  if (found == plans_.end()) return nullptr;
  const Plan& kept = *found->second;
  if (kept.items.get() != items || kept.include_research != include_research ||
      kept.include_non_compiled != include_non_compiled) {
    return nullptr;
  }
  return found->second;
}

void DerivationCache::put_plan(const std::string& binder_path, std::shared_ptr<const Plan> plan) {
  std::lock_guard lock(mutex_);
  plans_.insert_or_assign(binder_path, std::move(plan));
}

DerivationCache::Documents DerivationCache::take(const std::string& data_folder) {
  std::lock_guard lock(mutex_);
  auto found = bundles_.find(data_folder);
  if (found == bundles_.end()) return {};
  Documents documents = std::move(found->second);
  bundles_.erase(found);
  return documents;
}

void DerivationCache::put(const std::string& data_folder, Documents documents) {
  std::lock_guard lock(mutex_);
  bundles_[data_folder] = std::move(documents);
}

std::shared_ptr<const DerivedDocument> DerivationCache::find(const std::string& data_folder,
                                                             const std::string& document_id,
                                                             const source_files::source_guard::FileStamp& stamp) {
  std::lock_guard lock(mutex_);
  const auto bundle = bundles_.find(data_folder);
  if (bundle == bundles_.end()) return nullptr;
  const Documents& documents = bundle->second;
  const Entry* kept = nullptr;
  if (const auto offered = documents.offered.find(document_id); offered != documents.offered.end()) {
    kept = &offered->second;
  } else if (documents.plan != nullptr) {
    const auto at = documents.plan->index.find(document_id);
    if (at != documents.plan->index.end() && at->second < documents.entries.size())
      kept = &documents.entries[at->second];
  }
  if (kept == nullptr || kept->document == nullptr || kept->of != Entry::Of::File || kept->stamp != stamp) {
    return nullptr;
  }
  return kept->document;
}

bool DerivationCache::settled(const source_files::source_guard::FileStamp& stamp) const {
  return source_files::source_guard::settled(stamp, now_ns_);
}

void DerivationCache::offer(const std::string& data_folder, const std::string& document_id,
                            const source_files::source_guard::FileStamp& stamp,
                            std::shared_ptr<DerivedDocument> document) {
  if (!settled(stamp)) return;
  std::lock_guard lock(mutex_);
  bundles_[data_folder].offered.insert_or_assign(document_id, Entry{stamp, std::move(document)});
}

namespace {

// The CPUs this thread may run on: helpers beyond them only wait their turn.
std::size_t usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return std::max(1u, std::thread::hardware_concurrency());
  return std::max(1, CPU_COUNT(&set));
}

using Plan = DerivationCache::Plan;
using Entry = DerivationCache::Entry;
using source_files::source_guard::Look;

// Documents of one derivation, by the plan's numbering: from the last one's
// when their file is unchanged (or still absent), else read and converted.
// What this derivation kept becomes the cache's next generation.
class DocumentSource {
 public:
  DocumentSource(const source_files::source_guard::ConfinedRoot& data, DerivationCache* cache,
                 std::shared_ptr<const Plan> plan)
      : data_(data), cache_(cache), plan_(std::move(plan)) {
    if (cache_ == nullptr) return;
    auto kept = cache_->take(data.path());
    // Before any document is looked at: an absence found later is judged
    // against the data folder as it stood before that look.
    data_look_ = data_.look_below({});
    entries_ = align(std::move(kept));
    check_kept();
  }
  ~DocumentSource() {
    if (cache_ == nullptr) return;
    cache_->put(data_.path(), DerivationCache::Documents{std::move(plan_), std::move(entries_), {}});
  }
  DocumentSource(const DocumentSource&) = delete;
  DocumentSource& operator=(const DocumentSource&) = delete;

  // The document numbered `document` in the plan, or the failure that keeps
  // its baseline.
  std::variant<std::shared_ptr<DerivedDocument>, UnitReadFailure> get(std::uint32_t document) {
    if (cache_ == nullptr) return read(document, nullptr);
    Entry& entry = entries_[document];
    if (entry.document != nullptr && entry.unchanged) return entry.document;
    entry = Entry{};
    std::optional<source_files::source_guard::FileStamp> stamp;
    auto got = read(document, &stamp);
    auto* derived = std::get_if<std::shared_ptr<DerivedDocument>>(&got);
    if (derived == nullptr) return got;
    // Only a read that gave the stamp of what it read can be trusted later,
    // and only once that stamp is old enough: file times tick coarsely, so a
    // save just after this read could leave every field as it was.
    if (stamp) {
      if (cache_->settled(*stamp)) entry = Entry{*stamp, *derived, Entry::Of::File, true};
    } else if (absent_) {
      remember_absence(document, *derived);
    }
    return got;
  }

 private:
  std::variant<std::shared_ptr<DerivedDocument>, UnitReadFailure> read(
      std::uint32_t document, std::optional<source_files::source_guard::FileStamp>* stamp) {
    absent_ = false;
    auto read = read_document(data_, std::string(plan_->ids[document]), stamp);
    if (auto* failure = std::get_if<UnitReadFailure>(&read)) return std::move(*failure);
    auto& doc = std::get<DocumentText>(read);
    absent_ = !doc.exists;
    if (cache_ != nullptr) (doc.exists ? cache_->count_read() : cache_->count_absence_looked_for());
    return derived_document(std::move(doc), cache_ != nullptr);
  }

  // A document found without a content.rtf: kept as such while the folder
  // that would hold one keeps a settled stamp taken before a look that
  // found the file still absent.
  void remember_absence(std::uint32_t document, const std::shared_ptr<DerivedDocument>& derived) {
    const std::string& relative = plan_->relative[document];
    if (relative.empty()) return;
    const std::string folder(plan_->ids[document]);
    const Look own = data_.look_below(folder);
    Entry& entry = entries_[document];
    if (own.kind == Look::Kind::Missing) {
      // No folder of its own: one would be a new entry of the data folder,
      // whose stamp was taken before this look.
      if (data_look_.kind == Look::Kind::Folder && cache_->settled(data_look_.stamp)) {
        entry = Entry{data_look_.stamp, derived, Entry::Of::DataFolder, true};
      }
      return;
    }
    if (own.kind != Look::Kind::Folder || !cache_->settled(own.stamp)) return;
    if (data_.look_below(relative).kind != Look::Kind::Missing) return;
    entry = Entry{own.stamp, derived, Entry::Of::OwnFolder, true};
  }

  // The last generation's entries in this plan's numbering: as they are
  // under the same plan, else matched by document id; offered ones win.
  std::vector<Entry> align(DerivationCache::Documents kept) {
    std::vector<Entry> entries;
    if (kept.plan == plan_) {
      entries = std::move(kept.entries);
    } else if (kept.plan != nullptr) {
      entries.resize(plan_->ids.size());
      for (std::size_t old = 0; old < kept.entries.size() && old < kept.plan->ids.size(); ++old) {
        const auto at = plan_->index.find(std::string(kept.plan->ids[old]));
        if (at != plan_->index.end()) entries[at->second] = std::move(kept.entries[old]);
      }
    }
    entries.resize(plan_->ids.size());
    for (auto& [id, entry] : kept.offered) {
      if (const auto at = plan_->index.find(id); at != plan_->index.end()) entries[at->second] = std::move(entry);
    }
    return entries;
  }

  // Whether each kept document's file (or, for an absent one, its folder)
  // still has its stamp, asked before the derivation needs the answers:
  // after a save these system calls are most of what a re-derivation costs,
  // so a large bundle's are spread over a few threads.
  void check_kept() {
    auto check = [this](std::size_t from, std::size_t to) {
      for (std::size_t i = from; i < to; ++i) {
        Entry& entry = entries_[i];
        if (entry.document == nullptr) continue;
        switch (entry.of) {
          case Entry::Of::File: entry.unchanged = data_.stamp_below(plan_->relative[i]) == entry.stamp; break;
          case Entry::Of::OwnFolder: {
            const Look look = data_.look_below(std::string(plan_->ids[i]));
            entry.unchanged = look.kind == Look::Kind::Folder && look.stamp == entry.stamp;
            break;
          }
          case Entry::Of::DataFolder:
            entry.unchanged = data_look_.kind == Look::Kind::Folder && data_look_.stamp == entry.stamp;
            break;
        }
      }
    };
    const std::size_t n = entries_.size();
    constexpr std::size_t kPerThread = 1024;
    const std::size_t threads = std::min<std::size_t>({4, usable_cpus(), (n + kPerThread - 1) / kPerThread});
    std::vector<std::thread> helpers;
    const std::size_t share = threads == 0 ? 0 : (n + threads - 1) / threads;
    std::size_t from = share;
    try {
      for (; threads > 1 && from < n; from += share) {
        helpers.push_back(support::start_thread([&check, from, to = std::min(n, from + share)] { check(from, to); }));
      }
    } catch (const std::system_error&) {
      // No thread to be had: the rest are checked here.
      check(from, n);
    }
    check(0, std::min(n, share));
    for (auto& helper : helpers) helper.join();
  }

  const source_files::source_guard::ConfinedRoot& data_;
  DerivationCache* cache_;
  std::shared_ptr<const Plan> plan_;
  Look data_look_;
  std::vector<Entry> entries_;
  bool absent_ = false;  // the last read found no content.rtf
};

struct CoreUnit {
  const UnitMeta* meta = nullptr;
  std::shared_ptr<DerivedDocument> document;
  std::uint64_t order_index = 0;
};
struct Derivation {
  std::shared_ptr<const Plan> plan;  // holds the units' metadata
  std::vector<CoreUnit> units;
  std::vector<UnitReadFailure> failures;
  std::vector<SetAsideUnit> set_aside;
};

struct SharedBinder {
  std::filesystem::path binder_path;
  std::shared_ptr<const std::vector<BinderItem>> items;
};

// `open_binder`, with the binder taken from the cache while its file keeps
// the stamp it had before the read that parsed it.
ScrivxResult<SharedBinder> open_binder_cached(const std::filesystem::path& project_path, DerivationCache* cache) {
  auto found = find_scrivx_file(project_path);
  if (!found) return found.error();
  if (auto old = unreadable_bundle(found.value())) return *std::move(old);
  const std::string key = found.value().string();
  // Taken before the read: a save during it leaves a stamp that no longer matches.
  const auto before = cache != nullptr ? source_files::source_guard::file_stamp(found.value()) : std::nullopt;
  if (before) {
    if (auto kept = cache->binder(key); kept && kept->stamp == *before) return SharedBinder{found.value(), kept->items};
  }
  auto items = parse_scrivx(found.value());
  if (!items) return items.error();
  SharedBinder binder{std::move(found.value()),
                      std::make_shared<const std::vector<BinderItem>>(std::move(items.value()))};
  if (before && cache->settled(*before)) cache->put_binder(key, DerivationCache::Binder{*before, binder.items});
  return binder;
}

// The plan of the binder under the scope: the cache's while the binder is
// the one it was made from.
std::shared_ptr<const Plan> plan_for(const SharedBinder& binder, bool include_research, bool include_non_compiled,
                                     DerivationCache* cache) {
  const std::string key = binder.binder_path.string();
  if (cache != nullptr) {
    if (auto kept = cache->plan(key, binder.items.get(), include_research, include_non_compiled)) return kept;
  }
  auto plan = std::make_shared<const Plan>(binder.items, include_research, include_non_compiled);
  if (cache != nullptr) cache->put_plan(key, plan);
  return plan;
}

Result<Derivation> derive(const std::filesystem::path& project_path, bool include_research, bool include_non_compiled,
                          DerivationCache* cache) {
  auto binder = open_binder_cached(project_path, cache);
  if (!binder) return Err{binder.error().message};
  auto data = data_folder(binder->binder_path);
  if (!data) return Err{data.error().message};
  auto root = source_files::source_guard::ConfinedRoot::open(data.value());
  if (!root) return Err{"Cannot read " + data.value().string() + ": " + root.error().message()};

  Derivation result;
  result.plan = plan_for(binder.value(), include_research, include_non_compiled, cache);
  const Plan& plan = *result.plan;
  DocumentSource documents(root.value(), cache, result.plan);
  result.units.reserve(plan.metas.size());
  std::uint64_t order = 0;
  for (std::size_t i = 0; i < plan.metas.size(); ++i) {
    auto read = documents.get(plan.unit_document[i]);
    if (auto* failure = std::get_if<UnitReadFailure>(&read)) {
      result.failures.push_back(std::move(*failure));
      ++order;
      continue;
    }
    auto& document = std::get<std::shared_ptr<DerivedDocument>>(read);
    const UnitMeta& meta = plan.metas[i];
    // A folder without text of its own only holds its children.
    if (meta.container && document->text.empty()) continue;
    result.units.push_back(CoreUnit{&meta, std::move(document), order++});
  }
  // Folders left out are set aside like documents when they hold text.
  for (const auto& candidate : plan.aside) {
    if (candidate.document != Plan::kNoDocument) {
      auto read = documents.get(candidate.document);
      const auto* document = std::get_if<std::shared_ptr<DerivedDocument>>(&read);
      if (document == nullptr || (*document)->text.empty()) continue;
    }
    result.set_aside.push_back(candidate.unit);
  }
  return result;
}

}  // namespace

const std::string& DerivedDocument::text_hash() const {
  std::call_once(text_hashed_, [this] { text_hash_ = support::hash::fnv1a_hex(text); });
  return text_hash_;
}

Result<ScrivenerUnits> scrivener_source_units_detailed(const std::filesystem::path& project_path, bool include_research,
                                                       bool include_non_compiled, DerivationCache* cache) {
  auto derived = derive(project_path, include_research, include_non_compiled, cache);
  if (!derived) return Err{derived.error()};
  ScrivenerUnits result;
  result.units.reserve(derived->units.size());
  for (auto& [meta, document, order] : derived->units) {
    ScrivenerSourceUnit unit;
    unit.uuid = meta->uuid;
    unit.breadcrumb = meta->breadcrumb;
    unit.title = meta->title;
    unit.item_type = meta->item_type;
    // A document no cache keeps is this unit's alone: its text moves.
    if (document.use_count() == 1) {
      unit.paragraph_map = std::move(document->paragraph_map);
      unit.text = std::move(document->text);
    } else {
      unit.paragraph_map = document->paragraph_map;
      unit.text = document->text;
    }
    unit.content_hash = document->content_hash;
    unit.order_index = order;
    unit.include_in_compile = meta->include_in_compile;
    unit.unsupported_code_page = document->unsupported_code_page;
    result.units.push_back(std::move(unit));
  }
  result.failures = std::move(derived->failures);
  result.set_aside = std::move(derived->set_aside);
  return result;
}

Result<SharedUnits> scrivener_units_shared(const std::filesystem::path& project_path, bool include_research,
                                           bool include_non_compiled, DerivationCache* cache) {
  auto derived = derive(project_path, include_research, include_non_compiled, cache);
  if (!derived) return Err{derived.error()};
  SharedUnits result;
  result.metas = std::shared_ptr<const std::vector<UnitMeta>>(derived->plan, &derived->plan->metas);
  result.units.reserve(derived->units.size());
  for (auto& [meta, document, order] : derived->units) {
    result.units.push_back(SharedUnit{meta, std::move(document), order});
  }
  result.failures = std::move(derived->failures);
  result.set_aside = std::move(derived->set_aside);
  return result;
}

std::vector<ScrivenerDocument> binder_items_to_documents(const std::vector<BinderItem>& items,
                                                         const std::filesystem::path& data,
                                                         std::vector<UnitReadFailure>& failures,
                                                         DerivationCache* cache) {
  std::vector<ScrivenerDocument> documents;
  auto root = source_files::source_guard::ConfinedRoot::open(data);
  if (!root) {
    // Without its folder no document can be read: each one fails.
    std::vector<UnitReadFailure> none;
    auto fail_all = [&](auto&& self, const std::vector<BinderItem>& level) -> void {
      for (const auto& item : level) {
        if (item.uuid) failures.push_back(UnitReadFailure::from_io(*item.uuid, root.error()));
        self(self, item.children);
      }
    };
    fail_all(fail_all, items);
    return documents;
  }
  DocumentTexts texts(root.value(), cache);
  documents_of(items, texts, failures, documents);
  return documents;
}

ScrivxResult<ProjectWithFailures> parse_scrivener_project_inner_with_failures(const std::filesystem::path& path,
                                                                              DerivationCache* cache) {
  auto binder = open_binder_cached(path, cache);
  if (!binder) return binder.error();
  auto data = data_folder(binder->binder_path);
  if (!data) return data.error();

  ProjectWithFailures result;
  result.project.documents = binder_items_to_documents(*binder->items, data.value(), result.failures, cache);
  const std::string stem = binder->binder_path.stem().string();
  result.project.title = support::text::is_valid_utf8(stem) ? stem : "Untitled";
  result.project.cloud_sync_warning = source_files::cloud_sync::detect_cloud_sync(
      binder->binder_path.parent_path().string());
  return result;
}

nlohmann::ordered_json to_json(const SetAsideUnit& unit) {
  nlohmann::ordered_json j = {{"external_id", unit.external_id}, {"title", unit.title}, {"reason", unit.reason}};
  if (unit.outside_draft) j["outside_draft"] = *unit.outside_draft;
  return j;
}

nlohmann::ordered_json to_json(const UnitReadFailure& failure) {
  return {{"external_id", failure.external_id}, {"message", failure.message}, {"code", failure.code}};
}

nlohmann::ordered_json to_json(const ScrivenerDocument& document) {
  nlohmann::ordered_json j;
  j["title"] = document.title;
  if (document.content) j["content"] = *document.content;
  auto children = nlohmann::ordered_json::array();
  for (const auto& child : document.children) children.push_back(to_json(child));
  j["children"] = std::move(children);
  if (document.uuid) j["uuid"] = *document.uuid;
  if (document.item_type) j["item_type"] = *document.item_type;
  if (document.include_in_compile) j["include_in_compile"] = *document.include_in_compile;
  return j;
}

nlohmann::ordered_json to_json(const ScrivenerProject& project) {
  nlohmann::ordered_json j;
  j["title"] = project.title;
  auto documents = nlohmann::ordered_json::array();
  for (const auto& d : project.documents) documents.push_back(to_json(d));
  j["documents"] = std::move(documents);
  if (project.cloud_sync_warning) j["cloud_sync_warning"] = *project.cloud_sync_warning;
  return j;
}

namespace {

void write_json(support::json_text::Writer& out, const ScrivenerDocument& document) {
  out.begin_object().key("title").value(document.title);
  if (document.content) out.key("content").value(*document.content);
  out.key("children").begin_array();
  for (const auto& child : document.children) write_json(out, child);
  out.end_array();
  if (document.uuid) out.key("uuid").value(*document.uuid);
  if (document.item_type) out.key("item_type").value(*document.item_type);
  if (document.include_in_compile) out.key("include_in_compile").raw(*document.include_in_compile ? "true" : "false");
  out.end_object();
}

}  // namespace

void write_json(support::json_text::Writer& out, const ScrivenerProject& project) {
  out.begin_object().key("title").value(project.title).key("documents").begin_array();
  for (const auto& document : project.documents) write_json(out, document);
  out.end_array();
  if (project.cloud_sync_warning) out.key("cloud_sync_warning").value(*project.cloud_sync_warning);
  out.end_object();
}

nlohmann::ordered_json to_json(const ScrivenerSourceUnit& unit) {
  nlohmann::ordered_json j;
  j["uuid"] = unit.uuid;
  j["breadcrumb"] = unit.breadcrumb;
  j["title"] = unit.title;
  j["item_type"] = unit.item_type;
  j["text"] = unit.text;
  auto spans = nlohmann::ordered_json::array();
  for (const auto& s : unit.paragraph_map) spans.push_back(to_json(s));
  j["paragraph_map"] = std::move(spans);
  j["content_hash"] = unit.content_hash;
  j["parser_version"] = unit.parser_version;
  j["order_index"] = unit.order_index;
  j["include_in_compile"] = unit.include_in_compile;
  j["unsupported_code_page"] = unit.unsupported_code_page ? nlohmann::ordered_json(*unit.unsupported_code_page)
                                                          : nlohmann::ordered_json(nullptr);
  return j;
}

}  // namespace parsers::scrivener
