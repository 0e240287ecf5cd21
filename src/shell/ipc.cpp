#include "shell/ipc.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tw::shell {

Responder::Responder(Sink sink) : sink_(std::move(sink)) {}

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    if (sink_) respond(Error{"request dropped"});
    sink_ = std::move(other.sink_);
    other.sink_ = nullptr;
  }
  return *this;
}

Responder::~Responder() {
  if (sink_) respond(Error{"request dropped"});
}

void Responder::respond(Result<json::Value> answer) {
  if (!sink_) return;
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
  if (realm == nullptr || !realm->is_string() || realm->as_string().empty()) {
    return fail("malformed message: no realm");
  }
  message.realm = realm->as_string();
  if (kind->as_string() == "events") {
    message.kind = PageMessage::Kind::Events;
    return message;
  }
  if (kind->as_string() != "invoke") return fail("malformed message: unknown kind");
  const json::Value* command = value->find("command");
  if (command == nullptr || !command->is_string()) return fail("malformed message: no command");
  message.command = command->as_string();
  if (const json::Value* args = value->find("args"); args != nullptr && !args->is_null()) {
    if (!args->is_object()) {
      return fail("invalid args for command `{}`: expected an object", message.command);
    }
    message.args = *args;
  }
  return message;
}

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
  if (retired_.size() > kRetiredKept) retired_.pop_front();
}

std::string stale_reply_text() {
  return R"({"ok":false,"error":"the page was reloaded","stale":true})";
}

std::string reply_text(const Result<json::Value>& answer) {
  json::Value reply = json::Value::object();
  reply.set("ok", answer.ok());
  if (answer.ok()) {
    reply.set("value", answer.value());
  } else {
    reply.set("error", answer.error());
  }
  return json::write(reply);
}

std::string page_api_script(std::string_view label, std::string_view handler_name,
                            std::string_view key) {
  // Captures the message handler before any page script runs, so a page
  // cannot swap it; only __TUNEWELL__ is added to the page's globals.
  static constexpr const char* script = R"JS((() => {{
  const handler = window.webkit.messageHandlers[{handler}];
  const post = handler.postMessage.bind(handler);
  const key = {key};
  // Names this instance of the script: a reload makes a new one.
  const realm = Array.from(crypto.getRandomValues(new Uint32Array(4)),
                           (n) => n.toString(16).padStart(8, "0")).join("");
  // Every answer comes back as the text of a rejection: the one kind of
  // reply that needs no script context on the shell's side. A resolution
  // means the shell dropped the call.
  const call = (message) => post(JSON.stringify({{ ...message, key, realm }})).then(
    () => {{ throw "request dropped"; }},
    (error) => {{
      const text = typeof error === "string" ? error : String(error && error.message);
      let reply;
      try {{ reply = JSON.parse(text); }} catch {{ throw text; }}
      if (reply.ok) return reply.value;
      throw reply.stale ? {{ stale: true, error: reply.error }} : reply.error;
    }});
  const listeners = new Map();
  // Events wait in the shell until the page first listens (and the rest of
  // that turn's listeners are in), so none reaches a page with no listener.
  let pumping = false;
  const pump = () => call({{ kind: "events" }}).then((events) => {{
    for (const [event, payload] of events) {{
      for (const listener of [...(listeners.get(event) || [])]) {{
        try {{ listener(payload); }} catch (error) {{ console.error(error); }}
      }}
    }}
    pump();
  }}, (error) => {{ if (!error || !error.stale) setTimeout(pump, 1000); }});
  const api = Object.freeze({{
    label: {label},
    invoke(command, args) {{
      return call({{ kind: "invoke", command: String(command), args: args === undefined ? {{}} : args }})
        .catch((error) => {{ throw error && error.stale ? error.error : error; }});
    }},
    listen(event, listener) {{
      const name = String(event);
      if (!listeners.has(name)) listeners.set(name, new Set());
      const entry = (payload) => listener(payload);
      listeners.get(name).add(entry);
      if (!pumping) {{ pumping = true; setTimeout(pump, 0); }}
      return Promise.resolve(() => {{ listeners.get(name).delete(entry); }});
    }},
  }});
  Object.defineProperty(window, "__TUNEWELL__", {{ value: api, writable: false, configurable: false }});
}})();
)JS";
  return fmt::format(fmt::runtime(script), fmt::arg("handler", json::write_string(handler_name)),
                     fmt::arg("label", json::write_string(label)),
                     fmt::arg("key", json::write_string(key)));
}

}  // namespace tw::shell
