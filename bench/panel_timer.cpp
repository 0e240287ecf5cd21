// Times a click on the tray icon to the mixer panel drawn: clicks (XTest)
// at a point, waits for the window titled "Volume" to be mapped, then reads
// its pixels every 2 ms for 3 s. A frame that changes more than 1% of the
// pixels draws content (the sessions' cards); smaller changes are the
// progress moving. Prints the time to the map and to the last frame that
// drew content, in milliseconds:
//   panel_timer X Y
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

Window find_titled(Display* display, Window window, std::string_view title) {
  char* name = nullptr;
  if (XFetchName(display, window, &name) != 0 && name != nullptr) {
    bool match = title == name;
    XFree(name);
    if (match) return window;
  }
  Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  if (XQueryTree(display, window, &root, &parent, &children, &count) == 0) return 0;
  Window found = 0;
  for (unsigned i = 0; i < count && found == 0; ++i) {
    found = find_titled(display, children[i], title);
  }
  if (children != nullptr) XFree(children);
  return found;
}

bool viewable(Display* display, Window window) {
  XWindowAttributes attributes{};
  return XGetWindowAttributes(display, window, &attributes) != 0 &&
         attributes.map_state == IsViewable;
}

// The window's pixels, empty when they cannot be read.
std::string pixels(Display* display, Window window) {
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(display, window, &attributes) == 0) return {};
  XImage* image =
      XGetImage(display, window, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
  if (image == nullptr) return {};
  std::string bytes(image->data, static_cast<std::size_t>(image->bytes_per_line) * image->height);
  XDestroyImage(image);
  return bytes;
}

// How many 4-byte pixels differ; all of them when the sizes differ.
std::size_t changed_pixels(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return std::max(a.size(), b.size()) / 4;
  std::size_t changed = 0;
  for (std::size_t i = 0; i + 4 <= a.size(); i += 4) {
    changed += std::memcmp(a.data() + i, b.data() + i, 4) != 0;
  }
  return changed;
}

double since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: panel_timer X Y\n");
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return 1;
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  const Window root = DefaultRootWindow(display);
  XTestFakeMotionEvent(display, -1, std::atoi(argv[1]), std::atoi(argv[2]), 0);
  XSync(display, False);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  const Clock::time_point start = Clock::now();
  XTestFakeButtonEvent(display, 1, True, 0);
  XTestFakeButtonEvent(display, 1, False, 0);
  XSync(display, False);

  Window panel = 0;
  double mapped = -1;
  while (since(start) < 10000) {
    if (panel == 0) panel = find_titled(display, root, "Volume");
    if (panel != 0 && viewable(display, panel)) {
      mapped = since(start);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (mapped < 0) {
    std::fprintf(stderr, "panel_timer: the panel did not show\n");
    return 1;
  }
  std::string last = pixels(display, panel);
  double drawn = since(start);
  int frames = 0;
  while (since(start) < mapped + 3000) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::string now = pixels(display, panel);
    if (changed_pixels(now, last) * 100 > std::max<std::size_t>(now.size() / 4, 1)) {
      drawn = since(start);
      ++frames;
      if (std::getenv("PANEL_TIMER_FRAMES") != nullptr) {
        std::fprintf(stderr, "  frame at %.0f ms: %zu of %zu pixels\n", drawn,
                     changed_pixels(now, last), now.size() / 4);
      }
    }
    last = std::move(now);
  }
  std::printf("click to panel shown %.0f ms, to panel drawn %.0f ms (%d frames drew)\n", mapped,
              drawn, frames);
  XCloseDisplay(display);
  return 0;
}
