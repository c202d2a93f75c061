// Captures and display geometry of the real input helper on headless Mutter with two virtual
// monitors, one compositor for the whole binary. An X client under Xwayland paints the test
// picture over the whole X screen, which spans both monitors.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture_answer_checks.h"
#include "capture_pictures.h"
#include "helper_stream.h"
#include "mutter_server.h"
#include "process.h"
#include "screen_capture/screen_capture.h"

namespace halvorine::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

MutterServer* server = nullptr;

// 32-bit FNV-1a of the connector name.
uint32_t displayIdOf(const std::string& connector) {
  uint32_t hash = 2166136261u;
  for (const char c : connector) {
    hash ^= static_cast<uint8_t>(c);
    hash *= 16777619u;
  }
  return hash;
}

RunOptions helperOptions(std::string input = {}) {
  RunOptions options;
  for (const std::string& variable : server->environment()) {
    const size_t eq = variable.find('=');
    options.env[variable.substr(0, eq)] = variable.substr(eq + 1);
  }
  // Chosen by the session: Mutter's remote-desktop service is on the bus.
  options.env["HALVORINE_BACKEND"] = std::nullopt;
  options.env["DISPLAY"] = std::nullopt;
  options.stdinData = std::move(input);
  options.timeout = std::chrono::seconds(30);
  return options;
}

class GnomeEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    MutterServer::Options options;
    options.monitors = {"1280x720", "640x480"};
    ASSERT_NO_THROW(server = new MutterServer(options));
    server->exportEnvironment();
  }
  void TearDown() override {
    delete server;
    server = nullptr;
  }
};

class CaptureOnMutter : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(server, nullptr);
    painter = std::make_unique<Painter>(server->xDisplay());
    helper = std::make_unique<ChildProcess>(
        std::vector<std::string>{binaryPath("HalvorineInputHelper"), "--stream"}, helperOptions());
  }
  void TearDown() override {
    if (helper) expectCleanEnd(*helper);
    helper.reset();
    painter.reset();
  }

  json ask(const json& request) { return askHelper(*helper, request, 30s); }

  // Mutter shows a new window at its next frame: asks until the answer shows the picture.
  json askUntilPictureShown(const json& request, int left, int top) {
    return testing::askUntilPictureShown([this](const json& r) { return ask(r); }, request, left,
                                         top);
  }

  std::unique_ptr<Painter> painter;
  std::unique_ptr<ChildProcess> helper;
};

const uint32_t first = displayIdOf("Meta-0");
const uint32_t second = displayIdOf("Meta-1");

TEST_F(CaptureOnMutter, CapturesThePictureShownFullScreenOnEachMonitor) {
  const json request = {{"type", "capture_frame"}, {"maxWidth", 1920}, {"jpegQuality", 88}};
  const json a = askUntilPictureShown(request, 0, 0);
  ASSERT_EQ(a.value("ok", false), true) << a.dump().substr(0, 300);
  expectPicture(a, 0, 0, 30.0);
  const std::pair<std::string, json> expected[] = {
      {"applied", true},
      {"frameWidth", 1280},
      {"frameHeight", 720},
      {"sourceWidth", 1280},
      {"sourceHeight", 720},
      {"screenLeft", 0},
      {"screenTop", 0},
      {"screenWidth", 1280},
      {"screenHeight", 720},
      {"frameUnchanged", false},
      {"x", 0},
      {"y", 0},
  };
  for (const auto& [key, value] : expected) EXPECT_EQ(a.value(key, json()), value) << key;

  // Each monitor by its identifier; an unknown one is the primary monitor.
  const struct {
    json displayId;
    int left, width, height;
  } cases[] = {
      {second, 1280, 640, 480},
      {first, 0, 1280, 720},
      {12345, 0, 1280, 720},
      {nullptr, 0, 1280, 720},
  };
  for (const auto& c : cases) {
    json r = {{"type", "capture_frame"}, {"maxWidth", 1920}, {"jpegQuality", 88}};
    if (!c.displayId.is_null()) r["displayId"] = c.displayId;
    SCOPED_TRACE(r.dump());
    const json b = askUntilPictureShown(r, c.left, 0);
    ASSERT_EQ(b.value("ok", false), true) << b.dump().substr(0, 300);
    EXPECT_EQ(b["screenLeft"], c.left);
    EXPECT_EQ(b["sourceWidth"], c.width);
    EXPECT_EQ(b["sourceHeight"], c.height);
    expectPicture(b, c.left, 0, 28.0);
  }

  // The sizes follow maxWidth, scaled by the capture logic.
  ASSERT_NO_FATAL_FAILURE(
      expectSizesFollowMaxWidth([this](const json& r) { return ask(r); }, 1280, 720));

  // Normalised targets land on the monitor named; the capture answer carries the position the
  // helper last set.
  const struct {
    json request;
    double x, y;
  } moves[] = {
      {{{"type", "mouse_move"},
        {"x", 0.5},
        {"y", 0.5},
        {"coordinateSpace", "normalized"},
        {"displayId", second}},
       1600,
       240},
      {{{"type", "mouse_move"}, {"x", 0.25}, {"y", 0.5}, {"coordinateSpace", "normalized"}},
       320,
       360},
  };
  for (const auto& m : moves) {
    SCOPED_TRACE(m.request.dump());
    const json answer = ask(m.request);
    EXPECT_EQ(answer["ok"], true);
    EXPECT_EQ(answer["x"].get<double>(), m.x);
    EXPECT_EQ(answer["y"].get<double>(), m.y);
    const json after = ask({{"type", "capture_frame"}, {"maxWidth", 320}});
    EXPECT_EQ(after["x"].get<double>(), m.x);
    EXPECT_EQ(after["y"].get<double>(), m.y);
  }
}

