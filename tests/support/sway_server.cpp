/*
 * Starts the sway and weston headless compositors for tests, each with a private runtime folder
 * under /tmp, through spawnQuiet and endGroup. SwayServer writes a config file to its folder;
 * start() runs sway on it and polls the folder until the Wayland socket, the IPC socket and, with
 * Xwayland, a file holding the X display appear. command() and message() reach the running sway
 * with swaymsg, finding the IPC socket each time. restart() removes the old sockets so the new
 * ones can be told apart, and requires the Wayland socket name to stay the same.
 * runAsWaylandTestUser drops root for the rest of the process.
 */
#include "sway_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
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

constexpr char testUser[] = "halvorine-test";

using Clock = std::chrono::steady_clock;

std::string makeRuntimeDir() {
  // mkdtemp fills in the X's in place, so the pattern must be a writable array.
  char pattern[] = "/tmp/halvorine-wayland-XXXXXX";
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  chmod(pattern, 0700);
  return pattern;
}

// Unlinks the folder's direct entries, then the folder; an empty string returns at once.
void removeTree(const std::string& dir) {
  if (dir.empty()) return;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") unlink((dir + "/" + name).c_str());
    }
    closedir(d);
  }
  rmdir(dir.c_str());
}

// spawnQuiet passes exactly this list plus what the caller adds, so PATH is copied with a fallback
// for the program search.
std::vector<std::string> baseEnvironment(const std::string& runtimeDir) {
  const char* path = std::getenv("PATH");
  return {"XDG_RUNTIME_DIR=" + runtimeDir, "HOME=" + runtimeDir,
          std::string("PATH=") + (path != nullptr ? path : "/usr/bin:/bin")};
}

}  // namespace

// Without root, returns true and changes nothing; as root, the user is created with useradd when
// missing and looked up again, and false comes if it is still missing or any change fails.
bool runAsWaylandTestUser() {
  if (geteuid() != 0) return true;
  passwd* user = getpwnam(testUser);
  if (user == nullptr) {
    runProcess(
        {"useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", testUser});
    user = getpwnam(testUser);
  }
  if (user == nullptr) return false;
  const uid_t uid = user->pw_uid;
  const gid_t gid = user->pw_gid;
  // Groups and group ids change before the user ids, since after setresuid gives up root they
  // could not; setting all three user ids leaves no way back to root.
  return setgroups(0, nullptr) == 0 && setresgid(gid, gid, gid) == 0 &&
         setresuid(uid, uid, uid) == 0;
}

SwayServer::SwayServer() : SwayServer(Options{}) {}

SwayServer::SwayServer(Options options) : options_(std::move(options)) {
  runtimeDir_ = makeRuntimeDir();
  std::ostringstream config;
  // Width 1920 and height 1080 give "output HEADLESS-1 resolution 1920x1080 position 0 0".
  config << "output HEADLESS-1 resolution " << options_.width << "x" << options_.height
         << " position 0 0\n"
         << "xwayland " << (options_.xwayland ? "force" : "disable") << "\n"
         << "default_border none\n"
         << "default_floating_border none\n"
         << "focus_follows_mouse no\n"
         << "mouse_warping none\n"
         << "focus_on_window_activation focus\n";
  for (const auto& line : options_.extraConfig) config << line << "\n";
  // sway runs exec lines through sh with its Xwayland's display in DISPLAY.
  if (options_.xwayland) config << "exec echo \"$DISPLAY\" > " << runtimeDir_ << "/x-display\n";
  // The temporary stream is flushed and closed at the end of this statement, before start() has
  // sway read the file.
  std::ofstream(runtimeDir_ + "/config") << config.str();
  start();
}

SwayServer::~SwayServer() {
  stop();
  removeTree(runtimeDir_);
}

