// The mixer panel: the shared `Mixer` state, the floating panel the window
// `mixer` becomes at start-up, its placement under the tray icon and its
// hiding.
//
// Threads: the panel operations, the conversion, place_mixer and hide_mixer
// run on the main thread. Each `Mixer` value has its own mutex, held only to
// copy or replace it; no code holds two of them at once.
#pragma once

#include <gtk/gtk.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "shell/app.hpp"
#include "support/instant.hpp"

namespace tunewell {

// One value behind its own mutex.
template <class T>
class Locked {
 public:
  std::optional<T> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(std::optional<T> value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mutex_;
  std::optional<T> value_;  // guarded by mutex_
};

// The panel's height before the page has measured its content.
inline constexpr double kMixerStartHeight = 240;

struct Mixer {
  // The tray icon's rectangle from the click that last opened the panel.
  Locked<tw::shell::PhysicalRect> anchor;
  // The page's content height in CSS pixels, from fit_mixer.
  Locked<double> content_height;
  // When the panel last hid because it lost the focus.
  Locked<tw::Instant> hidden_at;
};

// The panel record of a converted window, kept in the shell's panel
// registry under its label. Main thread only (the record may be dropped
// anywhere).
class MixerPanel : public tw::shell::Panel {
 public:
  MixerPanel(tw::shell::App& app, std::string label, GtkWindow* panel,
             GdkWindowTypeHint previous_type);
  ~MixerPanel() override;
  const std::string& label() const override { return label_; }

  // Gives the page the keyboard, brings the panel to the front and focuses it.
  void show_and_make_key();
  // Levels above the normal window level keep the panel above other windows.
  void set_level(long level);
  void set_floating_panel(bool floating);
  // Can-join-all-spaces (1) puts it on every workspace, ignores-cycle (64)
  // keeps it out of the task bar and pager; the other bits have no
  // counterpart here.
  void set_collection_behavior(unsigned long mask);
  // The non-activating bit (128) makes it a utility window, as a panel.
  tw::Result<void> set_style_mask(unsigned long mask);
  unsigned long style_mask() const { return style_mask_; }

 private:
  bool is_visible() const;
  void make_key_window();
  void order_front_regardless();
  void make_first_responder(GtkWidget* view);

  tw::shell::App* app_;
  std::string label_;
  GtkWindow* panel_;
  GdkWindowTypeHint previous_type_;
  unsigned long style_mask_ = 0;
};

inline constexpr unsigned long kNonActivatingPanel = 128;
inline constexpr long kPopUpMenuLevel = 101;
inline constexpr unsigned long kPanelCollectionBehavior = 337;

// Start-up: turns the window `mixer`, when there is one, into the panel.
void convert_mixer_panel(tw::shell::App& app);

// Where the panel goes: the monitor holding the icon's top-left point (else
// the window's current one), 340 points wide, centred under the icon within
// 12-point margins, 4 points below it, as tall as the content allows.
struct MixerFrame {
  tw::shell::Monitor monitor;
  double scale = 1;
  double x = 0, y = 0, width = 0, height = 0;
};
std::optional<MixerFrame> mixer_frame(const tw::shell::PhysicalRect& anchor, double content_height,
                                      std::span<const tw::shell::Monitor> monitors,
                                      const std::optional<tw::shell::Monitor>& current);

// Sizes and places the window by the tray icon; nothing before the page
// has reported its height and the icon has been clicked.
void place_mixer(tw::shell::App& app, tw::shell::Window& window, const Mixer& mixer);

// Hides the window `mixer` when there is one.
void hide_mixer(tw::shell::App& app);

}  // namespace tunewell
