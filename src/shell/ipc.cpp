/*
 * Turns the page script's messages into checked values and carries one answer back for each
 * request. parse_page_message validates the text, PageRealms decides whether the sending page is
 * still the current one, and a Responder hands the result to its sink. The sink doubles as the
 * "not yet answered" flag: it is emptied by the first answer, and a Responder destroyed or
 * overwritten while it is set answers with an error.
 */
#include "shell/ipc.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "support/log.hpp"

namespace tw::shell {

Responder::Responder(Sink sink) : sink_(std::move(sink)) {}

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    if (sink_) respond(Error{"request dropped"});
    sink_ = std::move(other.sink_);
    // A moved-from std::function has an unspecified state, so it is emptied explicitly; otherwise
    // other's destructor could answer too.
    other.sink_ = nullptr;
  }
  return *this;
}

Responder::~Responder() {
  if (sink_) respond(Error{"request dropped"});
}

void Responder::respond(Result<json::Value> answer) {
  if (!sink_) return;
  // Emptied before the call, so a sink that comes back to this Responder finds it already
  // answered.
  Sink sink = std::move(sink_);
  sink_ = nullptr;
  sink(std::move(answer));
}

Result<const json::Value*> arg(const Request& request, std::string_view key) {
  const json::Value* value = request.args.find(key);
  if (value == nullptr) return fail("command {} missing required key {}", request.command, key);
  return value;
}

Error invalid_args(std::string_view key, std::string_view command, std::string_view message) {
  return fail("invalid args `{}` for command `{}`: {}", key, command, message);
}

Error command_not_found(std::string_view command) {
  return fail("Command {} not found", command);
}

Result<PageMessage> parse_page_message(std::string_view text) {
  Result<json::Value> value = json::parse(text);
  if (!value) return fail("malformed message: {}", value.error());
  const json::Value* kind = value->find("kind");
  if (kind == nullptr || !kind->is_string()) return fail("malformed message: no kind");
  PageMessage message;
  if (const json::Value* key = value->find("key"); key != nullptr && key->is_string()) {
    message.key = key->as_string();
  }
  const json::Value* realm = value->find("realm");
  // An empty realm is refused because PageRealms uses the empty string for "no current page".
  if (realm == nullptr || !realm->is_string() || realm->as_string().empty()) {
    return fail("malformed message: no realm");
  }
  message.realm = realm->as_string();
  if (kind->as_string() == "listen") {
    message.kind = PageMessage::Kind::Listen;
    return message;
  }
  if (kind->as_string() != "invoke") return fail("malformed message: unknown kind");
  const json::Value* command = value->find("command");
  if (command == nullptr || !command->is_string()) return fail("malformed message: no command");
  message.command = command->as_string();
  // Missing or null args leave the message's default, an empty object.
  if (const json::Value* args = value->find("args"); args != nullptr && !args->is_null()) {
    if (!args->is_object()) {
      return fail("invalid args for command `{}`: expected an object", message.command);
    }
    message.args = *args;
  }
  return message;
}

// With A current, B is Fresh and retires A; a late message from A is then Stale and leaves B in
// place.
PageRealms::Verdict PageRealms::admit(const std::string& realm) {
  if (realm == current_) return Verdict::Current;
  if (std::find(retired_.begin(), retired_.end(), realm) != retired_.end()) return Verdict::Stale;
  retire();
  current_ = realm;
  return Verdict::Fresh;
}

void PageRealms::retire() {
  if (current_.empty()) return;
  retired_.push_back(std::move(current_));
  current_.clear();
  // Bounds the memory over many reloads: the 17th retired realm pushes out the oldest.
  if (retired_.size() > kRetiredKept) retired_.pop_front();
}

}  // namespace tw::shell
