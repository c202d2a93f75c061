// Speed of the KDE backend on a private headless KWin (1280x720), measured side by side in one
// run:
//   the helper in stream mode: mouse_move requests per second, written ahead by a thread of their
//   own (goal >= 10,000/s);
//   fake input motions per second in one process, in batches closed by one round trip and with a
//   round trip after each motion, the floor of the same work without the helper.
//   capture_frame through the helper in stream mode (median request-to-answer time), against the
//   floor of a ScreenShot2 call alone in one process (KWin draws and writes the raw image).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kde/kde_connection.h"
#include "kde/kde_desktop.h"
#include "kde/kde_screenshot.h"
#include "kwin_server.h"
#include "process.h"

using namespace halvorine::testing;
using namespace halvorine;
using Clock = std::chrono::steady_clock;

namespace {

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Motions per second through fake input in this process; 0 when KWin failed to take one.
double motionThroughput(kde::Connection& connection, Desktop& desktop, int count, int batch) {
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    if (!desktop.movePointer(Point{double(i % 1000), double(i % 700)})) return 0;
    desktop.finishRequest();
    if ((i + 1) % batch == 0 && !connection.roundtrip()) return 0;
  }
  if (!connection.roundtrip()) return 0;
  return count / (msSince(start) / 1000);
}

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Median request-to-answer time of capture_frame in stream mode, after 3 frames of warming up;
// -1 when one failed.
double helperCaptureMs(const RunOptions& options, const std::string& request, int frames) {
  ChildProcess helper({binaryPath("HalvorineInputHelper"), "--stream"}, options);
  std::vector<double> times;
  for (int i = 0; i < frames + 3; ++i) {
    const auto start = Clock::now();
    helper.write(request + "\n");
    const std::optional<std::string_view> line = helper.readLineView(std::chrono::seconds(20));
    if (!line || line->find("\"ok\":true") == std::string_view::npos) return -1;
    if (i >= 3) times.push_back(msSince(start));
  }
  helper.closeStdin();
  helper.wait();
  return median(times);
}

// Median time of one ScreenShot2 call in this process; -1 when one failed.
double screenshotMs(int runs) {
  kde::ScreenShot shot;
  std::vector<double> times;
  for (int i = 0; i < runs + 3; ++i) {
    const auto start = Clock::now();
    if (shot.capture("Virtual-0", Clock::now() + std::chrono::seconds(10)) !=
        kde::ScreenShot::none) {
      return -1;
    }
    if (i >= 3) times.push_back(msSince(start));
  }
  return median(times);
}

}  // namespace

int main() {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  KWinServer server(
      KWinServer::Options{1280, 720, 1, "", {binaryPath("HalvorineInputHelper"), self}});
  // The bench's own fake device stays on the seat for the whole run, as a physical mouse would.
  kde::Connection connection(
      kde::Connection::Options{server.waylandDisplay(), std::chrono::milliseconds(5000)});
  if (connection.fakeInput() == nullptr) {
    std::printf("headless KWin does not offer fake input to the bench\n");
    return 1;
  }
  const std::unique_ptr<Desktop> desktop =
      kde::makeKdeDesktop(connection, std::make_shared<kde::PointerPosition>());
  std::printf("%-52s %14s %14s %10s\n", "measure", "value", "reference", "ratio");

  RunOptions options;
  options.env["WAYLAND_DISPLAY"] = server.waylandDisplay();
  options.env["DISPLAY"] = std::nullopt;
  options.env["HALVORINE_BACKEND"] = std::nullopt;
  ChildProcess helper({binaryPath("HalvorineInputHelper"), "--stream"}, options);
  const double helperMoves = pipelinedMoveThroughput(helper, 50000);
  std::printf("%-52s %10.0f /s %14s %10s\n", "helper mouse_move stream, pipelined (goal >=10000)",
              helperMoves, "", helperMoves >= 10000 ? "met" : "missed");
  const double batched = motionThroughput(connection, *desktop, 50000, 100);
  std::printf("%-52s %10.0f /s %14s %10s\n", "fake input motion in one process, round trip per 100",
              batched, "", "");
  const double single = motionThroughput(connection, *desktop, 5000, 1);
  std::printf("%-52s %10.0f /s %14s %10s\n", "fake input motion in one process, round trip each",
              single, "", "");
  ::setenv("DBUS_SESSION_BUS_ADDRESS", server.sessionBus().c_str(), 1);
  const double floor = screenshotMs(20);
  const double full = helperCaptureMs(options, R"({"type":"capture_frame","maxWidth":1280})", 20);
  const double small = helperCaptureMs(options, R"({"type":"capture_frame","maxWidth":320})", 20);
  std::printf("%-52s %11.2f ms %14s %10s\n", "ScreenShot2 1280x720 alone, one process", floor, "",
              "");
  std::printf("%-52s %11.2f ms %11.2f ms %9.2fx\n", "helper capture_frame 1280x720, stream", full,
              floor, full / floor);
  std::printf("%-52s %11.2f ms %11.2f ms %9.2fx\n", "helper capture_frame scaled to 320, stream",
              small, floor, small / floor);
  std::printf("goals: %s\n", helperMoves >= 10000 ? "all met" : "some missed");
  return helperMoves > 0 && batched > 0 && single > 0 && floor > 0 && full > 0 && small > 0 ? 0 : 1;
}
