/*
 * Builds a private headless GNOME session for tests: a temporary runtime folder, a session bus, a
 * second bus used as the system bus when gnome-shell is asked for, PipeWire with WirePlumber, and
 * the compositor. Each program is started with spawnQuiet in its own process group and logs into
 * the runtime folder. The constructor starts them in that order and waits for each socket before
 * going on, since later programs connect to earlier ones. The destructor ends them in reverse
 * order and then removes the folder. environment() builds every child's variables from fields set
 * along the way, so it is only valid once runtimeDir_ and busAddress_ are set.
 */
#include "mutter_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "process.h"

namespace halvorine::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Deletes path and everything under it, depth first; lstat keeps a link to a folder from being
// followed, so only the link itself is unlinked, and a missing path returns at once.
void removeTree(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    if (DIR* d = opendir(path.c_str())) {
      while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") removeTree(path + "/" + name);
      }
      closedir(d);
    }
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

// The whole file as a string; a file that cannot be opened gives an empty string, which the
// compositor wait treats as "nothing logged yet".
std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

}  // namespace

MutterServer::MutterServer() : MutterServer(Options{}) {}

MutterServer::MutterServer(Options options) : options_(std::move(options)) {
  // mkdtemp fills in the X's in place, so the pattern must be a writable array; runtimeDir_ takes
  // the filled-in name.
  char pattern[] = "/tmp/halvorine-gnome-XXXXXX";
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  runtimeDir_ = pattern;
  chmod(pattern, 0700);
  mkdir((runtimeDir_ + "/home").c_str(), 0700);
  // The bus socket lives in the runtime folder, and the wait loop below polls for that file to
  // learn that the daemon is listening.
  busAddress_ = "unix:path=" + runtimeDir_ + "/bus";
  // Mutter starts Xwayland only where /tmp/.X11-unix has its usual mode (writable by all, sticky);
  // an X server started earlier may have made it narrower.
  struct stat st {};
  // 01777 keeps the permission bits and the sticky bit, so a folder at 0755 gives 0755 != 01777
  // and is widened.
  if (stat("/tmp/.X11-unix", &st) == 0 && (st.st_mode & 01777) != 01777) {
    chmod("/tmp/.X11-unix", 01777);
  }
  // systemBusAddress_ is still empty here, so neither bus daemon is given DBUS_SYSTEM_BUS_ADDRESS.
  const std::vector<std::string> env = environment();
  bus_ = spawnQuiet(
      {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + busAddress_}, env,
      runtimeDir_ + "/bus.log");
  if (options_.shell) {
    // The "system" bus is a second session-type daemon on its own socket; environment() passes it
    // to later children through DBUS_SYSTEM_BUS_ADDRESS.
    systemBusAddress_ = "unix:path=" + runtimeDir_ + "/system_bus";
    systemBus_ = spawnQuiet(
        {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + systemBusAddress_},
        env, runtimeDir_ + "/system-bus.log");
  }
  // Both sockets must exist before PipeWire and the compositor start, since those connect to the
  // buses; polled every 10 ms for up to ten seconds.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!exists(runtimeDir_ + "/bus") ||
         (options_.shell && !exists(runtimeDir_ + "/system_bus"))) {
    if (Clock::now() > deadline) throw std::runtime_error("dbus-daemon did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  startPipeWire();
  startCompositor();
}

// Ends the programs in reverse order of start, so none loses its bus while still running; endGroup
// returns at once on -1, so a system bus never started is skipped.
MutterServer::~MutterServer() {
  endGroup(compositor_);
  endGroup(wireplumber_);
  endGroup(pipewire_);
  endGroup(systemBus_);
  endGroup(bus_);
  removeTree(runtimeDir_);
}

// spawnQuiet passes exactly this list, so a variable a program needs from the test's own
// environment must be added here; PATH falls back to /usr/bin:/bin so the programs can still be
// found.
std::vector<std::string> MutterServer::environment() const {
  const char* path = std::getenv("PATH");
  std::vector<std::string> env{"XDG_RUNTIME_DIR=" + runtimeDir_,
                               "HOME=" + runtimeDir_ + "/home",
                               "DBUS_SESSION_BUS_ADDRESS=" + busAddress_,
                               "WAYLAND_DISPLAY=wayland-0",
                               "GSETTINGS_BACKEND=memory",
                               "NO_AT_BRIDGE=1",
                               std::string("PATH=") + (path != nullptr ? path : "/usr/bin:/bin")};
  if (!systemBusAddress_.empty()) env.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + systemBusAddress_);
  return env;
}