// When no buffer came since the frame delivered last, the answer comes from that frame.
TEST_F(CaptureOnMutter, UnchangedMonitorIsSuppressed) {
  const json plain = {{"type", "capture_frame"}};
  const json suppressed = {{"type", "capture_frame"}, {"suppressUnchanged", true}};
  ASSERT_EQ(askUntilPictureShown(plain, 0, 0).value("ok", false), true);
  const json firstAnswer = ask(plain);
  const json secondAnswer = ask(suppressed);
  const json thirdAnswer = ask(suppressed);
  ASSERT_EQ(firstAnswer.value("ok", false), true);
  EXPECT_TRUE(firstAnswer.contains("frameBase64"));
  EXPECT_EQ(secondAnswer.value("frameUnchanged", false), true)
      << secondAnswer.dump().substr(0, 300);
  EXPECT_FALSE(secondAnswer.contains("frameBase64"));
  EXPECT_EQ(secondAnswer["frameBytes"], firstAnswer["frameBytes"]);
  EXPECT_EQ(thirdAnswer.value("frameUnchanged", false), true);
  EXPECT_EQ(ask(plain).value("frameUnchanged", true), false);
}

// Lays out the two monitors again through Mutter's display configuration, the second turned by
// `transform` (wl_output numbering), as GNOME's settings do.
bool turnSecondMonitor(int transform) {
  const std::string script = R"py(
import sys
from gi.repository import Gio, GLib
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
name = "org.gnome.Mutter.DisplayConfig"
path = "/org/gnome/Mutter/DisplayConfig"
serial, monitors, logical, props = bus.call_sync(name, path, name, "GetCurrentState", None, None,
                                                 0, -1, None).unpack()
modes = {m[0][0]: next(md[0] for md in m[1] if md[6].get("is-current")) for m in monitors}
layout = [(0, 0, 1.0, 0, True, [("Meta-0", modes["Meta-0"], {})]),
          (1280, 0, 1.0, int(sys.argv[1]), False, [("Meta-1", modes["Meta-1"], {})])]
bus.call_sync(name, path, name, "ApplyMonitorsConfig",
              GLib.Variant("(uua(iiduba(ssa{sv}))a{sv})", (serial, 1, layout, {})), None, 0, -1,
              None)
)py";
  const RunResult r =
      runProcess({"/usr/bin/python3", "-c", script, std::to_string(transform)}, helperOptions());
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  return r.exitStatus == 0;
}

// A monitor turned while a stream runs is answered as it is now: its new size and rectangle, and
// a frame of the turned picture; turned back, as before.
TEST_F(CaptureOnMutter, MonitorTurnedInOneStreamIsAnsweredAsItIsNow) {
  const json request = {{"type", "capture_frame"}, {"displayId", second}, {"maxWidth", 1920}};
  const json before = ask(request);
  ASSERT_EQ(before.value("ok", false), true) << before.dump().substr(0, 300);
  EXPECT_EQ(before["sourceWidth"], 640);
  EXPECT_EQ(before["sourceHeight"], 480);
  ASSERT_TRUE(turnSecondMonitor(1));
  json turned;
  for (int attempt = 0; attempt < 50; ++attempt) {
    turned = ask(request);
    if (turned.value("sourceWidth", 0) == 480) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(turned.value("ok", false), true) << turned.dump().substr(0, 300);
  EXPECT_EQ(turned["sourceWidth"], 480);
  EXPECT_EQ(turned["sourceHeight"], 640);
  EXPECT_EQ(turned["screenWidth"], 480);
  EXPECT_EQ(turned["screenHeight"], 640);
  EXPECT_EQ(turned["screenLeft"], 1280);
  EXPECT_EQ(turned["frameWidth"], 480);
  EXPECT_EQ(turned["frameHeight"], 640);
  ASSERT_TRUE(turnSecondMonitor(0));
  json back;
  for (int attempt = 0; attempt < 50; ++attempt) {
    back = ask(request);
    if (back.value("sourceWidth", 0) == 640) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(back["sourceWidth"], 640);
  EXPECT_EQ(back["frameHeight"], 480);
}

// One-shot captures: each process opens a screen-cast session of its own.
TEST_F(CaptureOnMutter, OneShotCapture) {
  const RunResult r = runProcess({binaryPath("HalvorineInputHelper")},
                                 helperOptions(R"({"type":"capture_frame","maxWidth":1920})"));
  EXPECT_EQ(r.exitStatus, 0) << r.out.substr(0, 300);
  EXPECT_EQ(r.err, "");
  const json a = json::parse(r.out);
  EXPECT_EQ(a["sourceWidth"], 1280);
  expectPicture(a, 0, 0, 28.0);
}

}  // namespace
}  // namespace halvorine::testing

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new halvorine::testing::GnomeEnvironment());
  return RUN_ALL_TESTS();
}
