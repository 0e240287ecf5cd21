// The frontmost application from _NET_ACTIVE_WINDOW, on a private X server.
#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstring>
#include <fstream>

#include "common/temp_dir.hpp"
#include "common/x_session.hpp"
#include "platform/linux/workspace_linux.hpp"

namespace tunewell {
namespace {

namespace fs = std::filesystem;

// The zero asks the server to create the atom when no client has interned it yet, so a fresh
// server yields a usable value. The reply is malloc'd by xcb and belongs to the caller, hence the
// free after the copy.
xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  auto reply = xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
  const xcb_atom_t a = reply->atom;
  free(reply);
  return a;
}

class FrontmostApp : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x_.ok()) << x_.error();
    c_ = xcb_connect(x_.display().c_str(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(c_));
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    data_ = temp_.path();
    fs::create_directories(data_ / "applications");
    std::ofstream(data_ / "applications/org.example.Front.desktop")
        << "[Desktop Entry]\nType=Application\nName=Front\nExec=engine_workspace_x11_test\n";
    std::ofstream(data_ / "applications/org.example.Classy.desktop")
        << "[Desktop "
           "Entry]\nType=Application\nName=Classy\nExec=classy\nStartupWMClass=ClassyWin\n";
  }
  void TearDown() override {
    // Runs even when an ASSERT in SetUp has failed, and c_ is still null if the X session never
    // came up.
    if (c_) xcb_disconnect(c_);
  }

  // A window with an optional _NET_WM_PID and WM_CLASS, made the active one.
  void activate(std::optional<uint32_t> pid, const std::string& wm_class) {
    const xcb_window_t w = xcb_generate_id(c_);
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, root_, 0, 0, 10, 10, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
    if (pid) {
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, atom(c_, "_NET_WM_PID"), XCB_ATOM_CARDINAL,
                          32, 1, &*pid);
    }
    // WM_CLASS is two null-terminated strings in a row, instance then class, so the length comes
    // from the string's size and not from strlen.
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                        static_cast<uint32_t>(wm_class.size()), wm_class.data());
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, root_, atom(c_, "_NET_ACTIVE_WINDOW"),
                        XCB_ATOM_WINDOW, 32, 1, &w);
    // xcb only queues the requests above. Waiting for a reply makes the server handle them first,
    // so the workspace's lookup sees the new properties.
    free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));  // a round trip
  }

  // Must be called after SetUp has set data_. The workspace gets the display's name, not c_.
  LinuxWorkspace workspace() { return LinuxWorkspace({"/proc", {data_}, {}, x_.display()}); }

  tw::test::XSession x_;
  xcb_connection_t* c_ = nullptr;
  xcb_window_t root_ = 0;
  tw::test::TempDir temp_{"tw-frontmost"};
  fs::path data_;
};

TEST_F(FrontmostApp, ByProcessThenByWindowClass) {
  LinuxWorkspace ws = workspace();
  EXPECT_EQ(ws.frontmost_bundle_id(), std::nullopt);  // no active window yet

  // The explicit length keeps the embedded nulls: 5 + 1 + 5 + 1 = 12.
  activate(static_cast<uint32_t>(getpid()), std::string("front\0Front\0", 12));
  EXPECT_EQ(ws.frontmost_bundle_id(), "org.example.Front");

  // Without a pid the window class has to decide: ClassyWin is the StartupWMClass of the second
  // desktop entry.
  activate(std::nullopt, std::string("classy\0ClassyWin\0", 17));
  EXPECT_EQ(ws.frontmost_bundle_id(), "org.example.Classy");

  activate(std::nullopt, std::string("nothing\0Nothing\0", 16));
  EXPECT_EQ(ws.frontmost_bundle_id(), std::nullopt);
}

}  // namespace
}  // namespace tunewell
