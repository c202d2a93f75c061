// Speed of the KDE backend on a private headless KWin (1280x720), measured side by side in one
// run:
//   the helper in stream mode: mouse_move requests per second, written ahead by a thread of their
//   own (goal >= 10,000/s);
//   fake input motions per second in one process, in batches closed by one round trip and with a
//   round trip after each motion, the floor of the same work without the helper.
// Capture takes no frames on headless KWin (see docs/kde.md), so there are no capture figures.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "kde/kde_connection.h"
#include "kde/kde_desktop.h"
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

}  // namespace

int main() {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  KWinServer server(KWinServer::Options{1280, 720, 1, {binaryPath("HalvorineInputHelper"), self}});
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
  std::printf("goals: %s\n", helperMoves >= 10000 ? "all met" : "some missed");
  return helperMoves > 0 && batched > 0 && single > 0 ? 0 : 1;
}
