/*
 * Asks the session bus for the accessibility bus address and holds callbacks back until a reply or
 * an error arrives. The constructor sends the call asynchronously; its completion runs on the main
 * loop and releases the waiting callbacks, and later ones run at once. What the reply says is not
 * used, just that it came.
 */
#include "shell/a11y_bus.hpp"

#include "support/log.hpp"

namespace tw::shell {
namespace {

constexpr const char* kTarget = "tw_shell";
// The web engine's own wait.
constexpr int kTimeoutMs = 30000;

}  // namespace

AccessibilityBusProbe::AccessibilityBusProbe() : cancel_(g_cancellable_new()) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) {
    answered_ = true;
    return;
  }
  g_dbus_connection_call(
      bus, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
      G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, kTimeoutMs, cancel_,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (reply != nullptr) g_variant_unref(reply);
        if (error != nullptr) {
          bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
          if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
            TW_LOG_AT(log::Level::Warn, kTarget,
                      "the accessibility bus did not answer in {} s; pages load now",
                      kTimeoutMs / 1000);
          }
          g_error_free(error);
          // Cancelling is the destructor's doing, so `data` points to a probe that is gone: return
          // before touching it. Other errors count as an answer.
          if (cancelled) return;
        }
        static_cast<AccessibilityBusProbe*>(data)->answered();
      },
      this);
  g_object_unref(bus);
}

AccessibilityBusProbe::~AccessibilityBusProbe() {
  g_cancellable_cancel(cancel_);
  g_object_unref(cancel_);
}

void AccessibilityBusProbe::when_answered(std::function<void()> callback) {
  if (answered_) {
    callback();
    return;
  }
  waiting_.push_back(std::move(callback));
}

void AccessibilityBusProbe::answered() {
  // Set before the callbacks run, so that one of them calling when_answered is served at once.
  answered_ = true;
  std::vector<std::function<void()>> waiting = std::move(waiting_);
  waiting_.clear();
  for (auto& callback : waiting) callback();
}

}  // namespace tw::shell
