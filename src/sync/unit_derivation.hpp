#pragma once

// One source turned into the units a sync compares with its baseline: a
// screenplay's scenes (with a preamble, or the whole document when it has no
// scene), a Scrivener project's binder documents. Pure: reads the files, takes
// no lock, writes nothing. Any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "parsers/fdx.hpp"
#include "parsers/parsers.hpp"
#include "parsers/scrivener.hpp"
#include "state/run_caches.hpp"
#include "support/result.hpp"
#include "support/source_kind.hpp"
#include "sync/source_scope.hpp"
#include "watching/screenplay_cache.hpp"

namespace syncing {

using parsers::ParagraphSpan;
using parsers::scrivener::SetAsideUnit;
using parsers::scrivener::UnitReadFailure;

inline constexpr std::string_view kSharedSceneNumberMessage =
    "Some scenes have the same number, so they can't be told apart. Give each a different number to check them.";
inline constexpr std::string_view kSharedHeadingIdMessage = "scene heading id is shared by another scene";

struct UnitInput {
  std::string external_id;
  std::string title;
  std::string content_hash;  // FNV-1a of the plain text
  std::vector<ParagraphSpan> paragraph_map;
  std::optional<std::string> former_id;  // screenplays: an id the scene may be stored under
  std::optional<std::uint32_t> code_page_warning;
  std::int64_t order_index = 0;  // among the units the scope keeps
};

struct DerivedUnits {
  std::vector<UnitInput> units;
  std::vector<UnitReadFailure> read_failures;
  std::vector<SetAsideUnit> set_aside;
};

// The platform of the path's kind: "final_draft" for a screenplay, else "scrivener".
std::string_view platform_for_path(std::string_view path);

// The units of the source at `path` within the scope. Errors: "source scope
// exceeds limits" before any read, or the parser's text unchanged; faults of
// single units come back as read failures. A Scrivener bundle's documents
// unchanged since the last derivation with `cache` are taken from it.
// A screenplay is taken from `screenplay.parses` while its file is unchanged;
// a read of it keeps its fingerprint in `screenplay.fingerprints`.
struct ScreenplayShare {
  watching::ScreenplayCache* parses = nullptr;
  state::FingerprintCache* fingerprints = nullptr;
};
Result<DerivedUnits> derive_units_detailed_with_scope(support::SourceKind kind, const std::string& path,
                                                      const SourceScope& scope,
                                                      parsers::scrivener::DerivationCache* cache = nullptr,
                                                      ScreenplayShare screenplay = {});
// The same for the kind the path names.
Result<DerivedUnits> derive_units_detailed_with_scope(const std::string& path, const SourceScope& scope,
                                                      parsers::scrivener::DerivationCache* cache = nullptr,
                                                      ScreenplayShare screenplay = {});

// The screenplay step: units, de-duplicated read failures, exclusions applied.
DerivedUnits fdx_units_from_screenplay(parsers::fdx::FdxDocument document, const SourceScope& scope);

}  // namespace syncing
