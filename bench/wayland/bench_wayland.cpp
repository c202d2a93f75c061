// Speed of the Wayland backend on a private headless sway (1920x1080, the capture test picture
// shown full screen under Xwayland), measured side by side in one run:
//   the helper in stream mode: mouse_move requests per second, written ahead by a thread of
//   their own (goal >= 10,000/s);
//   virtual pointer motions per second in one process, in batches closed by one round trip and
//   with a round trip after each motion;
//   the helper's capture_frame round trip in stream mode, a few pixels changed before each frame
//   (the cursor, which headless sway draws into the output, moved by one), against the floor of the
//   same work in one process (screencopy into the kept shared memory, scale, encode; goal
//   within 1.2x), and `grim` on the same output as the peer (a whole process: copy and write the
//   file); with suppression on, the round trip of a frame of an output that nothing changed since
//   the last one against that of a frame after a change (goal at most 0.1x); a screencopy alone, on
//   the kept buffer and on a new connection;
//   one-shot key_tap and one-character text_input processes against `wtype -k <key>` and
//   `wtype <char>` (goal each at most 2x), in turn, on a seat without a keyboard and with one that
//   stays, with a native client (wev) counting what arrives.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "capture_pictures.h"
#include "process.h"
#include "screen_capture/frame_scaler.h"
#include "screen_capture/jpeg_encoder.h"
#include "screen_capture/screen_capture.h"
#include "sway_server.h"
#include "wayland/wayland_connection.h"
#include "wayland/wayland_keyboard.h"
#include "wayland/wayland_pointer.h"
#include "wayland/wayland_screencopy.h"
#include "wev_client.h"

using namespace halvorine::testing;
using namespace halvorine;
using namespace halvorine::wayland;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int screenWidth = 1920;
constexpr int screenHeight = 1080;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

RunOptions helperOptions(const SwayServer& server) {
  RunOptions o;
  o.env["WAYLAND_DISPLAY"] = server.waylandDisplay();
  o.env["XDG_RUNTIME_DIR"] = server.runtimeDir();
  o.env["DISPLAY"] = std::nullopt;
  o.env["HALVORINE_BACKEND"] = std::nullopt;
  return o;
}

// mouse_move requests per second through the helper in stream mode; 0 when one failed.
double helperMoveThroughput(const SwayServer& server, int count) {
  ChildProcess helper({binaryPath("HalvorineInputHelper"), "--stream"}, helperOptions(server));
  return pipelinedMoveThroughput(helper, count);
}

// Motions per second; 0 when the compositor failed to take one.
double motionThroughput(Pointer& pointer, int count, int batch) {
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    if (!pointer.moveTo(Point{double(i % 1000), double(i % 700)})) return 0;
    if ((i + 1) % batch == 0 && !pointer.finish()) return 0;
  }
  if (!pointer.finish()) return 0;
  return count / (msSince(start) / 1000);
}

struct RoundTrip {
  double ms = -1;
  long frameBytes = -1;
};

// Median request-to-answer time of capture_frame in stream mode, after 5 frames of warming up.
// `change` runs before each request and returns once the output shows something new: the helper
// answers for an output that nothing changed on without copying it.
RoundTrip helperCapture(const SwayServer& server, const std::string& request, int frames,
                        const std::function<void(int)>& change) {
  ChildProcess helper({binaryPath("HalvorineInputHelper"), "--stream"}, helperOptions(server));
  std::vector<double> times;
  RoundTrip r;
  for (int i = 0; i < frames + 5; ++i) {
    change(i);
    const auto start = Clock::now();
    helper.write(request + "\n");
    const auto answer = helper.readLine(std::chrono::seconds(30));
    const double t = msSince(start);
    if (!answer || answer->find("\"ok\":true") == std::string::npos) return {};
    if (i >= 5) times.push_back(t);
    const auto at = answer->find("\"frameBytes\":");
    if (at != std::string::npos) r.frameBytes = std::stol(answer->substr(at + 13));
  }
  helper.closeStdin();
  helper.wait();
  r.ms = median(times);
  return r;
}

