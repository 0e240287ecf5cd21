/*
 * Reads the id out of incoming envelopes and builds outgoing ones. The builders fill a payload
 * object and pass it to envelope_text, which wraps and serialises it; only error_binary_text
 * formats its text directly.
 */
#include "framing/envelope.hpp"

#include <fmt/format.h>

namespace tabrelay {

std::optional<std::string> extract_envelope_id(std::string_view text) {
  auto doc = tw::json::parse(text);
  // Text that does not parse and an id of another type end alike: {"id":7} gives none.
  if (!doc || !doc->is_object()) return std::nullopt;
  const tw::json::Value* id = doc->find("id");
  if (!id || !id->is_string()) return std::nullopt;
  return id->as_string();
}

std::string envelope_text(std::string_view type, tw::json::Value payload) {
  tw::json::Value envelope = tw::json::Value::object();
  envelope.set("payload", std::move(payload));
  envelope.set("type", type);
  envelope.set("v", 1);
  // Sorting happens last, so the order of the set calls here and in the payload builders does not
  // matter.
  return tw::json::write(tw::json::sorted(std::move(envelope)));
}

std::string browser_name_text(std::string_view browser) {
  tw::json::Value payload = tw::json::Value::object();
  payload.set("browser", browser);
  return envelope_text("browser.name", std::move(payload));
}

std::string byte_count_event(std::string_view type, std::size_t bytes) {
  tw::json::Value payload = tw::json::Value::object();
  payload.set("bytes", static_cast<std::uint64_t>(bytes));
  return envelope_text(type, std::move(payload));
}

std::string close_event(std::optional<unsigned> code, std::string_view reason) {
  tw::json::Value payload = tw::json::Value::object();
  payload.set("code", code ? tw::json::Value(*code) : tw::json::Value());
  payload.set("reason", reason.empty() ? tw::json::Value() : tw::json::Value(reason));
  return envelope_text("debug.close", std::move(payload));
}

std::string error_binary_text(std::size_t bytes) {
  // Doubled braces are fmt's escape for single ones: 12 bytes gives
  // {"v":1,"type":"error.binary","payload":{"bytes":12}}.
  return fmt::format(R"({{"v":1,"type":"error.binary","payload":{{"bytes":{}}}}})", bytes);
}

}  // namespace tabrelay
