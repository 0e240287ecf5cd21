// Players that did not answer in time: a frozen app, a stopped process.
//
// A player whose call timed out is marked in a file of the user's state
// (user_state.hpp), so that every process of the library knows it: each
// adapter run is a process of its own. Until it answers again it is not
// listed, and no call waits for it: callers get no answer at once. A process
// that watches for changes (a long-lived reader) keeps one question of its
// own on the way to each marked player it meets; the answer clears the mark.
// Every change of the marks is announced to the watchers on the bus, which
// see it as an application change. A mark names the player's connection by
// its unique name, so a new player under the same bus name is asked as
// usual, and marks of players that have gone are dropped.
//
// Bus thread only.
#pragma once

#include <systemd/sd-bus.h>

#include <string>

namespace mr {

// True when the player owning `name` (a player's bus name) is the one that
// did not answer.
bool unanswered(sd_bus* bus, const std::string& name);

// Marks the player owning `name` after a call to it timed out.
void note_unanswered(sd_bus* bus, const std::string& name);

}  // namespace mr
