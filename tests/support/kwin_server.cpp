/*
 * Runs a throwaway KWin with Xwayland under a fresh temporary folder. The constructor lays out the
 * XDG folders and writes the keyboard config and desktop files. start() then launches KWin under
 * its own session bus and polls until both its Wayland socket and a report script's X display file
 * appear. stop() kills the whole process group and waits for the socket to refuse connections,
 * while restart() clears the socket and lock file before starting again. The destructor stops KWin
 * and deletes the folder.
 */
#include "kwin_server.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "process.h"

namespace halvorine::testing {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// KWin makes its socket under XDG_RUNTIME_DIR with this name, which is why socket_ points into the
// runtime folder.
constexpr char socketName[] = "halvorine-kwin";

}  // namespace

KWinServer::KWinServer() : KWinServer(Options{}) {}

KWinServer::KWinServer(Options options) : options_(std::move(options)) {
  char pattern[] = "/tmp/halvorine-kwin-XXXXXX";
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
  for (const char* dir : {"runtime", "data/applications", "config", "cache"}) {
    fs::create_directories(root_ + "/" + dir);
  }
  // The runtime folder must belong to the user alone, as the XDG base directory rules require.
  chmod((root_ + "/runtime").c_str(), 0700);
  dataHome_ = root_ + "/data";
  socket_ = root_ + "/runtime/" + socketName;
  fs::copy_file("/usr/bin/kwin_wayland", root_ + "/kwin_wayland");
  if (!options_.layouts.empty()) {
    std::ofstream(root_ + "/config/kxkbrc")
        << "[Layout]\nLayoutList=" << options_.layouts << "\nUse=true\n";
  }
  int n = 0;
  for (const std::string& program : options_.authorised) {
    // Desktop files are named halvorine-test-1, halvorine-test-2 and so on, in the order of
    // authorised.
    authorise(program, "halvorine-test-" + std::to_string(++n));
  }
  start();
}

KWinServer::~KWinServer() {
  stop();
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

void KWinServer::authorise(const std::string& program, const std::string& name) {
  std::ofstream(dataHome_ + "/applications/" + name + ".desktop")
      << "[Desktop Entry]\n"
         "Type=Application\n"
         "Name="
      << name
      << "\n"
         "Exec="
      << program
      << "\n"
         "NoDisplay=true\n"
         "X-KDE-Wayland-Interfaces=org_kde_kwin_fake_input\n"
         "X-KDE-DBUS-Restricted-Interfaces=org.kde.KWin.ScreenShot2\n";
}

void KWinServer::start() {
  const char* path = std::getenv("PATH");
  const std::vector<std::string> env = {
      "XDG_RUNTIME_DIR=" + root_ + "/runtime",
      "XDG_DATA_HOME=" + dataHome_,
      "XDG_CONFIG_HOME=" + root_ + "/config",
      "XDG_CACHE_HOME=" + root_ + "/cache",
      "HOME=" + root_,
      std::string("PATH=") + (path != nullptr ? path : "/usr/bin:/bin"),
  };
  const std::string displayFile = root_ + "/x-display";
  const std::string busFile = root_ + "/bus";
  // Old report files are removed so that a restart waits for the new KWin rather than reading the
  // last one's display.
  unlink(displayFile.c_str());
  unlink(busFile.c_str());
  // KWin starts the program it is given once Xwayland is up, with DISPLAY set to it.
  const std::string report = root_ + "/report";
  // The display is written to a .new file and then renamed, so the poll below never reads a
  // half-written line.
  std::ofstream(report) << "#!/bin/sh\necho \"$DBUS_SESSION_BUS_ADDRESS\" > " << busFile
                        << "\necho \"$DISPLAY\" > " << displayFile << ".new\nmv " << displayFile
                        << ".new " << displayFile << "\n";
  chmod(report.c_str(), 0700);
  pid_ = spawnQuiet(
      {"dbus-run-session", "--", root_ + "/kwin_wayland", "--virtual", "--xwayland", "--width",
       std::to_string(options_.width), "--height", std::to_string(options_.height),
       "--output-count", std::to_string(options_.outputs), "--socket", socketName, report},
      env, root_ + "/kwin.log");
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < deadline) {
    // A KWin that exits during the wait makes start throw at once rather than wait out the 30 s.
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("kwin_wayland ended at start; see " + root_ + "/kwin.log");
    }
    xDisplay_ = readFirstLine(displayFile);
    // The server counts as ready only once the X display is known and the Wayland socket exists;
    // the check runs every 20 ms.
    if (!xDisplay_.empty() && access(socket_.c_str(), F_OK) == 0) {
      bus_ = readFirstLine(busFile);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  endGroup(pid_);
  throw std::runtime_error("kwin_wayland did not start; see " + root_ + "/kwin.log");
}

void KWinServer::stop() {
  if (pid_ <= 0) return;
  // Killed outright, as a crash would end it, and gone only once its socket refuses connections:
  // the bus launcher at the head of the group may end before KWin has.
  ::kill(-pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < deadline) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socket_.copy(address.sun_path, sizeof(address.sun_path) - 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool refused =
        fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0;
    if (fd >= 0) ::close(fd);
    // After 10 s without a refusal, the method returns anyway.
    if (refused) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void KWinServer::restart() {
  stop();
  // The socket and lock file are removed so the new KWin can take the same name and start()'s
  // check for the socket file does not pass on the old one.
  unlink(socket_.c_str());
  unlink((socket_ + ".lock").c_str());
  start();
}

}  // namespace halvorine::testing
