#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "parsers/parsers.hpp"
#include "parsers/xml_reader.hpp"
#include "source_files/binder_watch.hpp"
#include "source_files/source_guard.hpp"
#include "support/result.hpp"

// Scrivener bundles: the binder, its scope rules, the documents' text as
// sync units and the document tree of the project command.
namespace parsers::scrivener {

inline constexpr std::string_view kParserVersion = "3";
// The start of the error for a bundle without its documents folder (the
// bundle follows), from the reader and from the watcher alike.
inline constexpr std::string_view kFilesDataNotFound = "Files/Data directory not found in ";
// Binder items nested deeper are refused as a corrupt binder: the tree walks
// recurse, and no file may take them near the end of a thread's stack.
inline constexpr std::size_t kMaxItemDepth = 256;

struct BinderItem {
  std::string title;
  std::string item_type;
  std::vector<BinderItem> children;
  std::optional<std::string> uuid;
  bool include_in_compile = true;
};

struct ScrivxError {
  std::string message;
  std::optional<std::string> code;
};

template <class T>
using ScrivxResult = Outcome<T, ScrivxError>;

struct UnitMeta {
  std::string uuid;
  std::vector<std::string> breadcrumb;  // top-level ancestor down to the item itself
  std::string title;
  std::string item_type;
  bool include_in_compile = true;
  // A folder (or any item that is not a text item): a unit only when its own
  // content.rtf holds text; an empty one is just a container.
  bool container = false;
};

struct SetAsideUnit {
  std::string external_id;
  std::string title;
  std::string reason;  // "research" or "not_in_compile"
  // Research outside the Research folder (beside a Draft folder): the title of
  // the top-level item holding it, "" when it is itself at the top level, so
  // the writer is told where it is. Nothing for every other unit.
  std::optional<std::string> outside_draft = std::nullopt;
  bool operator==(const SetAsideUnit&) const = default;
};

struct ScrivenerDocument {
  std::string title;
  std::optional<std::string> content;  // absent when the document could not be read
  std::vector<ScrivenerDocument> children;
  std::optional<std::string> uuid;
  std::optional<std::string> item_type;
  std::optional<bool> include_in_compile;
};

struct ScrivenerProject {
  std::string title;
  std::vector<ScrivenerDocument> documents;
  std::optional<std::string> cloud_sync_warning;
};

struct UnitReadFailure {
  std::string external_id;
  std::string message;
  std::string code;
  static UnitReadFailure from_io(std::string external_id, const source_files::source_guard::ReadError& error);
  bool operator==(const UnitReadFailure&) const = default;
};

struct ScrivenerSourceUnit {
  std::string uuid;
  std::vector<std::string> breadcrumb;
  std::string title;
  std::string item_type;
  std::string text;
  std::vector<ParagraphSpan> paragraph_map;
  std::string content_hash;  // FNV-1a of content.rtf as read
  std::string parser_version{kParserVersion};
  std::uint64_t order_index = 0;
  bool include_in_compile = true;
  std::optional<std::uint32_t> unsupported_code_page;
};

struct ScrivenerUnits {
  std::vector<ScrivenerSourceUnit> units;
  std::vector<UnitReadFailure> failures;
  std::vector<SetAsideUnit> set_aside;
};

struct ProjectWithFailures {
  ScrivenerProject project;
  std::vector<UnitReadFailure> failures;
};

ScrivxResult<std::filesystem::path> find_scrivx_file(const std::filesystem::path& path);
ScrivxResult<std::vector<BinderItem>> parse_scrivx(const std::filesystem::path& binder_path);
// The binder of text already read; `parse_scrivx` after the read.
ScrivxResult<std::vector<BinderItem>> parse_scrivx_text(std::string_view xml);

bool is_trash_type(std::string_view type);
bool is_research_type(std::string_view type);
bool is_text_type(std::string_view type);
bool is_draft_type(std::string_view type);

// Research is the Research folder and, in a binder with a Draft folder at its
// top level, every other top-level item but the Trash (templates, front
// matter, character sheets): only the Draft is the manuscript.
// Units are the in-scope text items with a UUID, and the in-scope items of
// other kinds (folders) with a UUID, marked `container`. The set-aside list
// holds text items; the sync units' set-aside list adds the folders left out
// whose content holds text.
std::vector<UnitMeta> collect_unit_metas(const std::vector<BinderItem>& items, bool include_research,
                                         bool include_non_compiled);
std::vector<SetAsideUnit> collect_set_aside(const std::vector<BinderItem>& items, bool include_research,
                                            bool include_non_compiled);

std::vector<source_files::binder_watch::BinderNode> to_binder_nodes(const std::vector<BinderItem>& items);
ScrivxResult<std::vector<source_files::binder_watch::BinderEntry>> binder_snapshot(const std::filesystem::path& path);

// Spans of the non-blank lines of `text`, in characters.
std::vector<ParagraphSpan> unit_paragraph_map(std::string_view text);

// The bundle's Files/Data folder beside the binder file; a bundle without
// one is refused as a whole (a Scrivener 2 bundle, which has Files/Docs, and
// Scrivener for iOS's stub, each with a message saying what to do), and so is
// one whose Files/Data resolves outside the bundle ("source_path_not_confined").
ScrivxResult<std::filesystem::path> data_folder(const std::filesystem::path& binder_path);

// One document as derived from its content.rtf. Not changed once made: the
// derivation cache and the units taken from it share it.
struct DerivedDocument {
  std::string text;
  std::vector<ParagraphSpan> paragraph_map;
  std::string content_hash;  // FNV-1a of content.rtf as read
  std::optional<std::uint32_t> unsupported_code_page;

