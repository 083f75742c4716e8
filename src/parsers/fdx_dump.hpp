#pragma once

#include <ostream>
#include <vector>

#include "parsers/fdx.hpp"
#include "parsers/fdx_units.hpp"

// What the parsers make of a screenplay, as one JSON value: for the
// manuscript-dump developer tool and the golden tests.
namespace parsers::fdx {

// The scenes' keys, their inputs read from the scenes as needed.
std::vector<fdx_units::SceneKey> scene_keys(const Screenplay& play);

// Writes {"document", "scenes" (each with "key": external_id, legacy_id,
// kind), "preamble", "units", "read_failures"} indented by two spaces, one
// element at a time, so that the output never has to fit in memory. Units
// follow the sync engine's rules for a screenplay with no exclusions. Takes
// the document: its paragraphs move into the scenes.
void dump(FdxDocument document, std::ostream& out);

}  // namespace parsers::fdx
