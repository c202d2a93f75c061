// Speed of the GNOME backend on a private headless Mutter (one 1280x720 virtual monitor), measured
// side by side in one run:
//   the helper in stream mode: mouse_move requests per second, written ahead by a thread of their
//   own (goal >= 10,000/s);
//   capture_frame at the defaults in stream mode after the monitor changed (an X window repainted
//   in another colour, and Mutter's buffer of it arrived), against the floor of the same work in
//   one process: the newest PipeWire buffer through the backend's own capture platform, one
//   single-threaded scale and encode (goal at most 1.2x); with suppression, a frame of a monitor
//   that nothing changed on since the last (goal <= 1 ms);
//   one-shot processes (probe, mouse_move, key_tap, capture_frame), medians of 20, beside the same
//   on Xvfb (goals on GNOME: key_tap < 100 ms, mouse_move < 250 ms).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "capture_pictures.h"
#include "gnome/gnome_capture_platform.h"
#include "mutter_server.h"
#include "process.h"
#include "screen_capture/frame_scaler.h"
#include "screen_capture/jpeg_encoder.h"
#include "screen_capture/screen_capture.h"
#include "xvfb_server.h"

using namespace halvorine;
using namespace halvorine::testing;
using Clock = std::chrono::steady_clock;

namespace {

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

RunOptions gnomeOptions(const MutterServer& server, std::string input = {}) {
  RunOptions o;
  for (const std::string& variable : server.environment()) {
    const size_t eq = variable.find('=');
    o.env[variable.substr(0, eq)] = variable.substr(eq + 1);
  }
  o.env["DISPLAY"] = std::nullopt;
  o.env["HALVORINE_BACKEND"] = std::nullopt;
  o.stdinData = std::move(input);
  return o;
}

// A change Mutter has drawn and sent: the backdrop in another colour, then time for the buffer.
void change(Backdrop& backdrop, int i) {
  backdrop.paint(i % 2 == 0 ? 0x204080 : 0x806040);
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
}

double helperCaptureMs(const MutterServer& server, Backdrop& backdrop, const std::string& request,
                       int frames, bool changing) {
  ChildProcess helper({binaryPath("HalvorineInputHelper"), "--stream"}, gnomeOptions(server));
  std::vector<double> times;
  for (int i = 0; i < frames + 5; ++i) {
    if (changing || i < 5) change(backdrop, i);
    const auto start = Clock::now();
    helper.write(request + "\n");
    const auto answer = helper.readLine(std::chrono::seconds(30));
    const double t = msSince(start);
    if (!answer || answer->find("\"ok\":true") == std::string::npos) return -1;
    if (i >= 5) times.push_back(t);
  }
  helper.closeStdin();
  helper.wait();
  return median(times);
}

double floorCaptureMs(Backdrop& backdrop, int frames) {
  auto position = std::make_shared<gnome::PointerPosition>();
  std::unique_ptr<CapturePlatform> platform = gnome::makeGnomeCapturePlatform(position);
  const uint32_t id = platform->mainDisplayId(Clock::now() + std::chrono::seconds(5));
  const ListedDisplay display{id, 1280, 720, Rect{0, 0, 1280, 720}};
  const PixelSize size = captureSize(1280, 720, std::nullopt);
  const double quality = encoderQuality(std::nullopt);
  FrameScaler scaler;
  JpegEncoder encoder;
  std::vector<double> times;
  for (int i = 0; i < frames + 5; ++i) {
    change(backdrop, i);
    std::promise<bool> done;
    const auto start = Clock::now();
    platform->grabDisplay(display, size, Clock::now() + std::chrono::seconds(10),
                          [&](const Frame* frame, std::optional<PlatformError>) {
                            bool ok = frame != nullptr;
                            if (ok) {
                              const auto scaled = scaler.scale(*frame, size);
                              ok = scaled && encoder.encode(*scaled, quality);
                            }
                            done.set_value(ok);
                          });
    if (!done.get_future().get()) return -1;
    if (i >= 5) times.push_back(msSince(start));
  }
  return median(times);
}

double oneShotMs(const std::vector<std::string>& argv, const RunOptions& options, int runs) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    const RunResult r = runProcess(argv, options);
    if (r.exitStatus != 0) return -1;
    times.push_back(msSince(start));
  }
  return median(times);
}

}  // namespace

int main() {
  MutterServer server;
  server.exportEnvironment();
  Backdrop backdrop(server.xDisplay(), 0x204080);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  ChildProcess mover({binaryPath("HalvorineInputHelper"), "--stream"}, gnomeOptions(server));
  const double moves = pipelinedMoveThroughput(mover, 20000);
  std::printf("%-58s %10.0f /s\n", "helper mouse_move stream, pipelined (goal >=10000)", moves);

  const double floorMs = floorCaptureMs(backdrop, 20);
  const double changedMs =
      helperCaptureMs(server, backdrop, R"({"type":"capture_frame"})", 20, true);
  const double unchangedMs = helperCaptureMs(
      server, backdrop, R"({"type":"capture_frame","suppressUnchanged":true})", 20, false);
  std::printf("%-58s %10.2f ms\n", "floor: newest buffer, scale, encode (1 thread)", floorMs);
  std::printf("%-58s %10.2f ms  %.2fx floor (goal <=1.2x)\n", "helper changed frame, defaults",
              changedMs, changedMs / floorMs);
  std::printf("%-58s %10.2f ms  (goal <=1 ms)\n", "helper unchanged frame, suppressed",
              unchangedMs);

  XvfbServer xvfb;
  RunOptions x11 = onDisplay(xvfb.display());
  x11.env["WAYLAND_DISPLAY"] = std::nullopt;
  const std::pair<const char*, const char*> requests[] = {
      {"probe", R"({"type":"probe"})"},
      {"mouse_move", R"({"type":"mouse_move","x":300,"y":200})"},
      {"key_tap", R"({"type":"key_tap","key":"escape"})"},
      {"capture_frame", R"({"type":"capture_frame"})"},
  };
  const std::vector<std::string> helper{binaryPath("HalvorineInputHelper")};
  for (const auto& [name, request] : requests) {
    RunOptions g = gnomeOptions(server, request);
    x11.stdinData = request;
    const double onX11 = oneShotMs(helper, x11, 20);
    const double onGnome = oneShotMs(helper, g, 20);
    std::printf("one-shot %-49s %10.1f ms GNOME, %6.1f ms X11\n", name, onGnome, onX11);
  }
  return 0;
}
