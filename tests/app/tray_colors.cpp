// Publishes a foreground colour on the running XEmbed tray, as trays that
// follow their theme do: tray_colors RRGGBB.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tray_colors RRGGBB\n");
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "tray_colors: no display\n");
    return 1;
  }
  std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(display));
  Window manager = XGetSelectionOwner(display, XInternAtom(display, selection.c_str(), False));
  if (manager == None) {
    std::fprintf(stderr, "tray_colors: no tray\n");
    return 1;
  }
  unsigned long rgb = std::strtoul(argv[1], nullptr, 16);
  // Foreground, error, warning and success, 16 bits a channel; only the
  // first matters here.
  long colours[12] = {};
  for (int i = 0; i < 12; i += 3) {
    colours[i] = static_cast<long>((rgb >> 16) & 0xff) * 257;
    colours[i + 1] = static_cast<long>((rgb >> 8) & 0xff) * 257;
    colours[i + 2] = static_cast<long>(rgb & 0xff) * 257;
  }
  XChangeProperty(display, manager, XInternAtom(display, "_NET_SYSTEM_TRAY_COLORS", False),
                  XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<unsigned char*>(colours), 12);
  XSync(display, False);
  XCloseDisplay(display);
  return 0;
}
