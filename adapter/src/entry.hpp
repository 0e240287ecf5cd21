// The functions of the library, as the exported entry points call them.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "payload.hpp"

namespace kestrine {

void adapter_get(const std::optional<std::string>& bundle_id, const PayloadOptions& options);
void adapter_get_env();

struct StreamOptions {
  PayloadOptions payload;
  bool no_diff = false;
  long debounce_ms = 0;
  std::optional<long> tidal_debounce_ms;  // for com.tidal.desktop only
};
void adapter_stream(const StreamOptions& options);
void adapter_stream_env();
void adapter_stream_cancel();

void adapter_send(int command);
void adapter_send_env();
void adapter_seek(long position_us);
void adapter_seek_env();
void adapter_shuffle(int mode);
void adapter_shuffle_env();
void adapter_repeat(int mode);
void adapter_repeat_env();
void adapter_speed(int speed);
void adapter_speed_env();
void adapter_test();

void adapter_sendto(int command, const std::optional<std::string>& bundle_id,
                    const std::optional<std::string>& via, const std::optional<std::string>& seek);
void adapter_sendto_env();

// The system's now-playing session, every field of one app: the current app
// is decided once and its own player read. Nullopt when the answers did not
// all come within `timeout`.
std::optional<Session> read_current_session(std::chrono::milliseconds timeout, bool with_artwork);

}  // namespace kestrine
