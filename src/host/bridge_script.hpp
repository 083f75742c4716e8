#pragma once

#include <string_view>

namespace host {

// The page-side half of the bridge, injected at document start into the top
// frame of every window. It defines `window.__QUILLORY_HOST__` with
//   invoke(cmd, args) -> Promise: the command's JSON result; rejects with the
//     error string itself (not an Error object);
//   listen(event, handler) -> Promise<unlisten>: handler({event, id, payload});
//   ready() -> Promise: the page's start-up listeners are in place; events
//     meant for this window are held until then.
std::string_view bridge_script();

}  // namespace host