// With suppression on: the round trip of a frame after a change that the compositor has shown
// (the cursor moved by a pixel, which headless sway draws into the output), and of a frame of an
// output that nothing has changed since the last one; medians, and how many answers of each
// series said the other thing.
struct Suppression {
  double changedMs = -1, unchangedMs = -1;
  int changedCalledUnchanged = 0, unchangedCalledChanged = 0;
};

Suppression helperSuppression(const SwayServer& server, const std::function<void(int)>& change,
                              int frames) {
  const std::string request = R"({"type":"capture_frame","suppressUnchanged":true})";
  ChildProcess helper({binaryPath("HalvorineInputHelper"), "--stream"}, helperOptions(server));
  Suppression s;
  std::vector<double> changed, unchanged;
  const auto ask = [&](std::vector<double>* times, int* wrong, bool wantUnchanged) {
    const auto start = Clock::now();
    helper.write(request + "\n");
    const auto answer = helper.readLine(std::chrono::seconds(30));
    const double t = msSince(start);
    if (!answer || answer->find("\"ok\":true") == std::string::npos) return false;
    const bool said = answer->find("\"frameUnchanged\":true") != std::string::npos;
    if (times != nullptr) {
      times->push_back(t);
      if (said != wantUnchanged) ++*wrong;
    }
    return true;
  };
  for (int i = 0; i < frames + 3; ++i) {
    const bool measured = i >= 3;
    change(i);
    if (!ask(measured ? &changed : nullptr, &s.changedCalledUnchanged, false)) return {};
    if (!ask(measured ? &unchanged : nullptr, &s.unchangedCalledChanged, true)) return {};
  }
  helper.closeStdin();
  helper.wait();
  s.changedMs = median(changed);
  s.unchangedMs = median(unchanged);
  return s;
}

// The same work in one process: screencopy into the kept buffer, scale, encode; after the same
// change as the helper's frames, so that both wait alike for the compositor's next frame.
double floorCapture(const Connection::Options& options, uint32_t displayId, PixelSize size,
                    double quality, int frames, const std::function<void(int)>& change) {
  Connection connection(options);
  Screencopy screencopy(connection);
  FrameScaler scaler;
  JpegEncoder encoder;
  std::vector<double> times;
  for (int i = 0; i < frames + 5; ++i) {
    change(i);
    const auto start = Clock::now();
    if (screencopy.capture(displayId) != Screencopy::none) return -1;
    const Screencopy::Image image = screencopy.image();
    const Frame frame{image.pixels, image.width, image.height,
                      static_cast<int64_t>(image.bytesPerRow)};
    const auto scaled = scaler.scale(frame, size);
    if (!scaled || !encoder.encode(*scaled, quality)) return -1;
    if (i >= 5) times.push_back(msSince(start));
  }
  return median(times);
}

// Average milliseconds per screencopy; negative when one failed.
double screencopyMs(Screencopy& screencopy, uint32_t displayId, int runs) {
  if (screencopy.capture(displayId) != Screencopy::none) return -1;  // buffer made, page cache warm
  const auto start = Clock::now();
  for (int i = 0; i < runs; ++i) {
    if (screencopy.capture(displayId) != Screencopy::none) return -1;
  }
  return msSince(start) / runs;
}

double coldScreencopyMs(const Connection::Options& options, uint32_t displayId, int runs) {
  const auto start = Clock::now();
  for (int i = 0; i < runs; ++i) {
    Connection connection(options);
    Screencopy screencopy(connection);
    if (screencopy.capture(displayId) != Screencopy::none) return -1;
  }
  return msSince(start) / runs;
}

// One process, timed from its start to its end; negative when it failed.
double processMs(const std::vector<std::string>& argv, const RunOptions& options) {
  const auto start = Clock::now();
  const RunResult r = runProcess(argv, options);
  const double ms = msSince(start);
  if (r.exitStatus != 0) {
    std::printf("  note: %s ended with %d: %s%s\n", argv[0].c_str(), r.exitStatus,
                r.out.substr(0, 200).c_str(), r.err.substr(0, 200).c_str());
  }
  return r.exitStatus == 0 ? ms : -1;
}

