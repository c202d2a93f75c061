#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace halvorine::testing {

// A private headless KWin for one test, as root: its own runtime, data, config and cache folders
// and session bus, Xwayland on a free display, one virtual output. KWin lets a program use its
// fake input only when a desktop file names the program's absolute path; the server writes one
// for each program of `authorised` (it reads new ones without a restart, see authorise()).
//
// /usr/bin/kwin_wayland carries the file capability cap_sys_resource, which a container's
// bounding set may lack ("Operation not permitted"): the server runs a copy, which carries none.
class KWinServer {
 public:
  struct Options {
    int width = 1280;
    int height = 720;
    // Outputs of that size, side by side from (0, 0), named Virtual-0, Virtual-1...
    int outputs = 1;
    // KWin's keyboard layouts (kxkbrc's LayoutList), the first active; KWin's default when empty.
    std::string layouts;
    std::vector<std::string> authorised;
  };

  KWinServer();
  explicit KWinServer(Options options);
  ~KWinServer();
  KWinServer(const KWinServer&) = delete;
  KWinServer& operator=(const KWinServer&) = delete;

  // The absolute socket path, for WAYLAND_DISPLAY or a connection's display name.
  const std::string& waylandDisplay() const { return socket_; }
  // ":N" of KWin's Xwayland.
  const std::string& xDisplay() const { return xDisplay_; }
  // The session bus KWin is on, for DBUS_SESSION_BUS_ADDRESS.
  const std::string& sessionBus() const { return bus_; }
  const std::string& dataHome() const { return dataHome_; }

  // Writes a desktop file that lets the program at this absolute path use fake input (and the
  // screenshot service); `name` names the file.
  void authorise(const std::string& program, const std::string& name);
  // Kills KWin (and its Xwayland and bus) and waits until its socket refuses connections.
  void stop();
  // Starts a new KWin on the same socket.
  void restart();

 private:
  void start();

  Options options_;
  std::string root_;
  std::string dataHome_;
  std::string socket_;
  std::string xDisplay_;
  std::string bus_;
  pid_t pid_ = -1;
};

}  // namespace halvorine::testing