// Changes this process's own environment, so it affects every later getenv and every child;
// XAUTHORITY is empty until startCompositor has found the file.
void MutterServer::exportEnvironment() const {
  setenv("XDG_RUNTIME_DIR", runtimeDir_.c_str(), 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", busAddress_.c_str(), 1);
  setenv("WAYLAND_DISPLAY", "wayland-0", 1);
  setenv("XAUTHORITY", xAuthority_.c_str(), 1);
}

void MutterServer::startPipeWire() {
  // WirePlumber connects to PipeWire, so it is started only once the pipewire-0 socket exists;
  // nothing waits for WirePlumber itself.
  pipewire_ = spawnQuiet({"pipewire"}, environment(), runtimeDir_ + "/pipewire.log");
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!exists(runtimeDir_ + "/pipewire-0")) {
    if (Clock::now() > deadline) throw std::runtime_error("pipewire did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  wireplumber_ = spawnQuiet({"wireplumber"}, environment(), runtimeDir_ + "/wireplumber.log");
}

void MutterServer::stopPipeWire() {
  endGroup(wireplumber_);
  // PipeWire gets KILL rather than TERM; its socket and lock are then removed so the next
  // startPipeWire waits for a fresh socket.
  endGroup(pipewire_, SIGKILL);
  unlink((runtimeDir_ + "/pipewire-0").c_str());
  unlink((runtimeDir_ + "/pipewire-0.lock").c_str());
}

void MutterServer::startCompositor() {
  // The old log, Wayland socket, lock and X authority file are removed, and the cached display and
  // authority cleared, so nothing from an earlier compositor can satisfy the readiness checks
  // below.
  const std::string log = runtimeDir_ + "/compositor.log";
  unlink(log.c_str());
  unlink((runtimeDir_ + "/wayland-0").c_str());
  unlink((runtimeDir_ + "/wayland-0.lock").c_str());
  if (!xAuthority_.empty()) unlink(xAuthority_.c_str());
  xAuthority_.clear();
  xDisplay_.clear();
  // With monitors {"1280x720", "800x600"} this gives mutter --headless --wayland --virtual-monitor
  // 1280x720 --virtual-monitor 800x600.
  std::vector<std::string> argv{options_.shell ? "gnome-shell" : "mutter", "--headless",
                                "--wayland"};
  for (const std::string& m : options_.monitors) {
    argv.push_back("--virtual-monitor");
    argv.push_back(m);
  }
  compositor_ = spawnQuiet(argv, environment(), log);
  // Ready when the services are on the bus and Xwayland has its display (both in the log: the
  // display first, then the services once the session bus name is taken).
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < deadline) {
    // A compositor that already exited is reaped here and its pid set to -1, so later endGroup
    // calls skip a group that is gone.
    if (waitpid(compositor_, nullptr, WNOHANG) == compositor_) {
      compositor_ = -1;
      throw std::runtime_error("the compositor ended at start; see " + log);
    }
    const std::string text = readAll(log);
    const size_t at = text.find("Using public X11 display ");
    // The display is taken once, up to the next comma or line feed: "...display :1, ..." gives
    // ":1"; with neither found, the rest of the log is taken.
    if (at != std::string::npos && xDisplay_.empty()) {
      const size_t start = at + std::string("Using public X11 display ").size();
      xDisplay_ = text.substr(start, text.find_first_of(",\n", start) - start);
    }
    // Searched by prefix, as the file name ends in a part chosen when Xwayland starts.
    if (xAuthority_.empty()) xAuthority_ = findFile(runtimeDir_, ".mutter-Xwaylandauth.");
    // busctl runs only once the display, authority file and Wayland socket are all there; "true"
    // in its reply means the remote desktop name has an owner.
    if (!xDisplay_.empty() && !xAuthority_.empty() && exists(runtimeDir_ + "/wayland-0")) {
      RunOptions o;
      o.env["DBUS_SESSION_BUS_ADDRESS"] = busAddress_;
      o.timeout = std::chrono::seconds(5);
      const RunResult r = runProcess(
          {"busctl", "--user", "call", "org.freedesktop.DBus", "/org/freedesktop/DBus",
           "org.freedesktop.DBus", "NameHasOwner", "s", "org.gnome.Mutter.RemoteDesktop"},
          o);
      if (r.out.find("true") != std::string::npos) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // On timeout the compositor's group is ended before throwing, so no compositor outlives the
  // failed start.
  endGroup(compositor_);
  throw std::runtime_error("the compositor did not start; see " + log);
}

void MutterServer::stop() {
  endGroup(compositor_);
}

void MutterServer::restart() {
  stop();
  // startCompositor clears the old socket, log and X authority itself, so a restart needs nothing
  // else.
  startCompositor();
}

}  // namespace halvorine::testing
