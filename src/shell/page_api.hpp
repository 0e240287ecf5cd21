// The page side of the page bridge: the script every page runs first, and
// the call that hands it events.
#pragma once

#include <string>
#include <string_view>

namespace tw::shell {

// The script injected before any page script: window.__TUNEWELL__ (the
// embedded page_api.js, run with this window's values).
// The message handler is reachable from every frame of the page; `key` is
// given only to this script, which runs in the top frame, so a message that
// carries it comes from that frame (or one that may script it).
std::string page_api_script(std::string_view label, std::string_view handler_name,
                            std::string_view key);

// The function body that hands the page script a list of events:
// run with the arguments `realm` (the page instance they are meant for) and
// `events` (a JSON text of [name, payload] pairs); true when that page took them.
extern const char* const kDeliverEventsBody;

}  // namespace tw::shell
