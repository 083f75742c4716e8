/*
 * Turns a source path and a scope into the units a sync compares with its baseline. The scope's
 * limits are checked first, then the source kind picks the screenplay or the Scrivener route. Both
 * routes leave out excluded units and number the rest from 0 in source order, so order_index has
 * no gaps. A fault in one scene or document travels beside the units as a read failure, while a
 * failed read of the source itself comes back as the error. The caches belong to the caller, and
 * either route works without one.
 */
#include "sync/unit_derivation.hpp"

#include <algorithm>
#include <unordered_set>

#include "parsers/fdx_dump.hpp"
#include "parsers/fdx_units.hpp"
#include "support/hash.hpp"
#include "support/source_kind.hpp"
#include "watching/fingerprint.hpp"

namespace syncing {

namespace {

namespace fdx = parsers::fdx;
namespace scrivener = parsers::scrivener;

using Excluded = std::unordered_set<std::string_view>;

// The set holds views into the scope's own strings, so the scope must outlive it and stay
// unchanged meanwhile.
Excluded excluded_set(const SourceScope& scope) {
  return Excluded(scope.excluded_unit_ids.begin(), scope.excluded_unit_ids.end());
}

// Scenes that cannot be told apart: no unit, one failure per id over the whole screenplay.
std::string_view unreadable_message(parsers::fdx_units::SceneKeyKind kind) {
  // Every kind but AmbiguousContent gets the heading id message, so call this only for keys that
  // gave no unit.
  return kind == parsers::fdx_units::SceneKeyKind::AmbiguousContent ? kSharedSceneNumberMessage
                                                                    : kSharedHeadingIdMessage;
}

}  // namespace

std::string_view platform_for_path(std::string_view path) { return support::platform_of(support::kind_of(path)); }

DerivedUnits fdx_units_from_screenplay(fdx::FdxDocument document, const SourceScope& scope) {
  DerivedUnits out;
  std::vector<UnitInput> all;
  const bool has_scene = std::any_of(document.paragraphs.begin(), document.paragraphs.end(),
                                     [](const auto& p) { return p.kind == fdx::FdxParagraphType::Kind::SceneHeading; });
  if (!has_scene) {
    // Every paragraph, those of unknown type included: segmenting would drop them.
    all.push_back({"fdx-document", document.title, support::hash::fnv1a_hex(fdx::paragraphs_body(document.paragraphs)),
                   fdx::paragraph_map(document.paragraphs), std::nullopt, std::nullopt, 0});
  } else {
    // The document is moved from here; code below must take the title and paragraphs from the
    // segmented play.
    const fdx::Screenplay play = fdx::segment(std::move(document));
    if (play.preamble) {
      all.push_back({"fdx-preamble", play.title, support::hash::fnv1a_hex(play.preamble->body),
                     play.preamble->paragraph_map, std::nullopt, std::nullopt, 0});
    }
    const auto keys = fdx::scene_keys(play);
    std::unordered_set<std::string> failed;
    // The first message for an id wins and an absent id is skipped: three scenes reporting the
    // same id yield one failure.
    auto fail = [&](const std::optional<std::string>& id, std::string_view message) {
      if (!id || !failed.insert(*id).second) return;
      out.read_failures.push_back({*id, std::string(message), "source_unreadable"});
    };
    // Keys and scenes are parallel: keys[i] identifies play.scenes[i].
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const auto& key = keys[i];
      const auto& scene = play.scenes[i];
      if (key.kind == parsers::fdx_units::SceneKeyKind::ByGuid ||
          key.kind == parsers::fdx_units::SceneKeyKind::ByContent) {
        all.push_back({key.external_id(), std::string(scene.heading()), support::hash::fnv1a_hex(scene.body()),
                       scene.paragraph_map(), key.legacy_id(), std::nullopt, 0});
        continue;
      }
      // The scene may be stored under its current or its former id, so both are reported as
      // unreadable.
      fail(key.external_id(), unreadable_message(key.kind));
      fail(key.legacy_id(), unreadable_message(key.kind));
    }
  }
  const Excluded excluded = excluded_set(scope);
  // Exclusion runs after the keys are settled, so leaving out one of two clashing scenes does not
  // make the other readable. The index is the count kept so far: with the preamble and two scenes,
  // excluding the first scene gives the preamble 0 and the second scene 1.
  for (auto& unit : all) {
    if (excluded.contains(unit.external_id)) continue;
    unit.order_index = static_cast<std::int64_t>(out.units.size());
    out.units.push_back(std::move(unit));
  }
  return out;
}