  // FNV-1a of the text, worked out on first use and kept, so that a cached
  // document is hashed once. Any thread.
  const std::string& text_hash() const;

 private:
  mutable std::once_flag text_hashed_;
  mutable std::string text_hash_;
};

// Derived documents kept in memory between derivations of the same bundles,
// so that after a save only the documents whose files changed are read and
// converted again. An entry is reused only while its content.rtf keeps the
// stamp (device, inode, size, modification and change times) it had when it
// was read, and only when that read came a second or more after the file's
// last change; a document the last derivation did not reach is dropped. A
// document without a content.rtf is remembered as such while the folder that
// would hold the file keeps its stamp: its own folder, or the data folder
// when it has none (adding, removing or renaming an entry moves a folder's
// times), under the same second. The binder's reading under a scope (its
// units' metadata, in order) is kept with the binder and shared by the
// derivations of an unchanged binder. Any thread; derivations of one bundle
// at once each run as if the cache were cold for it.
class DerivationCache {
 public:
  // `now_ns` is the clock a file's last change is measured against (empty:
  // the system's); tests pass one they move by hand.
  explicit DerivationCache(source_files::source_guard::WallClock now_ns = {}) : now_ns_(std::move(now_ns)) {}

  // Whether `stamp`'s last change lies a second or more before this cache's now.
  bool settled(const source_files::source_guard::FileStamp& stamp) const;

  // Forgets one bundle (a source removed or relinked), by any path of it.
  void forget(const std::filesystem::path& project_path);
  void clear();

  struct Entry {
    // What `stamp` is of: the document's content.rtf, or, for a document
    // without one, its own folder, or the data folder when it has no folder.
    enum class Of : std::uint8_t { File, OwnFolder, DataFolder };
    source_files::source_guard::FileStamp stamp;
    std::shared_ptr<DerivedDocument> document;  // none: nothing kept
    Of of = Of::File;
    bool unchanged = false;  // its file still has the stamp, as the derivation under way found
  };
  // The binder's reading under one scope: the documents a derivation reads
  // (defined with the derivation).
  struct Plan;
  // A bundle's documents: one entry per document of the plan of the last
  // derivation, in the plan's order, and those a reader offered since, by id.
  struct Documents {
    std::shared_ptr<const Plan> plan;
    std::vector<Entry> entries;
    std::unordered_map<std::string, Entry> offered;
  };

  // Takes a bundle's documents out (none when absent or in use), keyed by
  // its canonical data folder; `put` hands the next generation back.
  Documents take(const std::string& data_folder);
  void put(const std::string& data_folder, Documents documents);

  // A bundle's binder as parsed, with the stamp its file had before the
  // read, by the binder file's path; kept under the same rules.
  struct Binder {
    source_files::source_guard::FileStamp stamp;
    std::shared_ptr<const std::vector<BinderItem>> items;
  };
  std::optional<Binder> binder(const std::string& binder_path);
  void put_binder(const std::string& binder_path, Binder binder);

