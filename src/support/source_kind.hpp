#pragma once

// The kind of a manuscript source, told by its path's ending: a Scrivener
// bundle (".scriv") or a Final Draft screenplay (".fdx"). Every room that
// reads, watches, stores or opens a source asks this one question and
// switches over the answer without a default, so that a new kind cannot
// compile until each of them handles it. Pure; any thread.
//
// A registered source whose path names no kind is read, watched and stored
// as a Scrivener bundle (a folder is all it can be when it is no screenplay):
// the switches take None together with Scrivener.

#include <string_view>

namespace support {

enum class SourceKind {
  None,        // an ending of no kind we read
  Scrivener,   // a bundle folder ending in ".scriv"
  FinalDraft,  // a screenplay file ending in ".fdx"
};

// Every kind but None, for the readers of an ending or a platform name; a
// kind left out of it fails to compile.
inline constexpr SourceKind kSourceKinds[] = {SourceKind::Scrivener, SourceKind::FinalDraft};

// The kind the path's ending names, ASCII letters in any case; trailing "/"
// are ignored for a kind that is a folder ("Novel.scriv/"), never for a file
// ("Pilot.fdx/" names none). None for any other path, the empty one included.
SourceKind kind_of(std::string_view path);

// The ending a path of the kind has: ".scriv", ".fdx"; "" for None.
std::string_view ending_of(SourceKind kind);

// Whether a source of the kind is a folder rather than one file: a bundle
// is, a screenplay is not; None is (see above).
bool is_folder(SourceKind kind);

// The platform a source of the kind is stored and sent under: "final_draft"
// or "scrivener" (None included, see above).
std::string_view platform_of(SourceKind kind);

// The kind a stored or sent platform names, compared exactly; None for any
// other text.
SourceKind kind_named(std::string_view platform);

}  // namespace support