void SwayServer::start() {
  std::vector<std::string> env = baseEnvironment(runtimeDir_);
  // Headless backend, software renderer, no input devices and one output.
  for (const char* v : {"WLR_BACKENDS=headless", "WLR_RENDERER=pixman", "WLR_LIBINPUT_NO_DEVICES=1",
                        "WLR_HEADLESS_OUTPUTS=1"}) {
    env.emplace_back(v);
  }
  // Removed so a display file from an earlier sway cannot satisfy the wait below.
  unlink((runtimeDir_ + "/x-display").c_str());
  pid_ = spawnQuiet({"sway", "-c", runtimeDir_ + "/config"}, env, runtimeDir_ + "/sway.log");
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  std::string ipc;
  while (Clock::now() < deadline) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("sway ended at start; see its log in " + runtimeDir_);
    }
    // The lock next to the Wayland socket is skipped; the empty suffix for the IPC socket skips
    // nothing.
    socket_ = findFile(runtimeDir_, "wayland-", ".lock");
    ipc = findFile(runtimeDir_, "sway-ipc.", "");
    if (options_.xwayland) xDisplay_ = readFirstLine(runtimeDir_ + "/x-display");
    // Ready when both sockets exist and, with Xwayland, the display file has a line.
    if (!socket_.empty() && !ipc.empty() && (!options_.xwayland || !xDisplay_.empty())) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The group is ended before throwing, so no sway outlives the failed start.
  endGroup(pid_);
  throw std::runtime_error("sway did not start");
}

// Returns false when there is no IPC socket, or swaymsg ends with a nonzero status or times out
// (exitStatus -1).
bool SwayServer::command(const std::string& command) {
  const std::string ipc = findFile(runtimeDir_, "sway-ipc.", "");
  if (ipc.empty()) return false;
  RunOptions options;
  options.env["SWAYSOCK"] = ipc;
  options.timeout = std::chrono::seconds(10);
  const RunResult r = runProcess({"swaymsg", command}, options);
  return r.exitStatus == 0;
}

// swaymsg's raw reply for the message type; empty on any failure.
std::string SwayServer::message(const std::string& type) {
  const std::string ipc = findFile(runtimeDir_, "sway-ipc.", "");
  if (ipc.empty()) return {};
  RunOptions options;
  options.env["SWAYSOCK"] = ipc;
  options.timeout = std::chrono::seconds(10);
  const RunResult r = runProcess({"swaymsg", "-r", "-t", type}, options);
  return r.exitStatus == 0 ? r.out : std::string();
}

void SwayServer::stop() {
  endGroup(pid_);
}

void SwayServer::restart() {
  stop();
  // The old socket and lock go with the old compositor; the new one takes the same name.
  unlink(socket_.c_str());
  unlink((socket_ + ".lock").c_str());
  // Kept to compare with the socket that start() finds after the restart.
  const std::string before = socket_;
  if (const std::string ipc = findFile(runtimeDir_, "sway-ipc.", ""); !ipc.empty()) {
    // The old IPC socket is removed so that start() waits for the new one.
    unlink(ipc.c_str());
  }
  start();
  if (socket_ != before) throw std::runtime_error("sway came back on another socket");
}

void SwayServer::pause() {
  // Stops only the leader; endGroup sends SIGCONT first, so a paused sway can still be ended.
  if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void SwayServer::resume() {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
}

// Ready when the socket at its fixed name exists; if weston exits meanwhile, pid_ becomes -1 and
// the constructor returns without throwing, and on timeout the group is ended.
WestonServer::WestonServer() {
  runtimeDir_ = makeRuntimeDir();
  std::vector<std::string> env = baseEnvironment(runtimeDir_);
  pid_ = spawnQuiet({"weston", "--backend=headless-backend.so", "--socket=wayland-weston",
                     "--idle-time=0", "--no-config"},
                    env, runtimeDir_ + "/weston.log");
  socket_ = runtimeDir_ + "/wayland-weston";
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < deadline) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    if (access(socket_.c_str(), F_OK) == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  endGroup(pid_);
}

WestonServer::~WestonServer() {
  endGroup(pid_);
  removeTree(runtimeDir_);
}

}  // namespace halvorine::testing
