// Requests from pages: a command name, one JSON object of arguments, the
// sending window, and a responder that takes exactly one answer.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "support/json.hpp"
#include "support/result.hpp"

namespace tw::shell {

class App;

// Takes exactly one answer, from any thread; dropping it unanswered answers
// the error "request dropped". Move-only.
class Responder {
 public:
  using Sink = std::function<void(Result<json::Value>)>;
  Responder() = default;
  explicit Responder(Sink sink);
  Responder(Responder&&) noexcept = default;
  Responder& operator=(Responder&& other) noexcept;
  ~Responder();

  void respond(Result<json::Value> answer);
  void resolve(json::Value value) { respond(std::move(value)); }
  void reject(std::string text) { respond(Error{std::move(text)}); }
  bool answered() const { return !sink_; }

 private:
  Sink sink_;
};

struct Request {
  std::string command;
  json::Value args = json::Value::object();
  std::string window;  // label of the window whose page sent it
  Responder responder;
  App* app = nullptr;  // the application that received it
};

// The value under `key` of the request's arguments, or the error
// "command {} missing required key {}".
Result<const json::Value*> arg(const Request& request, std::string_view key);
// "invalid args `{}` for command `{}`: {}": a value the command cannot read.
Error invalid_args(std::string_view key, std::string_view command, std::string_view message);
// The answer to a command no one handles.
Error command_not_found(std::string_view command);

// One message from the page script, as posted: {"kind":"invoke",
// "command":..,"args":{..}} or {"kind":"listen"}, each with the "key" that
// only the window's own page script holds and the "realm" that names the
// script instance (one per page load).
struct PageMessage {
  enum class Kind { Invoke, Listen } kind = Kind::Invoke;
  std::string command;
  json::Value args = json::Value::object();
  std::string key;
  std::string realm;
};
Result<PageMessage> parse_page_message(std::string_view text);

// Tells the page loaded now from the ones a reload left behind. A page that
// was navigated away from can keep running its promise callbacks for a
// while: its messages must not take the current page's place.
class PageRealms {
 public:
  enum class Verdict {
    Current,  // the page loaded now
    Fresh,    // a page not seen before: it is the current one from now on
    Stale,    // a page that an earlier load replaced
  };
  Verdict admit(const std::string& realm);
  // Forgets the current page (its web process ended); its realm is stale.
  void retire();
  // The current page's realm; empty when there is none.
  const std::string& current() const { return current_; }

 private:
  static constexpr std::size_t kRetiredKept = 16;
  std::string current_;
  std::deque<std::string> retired_;
};

// The error a page that a reload replaced gets for its calls.
inline constexpr const char* kPageReloaded = "the page was reloaded";
}  // namespace tw::shell
