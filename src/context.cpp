/*
 * Builds one context value from constants and two helpers: identity, window configurations,
 * permitted page calls, icon and embedded files. Both windows load the same index.html and start
 * hidden, so they are told apart by label, not by page.
 */
#include "context.hpp"

#include "glyphs.hpp"
#include "mixer.hpp"
#include "support/product.hpp"

namespace tunewell {

tw::shell::Context app_context() {
  tw::shell::Context context;
  context.product_name = tw::kProductName;
  context.version = "0.1.0";
  context.identifier = tw::kAppIdentifier;
  context.description =
      "Orvane Media Controller: make the keyboard's next/previous media keys seek back and "
      "forward";
  context.package_name = "tunewell";

  tw::shell::WindowConfig main;
  main.label = "main";
  main.title = tw::kProductName;
  main.url = "index.html";
  main.size = {560, 760};
  main.min_size = tw::shell::Size{420, 480};
  main.visible = false;
  // The settings page loads with the app, hidden: its list of
  // recent actions covers every action since start.

  tw::shell::WindowConfig mixer;
  mixer.label = "mixer";
  mixer.title = "Volume";
  mixer.url = "index.html";
  // The height is a starting value shared with the mixer code; the user cannot resize this window.
  mixer.size = {340, kMixerStartHeight};
  mixer.resizable = false;
  mixer.maximizable = false;
  mixer.minimizable = false;
  mixer.visible = false;
  mixer.decorations = false;
  mixer.transparent = true;
  mixer.always_on_top = true;
  mixer.visible_on_all_workspaces = true;
  mixer.skip_taskbar = true;
  mixer.shown_event = "mixer-shown";
  context.windows = {main, mixer};

  // The capability refers to windows by label, so these names must match the labels set above.
  context.capabilities = {
      {"default",
       {"main", "mixer"},
       {"plugin:autostart|enable", "plugin:autostart|disable", "plugin:autostart|is_enabled"}}};
  // The two sizes describe the pixel buffer beside them and have to change together with it.
  context.default_icon = {32, 32, window_icon_rgba()};
  context.files = frontend_files();
  return context;
}

}  // namespace tunewell
