// Runs a real window under X: the probe page exercises the page-side API
// (commands, errors, plugin permissions, events, 404, navigation) and
// reports back; this program checks the report and exits 0 when it holds.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "shell/app.hpp"

namespace probe {
std::span<const tw::shell::EmbeddedFile> files();
}

namespace {

using tw::json::Value;

// Counted by expect() and turned into the exit status once the report has been checked. Failures
// do not stop the run, so one report can show several.
int failures = 0;

void expect(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "FAILED: %s\n", what.c_str());
    ++failures;
  }
}

std::string field(const Value& results, const char* key) {
  // The value comes back as JSON text, so strings keep their quotation marks while numbers have
  // none: compare "\"text/css\"" with 404 in check(). An absent key gives a marker that is not
  // valid JSON and so cannot be mistaken for a value.
  const Value* value = results.find(key);
  return value == nullptr ? "<missing>" : tw::json::write(*value);
}

void check(const Value& r) {
  std::printf("report: %s\n", tw::json::write(r).c_str());
  expect(field(r, "label") == R"("probe")", "label");
  expect(field(r, "keys") == R"("invoke,label,listen")", "only label, invoke and listen");
  expect(field(r, "echo") == R"({"ok":true,"value":{"x":1,"s":"é"}})", "echo");
  expect(field(r, "noArgs") == R"({"ok":true,"value":{}})", "no args");
  expect(field(r, "nothing") == R"({"ok":true,"value":null})", "an answer of null is a value");
  expect(field(r, "unknown") == R"({"ok":false,"error":"Command nope not found"})", "unknown");
  expect(field(r, "autostart") == R"({"ok":true,"value":false})", "autostart is_enabled");
  // The capability in main() grants this window is_enabled alone, so enable is refused although
  // the same plugin provides it. The message names both the command and the window.
  expect(
      field(r, "denied") ==
          R"({"ok":false,"error":"Command plugin:autostart|enable not allowed on window probe"})",
      "plugin call outside the capability");
  expect(field(r, "badPlugin").find("not allowed") != std::string::npos, "unknown plugin");
  // A single entry is expected, so a ping delivered after unlisten would show up here as a second
  // one.
  expect(field(r, "pings") == R"([{"n":1}])", "events reach listeners until unlisten");
  expect(field(r, "framed") == R"({"error":"the page's origin may not call commands"})",
         "a sandboxed frame may not call commands");
  expect(field(r, "missing") == "404", "404 for a path not in the table");
  expect(field(r, "css") == R"("text/css")", "content type");
  expect(field(r, "stayed") == R"("tunewell://localhost")", "navigation away refused");
}

}  // namespace

// Exit status 2 means that run() returned an error and 3 that no report came in time; a report
// gives 0 or 1.
int main() {
  tw::shell::Context context;
  context.product_name = "probe";
  context.identifier = "com.orvane.tunewell.probe";
  context.package_name = "probe";
  tw::shell::WindowConfig window;
  window.label = "probe";
  window.title = "probe";
  window.size = {480, 360};
  context.windows = {window};
  // The entry holds a name, the window labels it applies to and the plugin commands it allows.
  // Commands of the invoke handler, such as echo, are not listed and still have to work.
  context.capabilities = {{"default", {"probe"}, {"plugin:autostart|is_enabled"}}};
  context.files = probe::files();

  auto result =
      tw::shell::Builder()
          .plugin(tw::shell::autostart_plugin())
          .invoke_handler([](tw::shell::Request& request) {
            if (request.command == "echo") {
              request.responder.resolve(request.args);
              return true;
            }
            if (request.command == "nothing") {
              request.responder.resolve(nullptr);
              return true;
            }
            if (request.command == "emit_ping") {
              // From a worker thread, as the app's tasks do.
              tw::shell::App* app = request.app;
              // The task can outlast this call, and request is just a reference, so the app
              // pointer and the arguments are copied into the lambda. The command is answered
              // below without waiting for the event to be sent.
              app->runtime().spawn([app, payload = request.args] { app->emit("ping", payload); });
              request.responder.resolve(nullptr);
              return true;
            }
            if (request.command == "report") {
              const Value* results = request.args.find("results");
              // A report without "results" is checked as a null value, which avoids dereferencing
              // a null pointer.
              check(results != nullptr ? *results : Value());
              request.responder.resolve(nullptr);
              request.app->exit(failures == 0 ? 0 : 1);
              return true;
            }
            // False tells the shell that no command matched. The page's call to "nope" ends here
            // and must be rejected with "Command nope not found".
            return false;
          })
          .setup([](tw::shell::App&) -> tw::Result<void> {
            // The timer runs on the GTK main loop and ends the process if the page never reports,
            // for instance because its script failed to load. The callback needs no return value
            // because std::exit does not come back.
            g_timeout_add_seconds(
                30,
                [](gpointer) -> gboolean {
                  std::fprintf(stderr, "FAILED: no report within 30 s\n");
                  std::exit(3);
                },
                nullptr);
            return {};
          })
          .run(context);
  // An error from run() is kept apart from failed checks, which arrive as an ordinary status in
  // the result.
  if (!result) {
    std::fprintf(stderr, "FAILED: %s\n", result.error().c_str());
    return 2;
  }
  return *result;
}
