// The JSON form of `Control`: an object tagged by `type` (compared exactly),
// `positionMs` an unsigned 64-bit integer, `rate` any number; other keys are
// ignored.
#pragma once

#include <array>
#include <tuple>

#include "engine/control.hpp"
#include "support/json_record.hpp"

#define TW_CONTROL_WITHOUT_FIELDS(Type)               \
  template <>                                         \
  struct tw::json::Record<tunewell::control::Type> {  \
    static constexpr const char* name = #Type;        \
    static constexpr auto fields = std::make_tuple(); \
  }

TW_CONTROL_WITHOUT_FIELDS(PlayPause);
TW_CONTROL_WITHOUT_FIELDS(Next);
TW_CONTROL_WITHOUT_FIELDS(Previous);
TW_CONTROL_WITHOUT_FIELDS(Back);
TW_CONTROL_WITHOUT_FIELDS(Forward);
TW_CONTROL_WITHOUT_FIELDS(Focus);
TW_CONTROL_WITHOUT_FIELDS(Select);

#undef TW_CONTROL_WITHOUT_FIELDS

template <>
struct tw::json::Record<tunewell::control::SeekTo> {
  static constexpr const char* name = "SeekTo";
  static constexpr auto fields =
      std::make_tuple(tw::json::field("positionMs", &tunewell::control::SeekTo::position_ms));
};

template <>
struct tw::json::Record<tunewell::control::SetRate> {
  static constexpr const char* name = "SetRate";
  static constexpr auto fields =
      std::make_tuple(tw::json::field("rate", &tunewell::control::SetRate::rate));
};

template <>
struct tw::json::Tagged<tunewell::Control> {
  static constexpr const char* name = "Control";
  static constexpr const char* tag = "type";
  static constexpr std::array names{"playPause", "next",    "previous", "back",  "forward",
                                    "seekTo",    "setRate", "focus",    "select"};
};
