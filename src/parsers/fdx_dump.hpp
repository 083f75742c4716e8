#pragma once

#include <nlohmann/json.hpp>

#include "parsers/fdx.hpp"
#include "parsers/fdx_units.hpp"

// What the parsers make of a screenplay, as one JSON value: for the
// manuscript-dump developer tool and the golden tests.
namespace commands::parsers::fdx {

std::vector<fdx_units::SceneKeyInput> scene_key_inputs(const Screenplay& play);

// {"document", "scenes" (each with "key": external_id, legacy_id, kind),
//  "preamble", "units", "read_failures"}. Units follow the sync engine's
// rules for a screenplay with no exclusions.
nlohmann::ordered_json dump(const FdxDocument& document);

}  // namespace commands::parsers::fdx
