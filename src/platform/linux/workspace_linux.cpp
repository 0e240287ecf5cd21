/*
 * Tells which application a process belongs to, which one owns the active X11 window, and what its
 * icon looks like. frontmost_bundle_id() asks the X server for the active window, then matches its
 * process id or, failing that, its window class against the desktop entries. The entry list, the X
 * connection and the icon theme are each made on first use and kept, with a mutex for each, so a
 * slow X server does not hold up an icon lookup.
 */
#include "platform/linux/workspace_linux.hpp"

#include <gtk/gtk.h>
#include <xcb/xcb.h>

#include <cstring>

namespace tunewell {

namespace {

constexpr auto kRescanPeriod = std::chrono::seconds(30);

xcb_atom_t intern(xcb_connection_t* c, const char* name) {
  // The 1 asks for existing atoms only: a name that nobody has interned gives XCB_ATOM_NONE, which
  // property() answers with an empty value.
  auto cookie = xcb_intern_atom(c, 1, static_cast<uint16_t>(std::strlen(name)), name);
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(c, cookie, nullptr);
  const xcb_atom_t atom = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  free(reply);
  return atom;
}

// The raw value of a window property, empty when it is missing.
std::string property(xcb_connection_t* c, xcb_window_t window, xcb_atom_t name, xcb_atom_t type,
                     uint32_t words) {
  if (name == XCB_ATOM_NONE) return {};
  // The length counts 32-bit units, so 64 words fetch at most 256 bytes.
  auto cookie = xcb_get_property(c, 0, window, name, type, 0, words);
  xcb_get_property_reply_t* reply = xcb_get_property_reply(c, cookie, nullptr);
  std::string out;
  if (reply && reply->type == type) {
    const auto* value = static_cast<const char*>(xcb_get_property_value(reply));
    out.assign(value, value + xcb_get_property_value_length(reply));
  }
  free(reply);
  return out;
}

// Copies through memcpy because the string's bytes need not be aligned for a uint32_t. A value
// that is too short gives 0, which the callers read as no window or no process id.
uint32_t first_word(const std::string& value) {
  uint32_t word = 0;
  if (value.size() >= sizeof word) std::memcpy(&word, value.data(), sizeof word);
  return word;
}

// Accepts null, so the result of a failed load can be passed straight in.
std::optional<Image> image_of(GdkPixbuf* pixbuf) {
  if (!pixbuf || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 ||
      gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB) {
    return std::nullopt;
  }
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  if (channels != 3 && channels != 4) return std::nullopt;
  Image image;
  image.width = static_cast<uint32_t>(gdk_pixbuf_get_width(pixbuf));
  image.height = static_cast<uint32_t>(gdk_pixbuf_get_height(pixbuf));
  image.layout = channels == 4 ? Image::Layout::Rgba : Image::Layout::Rgb;
  image.sample = Image::Sample::U8;
  const std::size_t row = static_cast<std::size_t>(image.width) * channels;
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
  image.pixels.resize(row * image.height);
  for (uint32_t y = 0; y < image.height; ++y) {
    // Copied row by row because a pixbuf may pad its rows: 65 pixels of 3 channels fill 195 bytes,
    // while the stride may be 196. The image is stored without padding.
    std::memcpy(image.pixels.data() + y * row, pixels + static_cast<std::size_t>(y) * stride, row);
  }
  return image;
}

// Old desktop entries name icons with their file extension.
std::string icon_name(std::string name) {
  for (const char* ext : {".png", ".svg", ".xpm"}) {
    const std::size_t n = std::strlen(ext);
    // Only a known extension is cut: vlc.png gives vlc, while org.example.App keeps its dots.
    if (name.size() > n && name.compare(name.size() - n, n, ext) == 0) {
      name.resize(name.size() - n);
      break;
    }
  }
  return name;
}

// A themed icon at px: from a bitmap at least that large where the theme
// has one, else as the theme has it. An SVG icon loads librsvg, which then
// stays resident (about 5 MB).
GdkPixbuf* load_themed_icon(GtkIconTheme* theme, const std::string& name, int px) {
  if (GtkIconInfo* info = gtk_icon_theme_lookup_icon(
          theme, name.c_str(), px,
          static_cast<GtkIconLookupFlags>(GTK_ICON_LOOKUP_FORCE_SIZE | GTK_ICON_LOOKUP_NO_SVG))) {
    // FORCE_SIZE would scale a small bitmap up, so the theme's own size is checked first. For 64
    // pixels, a 48 pixel bitmap is passed over, and the lookup below, which also admits SVG,
    // decides.
    GdkPixbuf* pixbuf =
        gtk_icon_info_get_base_size(info) >= px ? gtk_icon_info_load_icon(info, nullptr) : nullptr;
    g_object_unref(info);
    if (pixbuf != nullptr) return pixbuf;
  }
  return gtk_icon_theme_load_icon(theme, name.c_str(), px, GTK_ICON_LOOKUP_FORCE_SIZE, nullptr);
}

}  // namespace

LinuxWorkspace::LinuxWorkspace(LinuxWorkspaceOptions options) : options_(std::move(options)) {}

LinuxWorkspace::~LinuxWorkspace() {
  if (x_) xcb_disconnect(x_);
  if (theme_) g_object_unref(theme_);
}

std::shared_ptr<const LinuxWorkspace::Entries> LinuxWorkspace::entries() {
  std::lock_guard lock(entries_mutex_);
  const auto now = std::chrono::steady_clock::now();
  // The scan runs under the lock, so callers arriving together share one scan. It replaces the
  // pointer and not the list, so a list already handed out stays intact.
  if (!entries_ || now - scanned_at_ >= kRescanPeriod) {
    entries_ = std::make_shared<const Entries>(linux_workspace::scan_desktop_entries(
        options_.data_dirs.empty() ? linux_workspace::default_data_dirs() : options_.data_dirs));
    scanned_at_ = now;
  }
  return entries_;
}

std::optional<RunningApp> LinuxWorkspace::running_application(int32_t pid) {
  auto process = linux_workspace::read_process(options_.proc_root, pid);
  if (!process) return std::nullopt;
  // Holds the list alive until the fields are copied, because entry points into it and another
  // thread may rescan meanwhile.
  const auto all = entries();
  const linux_workspace::DesktopEntry* entry = linux_workspace::match_process(*all, *process);
  if (!entry) return std::nullopt;
  return RunningApp{pid, entry->id, entry->name, !entry->no_display, entry->icon};
}

std::optional<LinuxWorkspace::ActiveWindow> LinuxWorkspace::active_window() {
  std::lock_guard lock(x_mutex_);
  // An XCB connection in error does not recover, so it is dropped and opened anew, for instance
  // after the X server restarted.
  if (x_ && xcb_connection_has_error(x_)) {
    xcb_disconnect(x_);
    x_ = nullptr;
  }
  if (!x_) {
    const char* display = options_.display.empty() ? nullptr : options_.display.c_str();
    if (!display && !std::getenv("DISPLAY")) return std::nullopt;
    x_ = xcb_connect(display, nullptr);
    // xcb_connect() does not return null on failure; it gives a connection in error, which must
    // still be disconnected to free it.
    if (xcb_connection_has_error(x_)) {
      xcb_disconnect(x_);
      x_ = nullptr;
      return std::nullopt;
    }
  }
  const xcb_setup_t* setup = xcb_get_setup(x_);
  const xcb_window_t root = xcb_setup_roots_iterator(setup).data->root;
  const xcb_window_t window =
      first_word(property(x_, root, intern(x_, "_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 1));
  if (window == XCB_WINDOW_NONE) return std::nullopt;
  ActiveWindow active;
  active.pid = static_cast<int32_t>(
      first_word(property(x_, window, intern(x_, "_NET_WM_PID"), XCB_ATOM_CARDINAL, 1)));
  const std::string wm_class = property(x_, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 64);
  // WM_CLASS holds two NUL-terminated strings, instance then class: "mpv", NUL, "Mpv", NUL gives
  // mpv and Mpv. Without a NUL, the class stays empty.
  active.instance = wm_class.substr(0, wm_class.find('\0'));
  if (auto nul = wm_class.find('\0'); nul != std::string::npos) {
    active.klass = wm_class.substr(nul + 1);
    active.klass = active.klass.substr(0, active.klass.find('\0'));
  }
  return active;
}

std::optional<std::string> LinuxWorkspace::frontmost_bundle_id() {
  const auto window = active_window();
  if (!window) return std::nullopt;
  // The window class below serves windows that give no process id and processes that match no
  // entry.
  if (window->pid > 0) {
    if (auto app = running_application(window->pid); app && app->bundle_id) return app->bundle_id;
  }
  const auto all = entries();
  if (auto* entry = linux_workspace::match_window_class(*all, window->instance, window->klass)) {
    return entry->id;
  }
  return std::nullopt;
}

std::optional<Image> LinuxWorkspace::app_icon(const RunningApp& app, uint32_t size) {
  if (!app.icon || size == 0) return std::nullopt;
  const int px = static_cast<int>(size);
  GdkPixbuf* pixbuf = nullptr;
  if (!app.icon->empty() && app.icon->front() == '/') {
    // TRUE keeps the aspect ratio: a 200 by 100 picture at size 64 becomes 64 by 32.
    pixbuf = gdk_pixbuf_new_from_file_at_scale(app.icon->c_str(), px, px, TRUE, nullptr);
  } else {
    std::lock_guard lock(icon_mutex_);
    if (!theme_) {
      theme_ = gtk_icon_theme_new();
      for (const auto& dir : options_.icon_dirs) {
        // Each folder goes ahead of those before it, so the last one in icon_dirs is searched
        // first.
        gtk_icon_theme_prepend_search_path(theme_, dir.c_str());
      }
    }
    pixbuf = load_themed_icon(theme_, icon_name(*app.icon), px);
  }
  // The pixels are copied, so the pixbuf can be released right after.
  std::optional<Image> image = image_of(pixbuf);
  if (pixbuf) g_object_unref(pixbuf);
  return image;
}

std::shared_ptr<Workspace> make_linux_workspace() {
  return std::make_shared<LinuxWorkspace>();
}

}  // namespace tunewell
