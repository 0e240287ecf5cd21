// Screen geometry in physical pixels, origin at the top left of the main
// screen, y growing downwards.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tw::shell {

struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const PhysicalPosition&, const PhysicalPosition&) = default;
};

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const PhysicalSize&, const PhysicalSize&) = default;
};

struct PhysicalRect {
  PhysicalPosition position;
  PhysicalSize size;
  friend bool operator==(const PhysicalRect&, const PhysicalRect&) = default;
};

struct Monitor {
  std::string name;
  PhysicalPosition position;
  PhysicalSize size;
  double scale_factor = 1.0;  // physical pixels per logical point
  // The part that the desktop's panels and docks leave free (_NET_WORKAREA,
  // struts); unknown means the whole monitor.
  std::optional<PhysicalRect> work_area;
};

// Space a panel or dock reserves along a screen edge (_NET_WM_STRUT_PARTIAL,
// in pixels from the screen's edges): widths, then the start and end of
// each along its edge (left, right: y; top, bottom: x).
struct Strut {
  std::int64_t left = 0, right = 0, top = 0, bottom = 0;
  std::int64_t left_start = 0, left_end = 0, right_start = 0, right_end = 0;
  std::int64_t top_start = 0, top_end = 0, bottom_start = 0, bottom_end = 0;
};

// The part of area (a monitor's rectangle) that the struts of a screen of
// the given size leave free. A strut reaches a monitor only where its extent
// along the edge overlaps the monitor.
PhysicalRect free_of_struts(const PhysicalRect& area, PhysicalSize screen,
                            std::span<const Strut> struts);

}  // namespace tw::shell
