// The engine's now-playing sources at start: the perl check, the adapter
// unpacked and its override cleared, the system now-playing reader
// started. Runs on the `media-engine` thread before the loop.
#pragma once

#include "engine/sources.hpp"
#include "support/result.hpp"

namespace tunewell {

// Fills in sources.adapter (absent when unpacking fails), sources.reader
// and sources.responsible_pid. Fails with the start error of the engine.
tw::Result<void> open_now_playing_sources(EngineSources& sources);

// The system function that maps a process to the one responsible for it,
// looked up once by name; null when there is none.
using ResponsiblePidFn = int (*)(int);
ResponsiblePidFn resolve_responsible_pid_fn();

}  // namespace tunewell
