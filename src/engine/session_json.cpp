#include "engine/session_json.hpp"

#include <cmath>

namespace tunewell {

namespace {

template <class T>
tw::json::Value or_null(const std::optional<T>& value) {
  return value ? tw::json::Value(*value) : tw::json::Value();
}

}  // namespace

tw::json::Value to_json(const Session& s) {
  tw::json::Value out = tw::json::Value::object();
  out.set("appId", s.app_id);
  out.set("title", s.title);
  out.set("playing", s.playing);
  out.set("canSeek", s.can_seek);
  out.set("canSkip", s.can_skip);
  out.set("positionMs", or_null(s.position_ms));
  out.set("durationMs", or_null(s.duration_ms));
  out.set("isCurrent", s.is_current);
  out.set("episode", s.episode);
  return out;
}

tw::json::Value to_json(const NowPlaying& n) {
  tw::json::Value out = tw::json::Value::object();
  out.set("appId", n.app_id);
  out.set("appName", n.app_name);
  out.set("appIcon", or_null(n.app_icon));
  out.set("title", n.title);
  out.set("artist", n.artist);
  out.set("artId", or_null(n.art_id));
  out.set("playing", n.playing);
  out.set("canPlayPause", n.can_play_pause);
  out.set("canNext", n.can_next);
  out.set("canPrev", n.can_prev);
  out.set("canSeek", n.can_seek);
  out.set("positionMs", or_null(n.position_ms));
  out.set("durationMs", or_null(n.duration_ms));
  out.set("rate", n.rate && std::isfinite(*n.rate) ? tw::json::Value(*n.rate) : tw::json::Value());
  out.set("canSetRate", n.can_set_rate);
  out.set("backSeconds", n.back_seconds);
  out.set("forwardSeconds", n.forward_seconds);
  out.set("keyTarget", n.key_target);
  return out;
}

tw::json::Value to_json(const std::vector<Session>& sessions) {
  tw::json::Value out = tw::json::Value::array();
  for (const auto& s : sessions) out.push(to_json(s));
  return out;
}

tw::json::Value to_json(const std::vector<NowPlaying>& entries) {
  tw::json::Value out = tw::json::Value::array();
  for (const auto& n : entries) out.push(to_json(n));
  return out;
}

tw::json::Value to_json(const ActionReport& report) {
  tw::json::Value out = tw::json::Value::object();
  out.set("appId", or_null(report.app_id));
  out.set("title", or_null(report.title));
  out.set("summary", report.summary);
  return out;
}

}  // namespace tunewell