// One-shot keys of the helper against wtype doing the same, the four kinds in turn so that both
// sides see the same load; each sends a key of its own so that wev tells what arrived.
struct KeyRow {
  const char* what;
  std::string helperRequest;
  std::vector<std::string> wtype;
  std::string helperText, wtypeText;  // what each run makes wev receive
  // The pauses a request must make whatever the platform (10 ms after a key's press; 10 ms after
  // each event of a character and 20 ms after it).
  double pausesMs;
};

bool oneShotKeys(SwayServer& server, WevClient& wev, const char* seat, int runs) {
  RunOptions helper = helperOptions(server);
  RunOptions wtype;
  wtype.env["WAYLAND_DISPLAY"] = server.waylandDisplay();
  wtype.env["XDG_RUNTIME_DIR"] = server.runtimeDir();
  const KeyRow rows[] = {
      {"key_tap", R"({"type":"key_tap","key":"h"})", {"wtype", "-k", "w"}, "h", "w", 10},
      {"text_input of one character",
       R"({"type":"text_input","text":"x"})",
       {"wtype", "v"},
       "x",
       "v",
       40},
      {"text_input of one character on a spare key",
       R"({"type":"text_input","text":"\u00e9"})",
       {"wtype", "\u00fc"},
       "\u00e9",
       "\u00fc",
       40},
  };
  constexpr size_t kinds = std::size(rows);
  std::vector<double> helperMs[kinds], wtypeMs[kinds];
  int failed = 0;
  // Read as the runs go: a client blocked on a full pipe would miss keys of its own accord.
  std::vector<WevEvent> events;
  for (int i = 0; i < runs + 1; ++i) {
    for (size_t k = 0; k < kinds; ++k) {
      const double h = processMs({binaryPath("HalvorineInputHelper")}, [&] {
        RunOptions o = helper;
        o.stdinData = rows[k].helperRequest;
        return o;
      }());
      const double w = processMs(rows[k].wtype, wtype);
      if (h < 0 || w < 0) ++failed;
      if (i > 0) {  // the first runs warm the page cache
        helperMs[k].push_back(h);
        wtypeMs[k].push_back(w);
      }
    }
    const std::vector<WevEvent> more = wev.takeFor(std::chrono::milliseconds(5));
    events.insert(events.end(), more.begin(), more.end());
  }
  const std::vector<WevEvent> last = wev.takeFor(std::chrono::milliseconds(1000));
  events.insert(events.end(), last.begin(), last.end());
  const std::string received = WevClient::typedText(events);
  if (std::getenv("BENCH_SHOW_KEYS") != nullptr) std::printf("  received: %s\n", received.c_str());
  const auto count = [&](const std::string& what) {
    int n = 0;
    for (size_t at = received.find(what); at != std::string::npos;
         at = received.find(what, at + what.size())) {
      ++n;
    }
    return n;
  };
  bool met = failed == 0;
  for (size_t k = 0; k < kinds; ++k) {
    const double h = median(helperMs[k]), w = median(wtypeMs[k]);
    const bool goal = h > 0 && w > 0 && h <= 2 * w;
    std::printf("%-52s %11.2f ms %11.2f ms %9.2fx  goal <=2x: %s\n",
                (std::string("one-shot ") + rows[k].what + ", " + seat).c_str(), h, w, h / w,
                goal ? "met" : "missed");
    std::printf(
        "  helper beyond its %2.0f ms of pauses: %.2f ms (%.2fx wtype); arrived: helper "
        "%d/%d, wtype %d/%d\n",
        rows[k].pausesMs, h - rows[k].pausesMs, (h - rows[k].pausesMs) / w,
        count(rows[k].helperText), runs + 1, count(rows[k].wtypeText), runs + 1);
    met = met && goal;
  }
  if (failed > 0) std::printf("  note: %d runs failed\n", failed);
  return met;
}

}  // namespace

