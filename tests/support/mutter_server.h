#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace halvorine::testing {

// A private headless GNOME for one test binary, as root and without a GPU: its own runtime folder
// and session bus, PipeWire with WirePlumber, and Mutter (or gnome-shell) with virtual monitors
// and Xwayland. Programs started by the test reach it through the variables environment() gives.
class MutterServer {
 public:
  struct Options {
    // One virtual monitor per entry, "WIDTHxHEIGHT", laid out left to right.
    std::vector<std::string> monitors{"1280x720"};
    // gnome-shell instead of plain Mutter (it needs a system bus, and starts in the overview).
    bool shell = false;
  };

  MutterServer();
  explicit MutterServer(Options options);
  ~MutterServer();
  MutterServer(const MutterServer&) = delete;
  MutterServer& operator=(const MutterServer&) = delete;

  // "NAME=value" for XDG_RUNTIME_DIR, DBUS_SESSION_BUS_ADDRESS and WAYLAND_DISPLAY.
  std::vector<std::string> environment() const;
  const std::string& runtimeDir() const { return runtimeDir_; }
  const std::string& busAddress() const { return busAddress_; }
  // ":N" of Mutter's Xwayland, and the authority file its X clients need.
  const std::string& xDisplay() const { return xDisplay_; }
  const std::string& xAuthority() const { return xAuthority_; }
  // Sets XAUTHORITY, XDG_RUNTIME_DIR, DBUS_SESSION_BUS_ADDRESS and WAYLAND_DISPLAY in this process
  // (for X and Wayland clients of the test itself).
  void exportEnvironment() const;

  // Ends the compositor (its Xwayland with it); the bus and PipeWire stay.
  void stop();
  // Starts a new compositor on the same bus.
  void restart();
  // Kills PipeWire (and WirePlumber) and starts them again only on resume.
  void stopPipeWire();
  void startPipeWire();

 private:
  void startCompositor();

  Options options_;
  std::string runtimeDir_;
  std::string busAddress_;
  std::string systemBusAddress_;
  std::string xDisplay_;
  std::string xAuthority_;
  pid_t bus_ = -1;
  pid_t systemBus_ = -1;
  pid_t pipewire_ = -1;
  pid_t wireplumber_ = -1;
  pid_t compositor_ = -1;
};

}  // namespace halvorine::testing
