// A real window whose page answers events with commands across quiet
// spells longer than the web engine keeps its script context for messages
// (about 10 s), with a page reload in between: every event must arrive,
// every command must be answered (one of them 11 s late, after such a
// spell), and the process must stay up.
//
//   shell_idle_test [GAP_SECONDS...]   (default: 12 0.2 12 12r 1 12)
// A gap with a trailing "r" makes the page reload after that tick.
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "shell/app.hpp"

namespace idle {
std::span<const tw::shell::EmbeddedFile> files();
}

namespace {

using tw::json::Value;

struct Tick {
  double gap_s;
  bool reload;
};

std::vector<Tick> ticks;
std::size_t next_tick = 0;
tw::shell::App* the_app = nullptr;
bool started = false;

void schedule_next();

gboolean send_tick(gpointer) {
  const Tick& tick = ticks[next_tick];
  Value payload = Value::object();
  payload.set("n", static_cast<std::int64_t>(next_tick + 1));
  payload.set("reload", tick.reload);
  payload.set("last", next_tick + 1 == ticks.size());
  std::printf("tick %zu (after %.1f s%s)\n", next_tick + 1, tick.gap_s,
              tick.reload ? ", then reload" : "");
  std::fflush(stdout);
  the_app->emit("tick", payload);
  ++next_tick;
  if (next_tick == 1) (void)the_app->window("late")->show();
  if (!tick.reload) schedule_next();
  return G_SOURCE_REMOVE;
}

void schedule_next() {
  if (next_tick >= ticks.size()) return;
  g_timeout_add(static_cast<guint>(ticks[next_tick].gap_s * 1000), send_tick, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    bool reload = !arg.empty() && arg.back() == 'r';
    if (reload) arg.pop_back();
    ticks.push_back({std::atof(arg.c_str()), reload});
  }
  if (ticks.empty())
    ticks = {{12, false}, {0.2, false}, {12, false}, {12, true}, {1, false}, {12, false}};
  double total = 0;
  for (const Tick& tick : ticks) total += tick.gap_s;

  tw::shell::Context context;
  context.product_name = "idle probe";
  context.identifier = "com.orvane.tunewell.idleprobe";
  context.package_name = "idleprobe";
  tw::shell::WindowConfig window;
  window.label = "probe";
  window.title = "idle probe";
  window.size = {320, 200};
  // A second page made late, as the settings window's is on first show: it
  // starts talking long after the first page did.
  tw::shell::WindowConfig late = window;
  late.label = "late";
  late.title = "late probe";
  late.visible = false;
  late.page_when_shown = true;
  context.windows = {window, late};
  context.capabilities = {{"default", {"probe", "late"}, {}}};
  context.files = idle::files();

  int status = 1;
  auto result =
      tw::shell::Builder()
          .invoke_handler([&status](tw::shell::Request& request) {
            if (request.command == "echo") {
              // Answered from a worker thread, as the app's task commands are.
              request.app->runtime().spawn(
                  [responder = std::make_shared<tw::shell::Responder>(std::move(request.responder)),
                   args = request.args]() mutable { responder->resolve(args); });
              return true;
            }
            if (request.command == "late") {
              // Answered after the engine has released the context of its
              // message (the page is quiet meanwhile).
              request.app->runtime().spawn_blocking(
                  [responder = std::make_shared<tw::shell::Responder>(std::move(request.responder)),
                   args = request.args]() mutable {
                    std::this_thread::sleep_for(std::chrono::seconds(11));
                    args.set("late", true);
                    responder->resolve(args);
                  });
              return true;
            }
            if (request.command == "note") {
              std::printf("page: %s\n", tw::json::write(request.args).c_str());
              std::fflush(stdout);
              request.responder.resolve(nullptr);
              return true;
            }
            if (request.command == "ready") {
              std::printf("ready: %s %s\n", request.window.c_str(),
                          tw::json::write(request.args).c_str());
              std::fflush(stdout);
              request.responder.resolve(nullptr);
              if (request.window != "probe") return true;
              if (!started) {
                started = true;
                schedule_next();
              } else if (next_tick > 0 && ticks[next_tick - 1].reload) {
                schedule_next();
              }
              return true;
            }
            if (request.command == "report") {
              std::printf("report: %s\n", tw::json::write(request.args).c_str());
              auto count = [&](const char* key) {
                const Value* value = request.args.find(key);
                return value != nullptr && value->is_number() ? value->as_int() : -1;
              };
              std::int64_t expected = static_cast<std::int64_t>(ticks.size());
              bool ok = count("ticks") == expected && count("echoes") == expected &&
                        count("late") == 1 && count("bad") == 0;
              if (!ok) std::fprintf(stderr, "FAILED: ticks or answers lost\n");
              status = ok ? 0 : 1;
              request.responder.resolve(nullptr);
              request.app->exit(status);
              return true;
            }
            return false;
          })
          .setup([total](tw::shell::App& app) -> tw::Result<void> {
            the_app = &app;
            g_timeout_add_seconds(
                static_cast<guint>(total) + 30,
                [](gpointer) -> gboolean {
                  std::fprintf(stderr, "FAILED: no report in time\n");
                  std::exit(3);
                },
                nullptr);
            return {};
          })
          .run(context);
  if (!result) {
    std::fprintf(stderr, "FAILED: %s\n", result.error().c_str());
    return 2;
  }
  return *result;
}