struct Measured {
  bool goalsMet = false;
  double batched = 0, warm = 0, cold = 0;
};

// Everything but the keys: the pointer stream and the captures.
Measured everythingButKeys(SwayServer& server, const Connection::Options& options,
                           Connection& connection, Pointer& pointer, const Output& outputRef) {
  const Output* output = &outputRef;
  Painter picture(server.xDisplay());

  const double helperMoves = helperMoveThroughput(server, 50000);
  std::printf("%-52s %10.0f /s %14s %10s\n", "helper mouse_move stream, pipelined (goal >=10000)",
              helperMoves, "", helperMoves >= 10000 ? "met" : "missed");
  const double batched = motionThroughput(pointer, 50000, 100);
  std::printf("%-52s %10.0f /s %14s %10s\n", "pointer motion in one process, round trip per 100",
              batched, "", "");
  const double single = motionThroughput(pointer, 5000, 1);
  std::printf("%-52s %10.0f /s %14s %10s\n", "pointer motion in one process, round trip each",
              single, "", "");
  pointer.moveTo(Point{output->bounds.x + output->bounds.width - 1,
                       output->bounds.y + output->bounds.height - 1});
  pointer.finish();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the picture is shown

  const int frames = 40;
  RunOptions grimOptions;
  grimOptions.env["WAYLAND_DISPLAY"] = server.waylandDisplay();
  grimOptions.env["XDG_RUNTIME_DIR"] = server.runtimeDir();
  const struct {
    const char* what;
    std::string request;
    std::optional<int64_t> maxWidth;
    std::optional<int64_t> quality;
  } captures[] = {
      {"capture_frame default (1280 wide, q60)", R"({"type":"capture_frame"})", std::nullopt,
       std::nullopt},
      {"capture_frame full size, q88",
       R"({"type":"capture_frame","maxWidth":1920,"jpegQuality":88})", 1920, 88},
  };
  bool goalsMet = helperMoves >= 10000;
  // A change of a few pixels: the cursor moved by one, which headless sway draws into the output;
  // a copy of the bench's own returns once the output shows it.
  Screencopy observer(connection);
  const auto moveCursor = [&](int i) {
    pointer.moveTo(Point{output->bounds.x + output->bounds.width - 1 - (i % 2),
                         output->bounds.y + output->bounds.height - 1});
    pointer.finish();
    observer.capture(output->displayId);
  };
  for (const auto& c : captures) {
    const RoundTrip helper = helperCapture(server, c.request, frames, moveCursor);
    const PixelSize size = captureSize(output->pixelWidth, output->pixelHeight, c.maxWidth);
    const double floor = floorCapture(options, output->displayId, size, encoderQuality(c.quality),
                                      frames, moveCursor);
    std::printf("%-52s %11.2f ms %11.2f ms %9.2fx  (%ld bytes)\n",
                (std::string(c.what) + " vs floor").c_str(), helper.ms, floor, helper.ms / floor,
                helper.frameBytes);
    const bool met = helper.ms > 0 && floor > 0 && helper.ms <= 1.2 * floor;
    std::printf("  goal: within 1.2x of the floor: %s\n", met ? "met" : "missed");
    goalsMet = goalsMet && met;
  }

  {
    const Suppression s = helperSuppression(server, moveCursor, frames);
    std::printf("%-52s %11.2f ms %11.2f ms %9.3fx\n",
                "suppressed unchanged frame vs changed frame (defaults)", s.unchangedMs,
                s.changedMs, s.unchangedMs / s.changedMs);
    const bool met = s.unchangedMs > 0 && s.changedMs > 0 && s.unchangedMs <= 0.1 * s.changedMs &&
                     s.changedCalledUnchanged == 0 && s.unchangedCalledChanged == 0;
    std::printf(
        "  goal: at most 0.1x, no change missed, none made up: %s (%d missed, %d made up)\n",
        met ? "met" : "missed", s.changedCalledUnchanged, s.unchangedCalledChanged);
    goalsMet = goalsMet && met;
  }

  // grim as Debian builds it has no JPEG: a whole process that copies the output and writes it
  // raw (ppm), or compressed (png, its default).
  for (const char* type : {"ppm", "png"}) {
    bool grimOk = true;
    const double grim = averageRunMs({"grim", "-o", output->name, "-t", type, "/dev/null"},
                                     grimOptions, 20, &grimOk);
    std::printf("%-52s %11.2f ms %14s %10s%s\n",
                (std::string("grim -t ") + type + " of the same output, whole process").c_str(),
                grim, "", "", grimOk ? "" : "  (some grim runs failed)");
  }

  const int runs = 50;
  Screencopy screencopy(connection);
  const double warm = screencopyMs(screencopy, output->displayId, runs);
  const double cold = coldScreencopyMs(options, output->displayId, runs);
  const std::string size =
      std::to_string(output->pixelWidth) + "x" + std::to_string(output->pixelHeight);
  std::printf("%-52s %11.2f ms %14s %10s\n", ("screencopy " + size + " alone, kept buffer").c_str(),
              warm, "", "");
  std::printf("%-52s %11.2f ms %14s %10s\n", "screencopy alone, on a new connection", cold, "", "");
  if (warm < 0 || cold < 0) std::printf("note: a screencopy failed\n");
  return Measured{goalsMet, batched, warm, cold};
}