namespace {

// A screenplay's units, its parse shared with the watcher's while the file is unchanged.
Result<DerivedUnits> screenplay_units(const std::string& path, const SourceScope& scope, ScreenplayShare screenplay) {
  // The fingerprint is the hash of the same bytes: kept from this read, it needs none of its own.
  const auto keep_fingerprint = screenplay.fingerprints != nullptr
                                    ? watching::screenplay_fingerprint_keeper(*screenplay.fingerprints, path)
                                    : std::function<void(std::string_view)>();
  if (screenplay.parses != nullptr) {
    auto kept = screenplay.parses->read(path, keep_fingerprint);
    if (!kept) return Err{kept.error().error};
    // The by-value parameter copies the kept parse, so segmenting consumes the copy and the shared
    // document stays whole for its next reader.
    return fdx_units_from_screenplay(*kept.value(), scope);
  }
  auto document = fdx::read_fdx_file(path, keep_fingerprint);
  if (!document) return Err{document.error().error};
  return fdx_units_from_screenplay(std::move(document).value(), scope);
}

}  // namespace

Result<DerivedUnits> derive_units_detailed_with_scope(const std::string& path, const SourceScope& scope,
                                                      parsers::scrivener::DerivationCache* cache,
                                                      ScreenplayShare screenplay) {
  return derive_units_detailed_with_scope(support::kind_of(path), path, scope, cache, screenplay);
}

Result<DerivedUnits> derive_units_detailed_with_scope(support::SourceKind kind, const std::string& path,
                                                      const SourceScope& scope,
                                                      parsers::scrivener::DerivationCache* cache,
                                                      ScreenplayShare screenplay) {
  if (auto limits = check_scope_limits(scope); !limits) return Err{limits.error()};
  switch (kind) {
    case support::SourceKind::FinalDraft: return screenplay_units(path, scope, screenplay);
    // A path of no recognised kind takes the Scrivener route too, in step with platform_for_path,
    // and fails with that parser's error if it can't be read.
    case support::SourceKind::Scrivener:
    case support::SourceKind::None: break;
  }
  auto read = scrivener::scrivener_units_shared(path, scope.include_research, scope.include_non_compile, cache);
  if (!read) return Err{read.error()};
  auto& project = read.value();
  const Excluded excluded = excluded_set(scope);
  DerivedUnits out;
  out.units.reserve(project.units.size());
  for (auto& unit : project.units) {
    if (excluded.contains(unit.meta->uuid)) continue;
    // Taken before the push, so the first kept document gets 0.
    const auto order = static_cast<std::int64_t>(out.units.size());
    const auto& document = *unit.document;
    // Fields are copied out through the pointers, since a cached document may serve a later
    // derivation. No former id is set here; only screenplay scenes have one.
    out.units.push_back({unit.meta->uuid, unit.meta->title, document.text_hash(), document.paragraph_map, std::nullopt,
                         document.unsupported_code_page, order});
  }
  for (auto& failure : project.failures) {
    // An excluded document that can't be read is not reported either.
    if (!excluded.contains(failure.external_id)) out.read_failures.push_back(std::move(failure));
  }
  out.set_aside = std::move(project.set_aside);
  return out;
}

}  // namespace syncing
