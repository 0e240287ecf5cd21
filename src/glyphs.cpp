#include "glyphs.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace tunewell {
namespace {

struct Point {
  double x, y;
};

// Which part of the picture a point (in units of the picture's side, y down)
// lies in.
enum class Part { None, Arrow, Digits };

// 3 x 5 cells per digit.
constexpr std::array<const char*, 5> kOne = {".#.", "##.", ".#.", ".#.", "###"};
constexpr std::array<const char*, 5> kFive = {"###", "#..", "###", "..#", "###"};

bool in_digit(const std::array<const char*, 5>& rows, double x, double y) {
  if (x < 0 || y < 0 || x >= 3 || y >= 5) return false;
  return rows[static_cast<int>(y)][static_cast<int>(x)] == '#';
}

bool in_triangle(Point p, Point a, Point b, Point c) {
  auto side = [](Point from, Point q, Point r) {
    return (q.x - from.x) * (r.y - from.y) - (q.y - from.y) * (r.x - from.x);
  };
  double d1 = side(a, b, p), d2 = side(b, c, p), d3 = side(c, a, p);
  bool negative = d1 < 0 || d2 < 0 || d3 < 0;
  bool positive = d1 > 0 || d2 > 0 || d3 > 0;
  return !(negative && positive);
}

Part part_at(Point p) {
  constexpr double pi = std::numbers::pi;
  const Point centre{0.5, 0.5};
  const double inner = 0.36, outer = 0.46;
  // Angles in the usual mathematical sense (y up). The arrow runs
  // counter-clockwise and ends at its head in the upper left; the gap
  // before the head keeps the ring open.
  const double head = 110 * pi / 180, gap = 50 * pi / 180;
  double dx = p.x - centre.x, dy = centre.y - p.y;
  double radius = std::hypot(dx, dy);
  double angle = std::atan2(dy, dx);
  if (angle < 0) angle += 2 * pi;
  double behind_head = angle - head;  // how far past the head, counter-clockwise
  if (behind_head < 0) behind_head += 2 * pi;
  if (radius >= inner && radius <= outer && behind_head >= gap) return Part::Arrow;

  // The head: a triangle whose base crosses the ring at the head's angle
  // and whose tip points along the counter-clockwise tangent.
  const double mid = (inner + outer) / 2, half_base = 0.12, length = 0.16;
  Point base{centre.x + mid * std::cos(head), centre.y - mid * std::sin(head)};
  Point normal{std::cos(head), -std::sin(head)};    // outwards, y down
  Point tangent{-std::sin(head), -std::cos(head)};  // counter-clockwise, y down
  Point a{base.x + normal.x * half_base, base.y + normal.y * half_base};
  Point b{base.x - normal.x * half_base, base.y - normal.y * half_base};
  Point tip{base.x + tangent.x * length, base.y + tangent.y * length};
  if (in_triangle(p, a, b, tip)) return Part::Arrow;

  const double cell = 0.075;
  const double width = 7 * cell, height = 5 * cell;  // two digits and one cell between
  double x = (p.x - (0.5 - width / 2)) / cell, y = (p.y - (0.5 - height / 2)) / cell;
  if (in_digit(kOne, x, y) || in_digit(kFive, x - 4, y)) return Part::Digits;
  return Part::None;
}

using Colour = std::array<std::uint8_t, 3>;

// Each pixel sampled 4 x 4 times: coverage becomes alpha, colours stay
// straight.
std::vector<std::uint8_t> draw(int size, Colour arrow, Colour digits) {
  constexpr int kSamples = 4;
  std::vector<std::uint8_t> rgba(static_cast<size_t>(size) * size * 4, 0);
  for (int py = 0; py < size; ++py) {
    for (int px = 0; px < size; ++px) {
      int arrow_hits = 0, digit_hits = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          Point p{(px + (sx + 0.5) / kSamples) / size, (py + (sy + 0.5) / kSamples) / size};
          Part part = part_at(p);
          arrow_hits += part == Part::Arrow;
          digit_hits += part == Part::Digits;
        }
      }
      int hits = arrow_hits + digit_hits;
      if (hits == 0) continue;
      const Colour& colour = arrow_hits >= digit_hits ? arrow : digits;
      std::uint8_t* out = &rgba[(static_cast<size_t>(py) * size + px) * 4];
      std::copy(colour.begin(), colour.end(), out);
      out[3] = static_cast<std::uint8_t>(std::lround(255.0 * hits / (kSamples * kSamples)));
    }
  }
  return rgba;
}

}  // namespace

std::vector<std::uint8_t> tray_glyph_rgba() {
  return draw(64, {0, 0, 0}, {0, 0, 0});
}

std::vector<std::uint8_t> app_icon_rgba(int size) {
  constexpr int kSamples = 4;
  const Colour disc{0x1e, 0x88, 0xe5};
  std::vector<std::uint8_t> rgba(static_cast<size_t>(size) * size * 4, 0);
  for (int py = 0; py < size; ++py) {
    for (int px = 0; px < size; ++px) {
      // Premultiplied sums: white glyph samples, blue disc samples.
      double red = 0, green = 0, blue = 0;
      int covered = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          Point p{(px + (sx + 0.5) / kSamples) / size, (py + (sy + 0.5) / kSamples) / size};
          if (std::hypot(p.x - 0.5, p.y - 0.5) > 0.5) continue;
          ++covered;
          // The glyph drawn a little smaller, inside the disc.
          Point inner{0.5 + (p.x - 0.5) / 0.8, 0.5 + (p.y - 0.5) / 0.8};
          const bool glyph = part_at(inner) != Part::None;
          red += glyph ? 255 : disc[0];
          green += glyph ? 255 : disc[1];
          blue += glyph ? 255 : disc[2];
        }
      }
      if (covered == 0) continue;
      std::uint8_t* out = &rgba[(static_cast<size_t>(py) * size + px) * 4];
      out[0] = static_cast<std::uint8_t>(std::lround(red / covered));
      out[1] = static_cast<std::uint8_t>(std::lround(green / covered));
      out[2] = static_cast<std::uint8_t>(std::lround(blue / covered));
      out[3] = static_cast<std::uint8_t>(std::lround(255.0 * covered / (kSamples * kSamples)));
    }
  }
  return rgba;
}

std::vector<std::uint8_t> window_icon_rgba() {
  return draw(32, {0x1e, 0x88, 0xe5}, {0xff, 0xff, 0xff});
}

}  // namespace tunewell