  // The plan last kept for a binder file, when it was made from exactly
  // `items` under that scope; none otherwise.
  std::shared_ptr<const Plan> plan(const std::string& binder_path, const std::vector<BinderItem>* items,
                                   bool include_research, bool include_non_compiled);
  void put_plan(const std::string& binder_path, std::shared_ptr<const Plan> plan);

  // For a reader of single documents (the project command): the document
  // of `document_id` kept for the bundle whose canonical data folder is
  // `data_folder`, when it was read from a file with exactly `stamp`; none
  // otherwise, or while a derivation has the bundle out. Any thread.
  std::shared_ptr<const DerivedDocument> find(const std::string& data_folder, const std::string& document_id,
                                              const source_files::source_guard::FileStamp& stamp);
  // Keeps a document such a reader read, under the same rules as a
  // derivation's (a stamp of the read, a second or more after the file's last
  // change), for the next derivation or reader. One offered while a
  // derivation has the bundle out is replaced by what that derivation keeps.
  void offer(const std::string& data_folder, const std::string& document_id,
             const source_files::source_guard::FileStamp& stamp, std::shared_ptr<DerivedDocument> document);

  // Documents read and converted, rather than taken from here, by the
  // derivations and readers that used this cache.
  std::uint64_t documents_read() const { return documents_read_.load(std::memory_order_relaxed); }
  void count_read() { documents_read_.fetch_add(1, std::memory_order_relaxed); }
  // Looks for a content.rtf that was not there, rather than answered from
  // a remembered absence.
  std::uint64_t absences_looked_for() const { return absences_looked_for_.load(std::memory_order_relaxed); }
  void count_absence_looked_for() { absences_looked_for_.fetch_add(1, std::memory_order_relaxed); }

 private:
  const source_files::source_guard::WallClock now_ns_;
  std::atomic<std::uint64_t> documents_read_{0};
  std::atomic<std::uint64_t> absences_looked_for_{0};
  std::mutex mutex_;
  std::map<std::string, Documents> bundles_;                  // guarded by mutex_
  std::map<std::string, Binder> binders_;                     // guarded by mutex_
  std::map<std::string, std::shared_ptr<const Plan>> plans_;  // guarded by mutex_
};

// With a cache, documents unchanged since its last derivation of the bundle
// are taken from it, and it is refreshed with this derivation's documents.
Result<ScrivenerUnits> scrivener_source_units_detailed(const std::filesystem::path& project_path, bool include_research,
                                                       bool include_non_compiled, DerivationCache* cache = nullptr);

// The same units with each document shared rather than copied: what a
// caller that keeps no text of its own needs after a save, when all but a
// few documents come from the cache.
struct SharedUnit {
  const UnitMeta* meta = nullptr;  // held by the units' `metas`
  std::shared_ptr<const DerivedDocument> document;
  std::uint64_t order_index = 0;
};
struct SharedUnits {
  std::shared_ptr<const std::vector<UnitMeta>> metas;  // shared with the cache's plan
  std::vector<SharedUnit> units;
  std::vector<UnitReadFailure> failures;
  std::vector<SetAsideUnit> set_aside;
};
Result<SharedUnits> scrivener_units_shared(const std::filesystem::path& project_path, bool include_research,
                                           bool include_non_compiled, DerivationCache* cache = nullptr);

std::vector<ScrivenerDocument> binder_items_to_documents(const std::vector<BinderItem>& items,
                                                         const std::filesystem::path& data_folder,
                                                         std::vector<UnitReadFailure>& failures,
                                                         DerivationCache* cache = nullptr);

// The project command's reading. With a cache, a document whose file keeps
// the stamp of a read the cache holds is answered from it, unread, and the
// documents read are offered to it.
ScrivxResult<ProjectWithFailures> parse_scrivener_project_inner_with_failures(const std::filesystem::path& path,
                                                                              DerivationCache* cache = nullptr);

nlohmann::ordered_json to_json(const SetAsideUnit& unit);
nlohmann::ordered_json to_json(const UnitReadFailure& failure);
nlohmann::ordered_json to_json(const ScrivenerDocument& document);
nlohmann::ordered_json to_json(const ScrivenerProject& project);
// The same text as the dump of `to_json(project)`, written without building
// the tree, which for a long manuscript is many times the text's size.
void write_json(support::json_text::Writer& out, const ScrivenerProject& project);
nlohmann::ordered_json to_json(const ScrivenerSourceUnit& unit);

}  // namespace parsers::scrivener
