#pragma once

#include <string>
#include <string_view>

namespace host {

// The page-side half of the bridge, injected at document start into the top
// frame of every window. It defines `window.__QUILLORY_HOST__` with
//   invoke(cmd, args) -> Promise: the command's JSON result; rejects with the
//     error string itself (not an Error object);
//   listen(event, handler) -> Promise<unlisten>: handler({event, id, payload});
//   ready() -> Promise: the page's start-up listeners are in place; events
//     meant for this window are held until then.
// Every message carries `frame_key` (letters, digits and '-'), which only
// this script in the top frame knows: the host accepts a message as the
// page's own only with it, so a child frame posting to the channel directly
// is not the page.
std::string bridge_script(std::string_view frame_key);

}  // namespace host