// With the argument "keys", only the one-shot keys are measured.
int main(int argc, char** argv) {
  const bool keysOnly = argc > 1 && std::string(argv[1]) == "keys";
  if (!runAsWaylandTestUser()) {
    std::printf("cannot run as the unprivileged test user\n");
    return 1;
  }
  SwayServer::Options swayOptions;
  swayOptions.width = screenWidth;
  swayOptions.height = screenHeight;
  SwayServer server(swayOptions);
  const Connection::Options options{server.waylandDisplay(), std::chrono::milliseconds(5000)};
  Connection connection(options);
  if (!connection.trusted()) {
    std::printf("headless sway is not reachable\n");
    return 1;
  }
  const std::vector<Output> outputs = connection.outputs();
  const Output* output = mainOutput(outputs);
  if (output == nullptr) {
    std::printf("headless sway has no output\n");
    return 1;
  }
  std::printf("%-52s %14s %14s %10s\n", "measure", "value", "reference", "ratio");
  // The bench's pointer stays on the seat for the whole run (sway 1.7 with Xwayland can crash
  // when the seat's only pointer comes and goes), and ends in a corner.
  Pointer pointer(connection);
  if (keysOnly) {
    pointer.moveTo(Point{output->bounds.x + output->bounds.width - 1,
                         output->bounds.y + output->bounds.height - 1});
    pointer.finish();
  }
  bool goalsMet = true;
  double batched = 1, warm = 1, cold = 1;
  if (!keysOnly) {
    const Measured m = everythingButKeys(server, options, connection, pointer, *output);
    goalsMet = m.goalsMet;
    batched = m.batched;
    warm = m.warm;
    cold = m.cold;
  }
  // Keys last: the native client that counts them takes the focus from the picture.
  {
    WevClient wev(server);
    if (!wev.ok()) {
      std::printf("wev did not get the focus\n");
      goalsMet = false;
    } else {
      const int keyRuns =
          std::getenv("BENCH_KEY_RUNS") ? std::atoi(std::getenv("BENCH_KEY_RUNS")) : 15;
      // The bench's pointer is on the seat, but no keyboard is.
      goalsMet = oneShotKeys(server, wev, "no keyboard", keyRuns) && goalsMet;
      Connection residentConnection(options);
      Keyboard resident(residentConnection);
      resident.typeText(U"");
      resident.finish();
      goalsMet = oneShotKeys(server, wev, "a keyboard stays", keyRuns) && goalsMet;
    }
  }
  std::printf("goals: %s\n", goalsMet ? "all met" : "some missed");
  return batched > 0 && warm > 0 && cold > 0 ? 0 : 1;
}
