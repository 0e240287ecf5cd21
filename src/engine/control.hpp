// One media action on one session, as the front end sends it with the
// command `tunewell`: a JSON object tagged by `type`.
#pragma once

#include <cstdint>
#include <variant>

namespace tunewell {

namespace control {
struct PlayPause {};
struct Next {};
struct Previous {};
struct Back {};
struct Forward {};
struct SeekTo {
  uint64_t position_ms = 0;
};
struct SetRate {
  double rate = 0.0;
};
struct Focus {};
struct Select {};
}  // namespace control

// The alternatives in the order of their `type` names in control_json.hpp.
using Control = std::variant<control::PlayPause, control::Next, control::Previous, control::Back,
                             control::Forward, control::SeekTo, control::SetRate, control::Focus,
                             control::Select>;

}  // namespace tunewell
