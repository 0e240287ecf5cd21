// The library's exported entry points with typed arguments, and its
// initialiser. The environment forms are in xs.c.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "entry.hpp"
#include "kestrine.hpp"
#include "params.hpp"

// Gives the library its C interface: each entry point turns plain C arguments into C++ ones and
// passes them to the function that does the work in the kestrine namespace. The constructor runs
// while the library loads and sets up the MediaRemote globals, which the entry points then use
// without a check. The argument-free functions at the end leave it to the _env forms to read their
// options.
#define KESTRINE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Keeps null apart from empty. For adapter_get, null means the current app, while "" is refused as
// a missing value.
std::optional<std::string> text(const char* s) {
  if (!s) return std::nullopt;
  return std::string(s);
}

// Five neighbouring bools: a swapped pair would still compile, so calls must keep this order,
// which differs from that of adapter_stream.
kestrine::PayloadOptions payload_options(bool now, bool no_artwork, bool micros,
                                         bool allow_missing_title, bool human_readable) {
  kestrine::PayloadOptions o;
  o.now = now;
  o.no_artwork = no_artwork;
  o.micros = micros;
  o.allow_missing_title = allow_missing_title;
  o.human_readable = human_readable;
  return o;
}

// Failure ends the whole host process with status 1, before a caller can reach an entry point that
// would use a null g_mediaRemote.
__attribute__((constructor)) void initGlobals() {
  if (!kestrine::init_globals()) {
    std::fputs("Failed to initialize MediaRemote Framework\n", stderr);
    std::exit(1);
  }
}

}  // namespace

KESTRINE_EXPORT void adapter_get(const char* bundle_id, bool now, bool no_artwork, bool micros,
                                 bool allow_missing_title, bool human_readable) {
  kestrine::adapter_get(text(bundle_id), payload_options(now, no_artwork, micros,
                                                         allow_missing_title, human_readable));
}

KESTRINE_EXPORT void adapter_stream(bool no_diff, long debounce_ms, bool micros, bool no_artwork,
                                    bool allow_missing_title, bool human_readable) {
  kestrine::StreamOptions o;
  // `now` is fixed at false for streams, which have no such parameter.
  o.payload = payload_options(false, no_artwork, micros, allow_missing_title, human_readable);
  o.no_diff = no_diff;
  // A delay of -5 becomes 0, and one above kMaxDelayMs is cut to it.
  o.debounce_ms = std::clamp(debounce_ms, 0L, kestrine::kMaxDelayMs);
  kestrine::adapter_stream(o);
}

KESTRINE_EXPORT void _adapter_stream_cancel(void) {
  kestrine::adapter_stream_cancel();
}

KESTRINE_EXPORT void adapter_send(int command) {
  kestrine::adapter_send(command);
}
KESTRINE_EXPORT void adapter_seek(long position_us) {
  kestrine::adapter_seek(position_us);
}
KESTRINE_EXPORT void adapter_shuffle(int mode) {
  kestrine::adapter_shuffle(mode);
}
KESTRINE_EXPORT void adapter_repeat(int mode) {
  kestrine::adapter_repeat(mode);
}
KESTRINE_EXPORT void adapter_speed(int speed) {
  kestrine::adapter_speed(speed);
}

KESTRINE_EXPORT void adapter_sendto(int command, const char* bundle_id, const char* via,
                                    const char* seek) {
  // Null stays a missing option: a null `via` ends up as the "app" route, a null `bundle_id` as an
  // error.
  kestrine::adapter_sendto(command, text(bundle_id), text(via), text(seek));
}

// Called by the perl entry points in xs.c.
extern "C" {
void kestrine_get_env(void) {
  kestrine::adapter_get_env();
}
void kestrine_stream_env(void) {
  kestrine::adapter_stream_env();
}
void kestrine_send_env(void) {
  kestrine::adapter_send_env();
}
void kestrine_seek_env(void) {
  kestrine::adapter_seek_env();
}
void kestrine_shuffle_env(void) {
  kestrine::adapter_shuffle_env();
}
void kestrine_repeat_env(void) {
  kestrine::adapter_repeat_env();
}
void kestrine_speed_env(void) {
  kestrine::adapter_speed_env();
}
void kestrine_sendto_env(void) {
  kestrine::adapter_sendto_env();
}
// Has no _env form because adapter_test itself reads the client path from the environment.
void kestrine_test(void) {
  kestrine::adapter_test();
}
}
