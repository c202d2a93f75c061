// The real input helper on one headless KWin (as root), in stream and one-shot mode. An X client
// under KWin's Xwayland and wev, a native Wayland client, record what arrives; the helper gets no
// DISPLAY, so everything it does goes through KWin's fake input. The tests share one KWin and run
// in order in one process; the last one kills it.
#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "capture_pictures.h"
#include "channel_cases.h"
#include "helper_stream.h"
#include "input_cases.h"
#include "kde/kde_connection.h"
#include "kde/kde_desktop.h"
#include "key_table_cases.h"
#include "kwin_server.h"
#include "linux_desktop/evdev_keys.h"
#include "process.h"
#include "x_event_recorder.h"
#include "xwayland_events.h"
#include "xwayland_pointer_checks.h"

namespace halvorine::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

std::string ownPath() {
  return fs::read_symlink("/proc/self/exe").string();
}

// wev, a native Wayland client, and what it reports: key presses as "+sym mods" (the keysym its
// xkbcommon state gives and the modifiers KWin told it were down before), releases as "-key"
// (XKB key codes, evdev + 8), and buttons as "+button" and "-button" (evdev codes).
class Wev {
 public:
  explicit Wev(const std::string& waylandDisplay) {
    RunOptions options;
    options.env["WAYLAND_DISPLAY"] = waylandDisplay;
    options.env["DISPLAY"] = std::nullopt;
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"stdbuf", "-oL", "wev", "-f", "wl_keyboard:key", "-f",
                                 "wl_keyboard:modifiers", "-f", "wl_keyboard:enter", "-f",
                                 "wl_pointer:button", "-f", "wl_pointer:enter"},
        options);
  }
  ~Wev() { ::kill(process_->pid(), SIGTERM); }

  // Reads lines until `done` holds for the reports so far, or 5 s have passed.
  template <typename Done>
  std::vector<std::string> readUntil(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done(reports_) && std::chrono::steady_clock::now() < deadline) {
      const std::optional<std::string> line = process_->readLine(std::chrono::milliseconds(200));
      if (line) parse(*line);
    }
    return std::exchange(reports_, {});
  }
  bool entered() const { return entered_; }

 private:
  void parse(const std::string& line) {
    static const std::regex key(R"(\] key: .*key: (\d+); state: (\d))");
    static const std::regex sym(R"(^\s+sym: (\S+))");
    static const std::regex depressed(R"(^\s+depressed: ([0-9a-f]+))");
    static const std::regex button(R"(\] button: .*button: (\d+) .*state: (\d))");
    std::smatch m;
    if (line.find("wl_keyboard] enter") != std::string::npos) entered_ = true;
    if (std::regex_search(line, m, key)) {
      pressing_ = m[2] == "1";
      if (!pressing_) reports_.push_back("-" + m[1].str());
    } else if (pressing_ && std::regex_search(line, m, sym)) {
      reports_.push_back("+" + m[1].str() + " " + std::to_string(mods_));
      pressing_ = false;
    } else if (std::regex_search(line, m, depressed)) {
      mods_ = std::stoul(m[1].str(), nullptr, 16);
    } else if (std::regex_search(line, m, button)) {
      reports_.push_back((m[2] == "1" ? "+" : "-") + m[1].str());
    }
  }

  std::unique_ptr<ChildProcess> process_;
  std::vector<std::string> reports_;
  bool pressing_ = false;
  bool entered_ = false;
  unsigned long mods_ = 0;
};

RunOptions helperOptions(const std::string& waylandDisplay, std::string input = {},
                         const char* backend = "kde") {
  return waylandHelperOptions(waylandDisplay, std::move(input), backend);
}

class HelperOnKWin : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server = new KWinServer(KWinServer::Options{
        1280, 720, 2, "us,de", {binaryPath("HalvorineInputHelper"), ownPath()}});
    // The helpers reach KWin's screenshot service on its session bus.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", server->sessionBus().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }

  void SetUp() override {
    // The test's own fake device stays on the seat for the whole test, as a physical mouse and
    // keyboard would: one-shot helpers then come and go without changing what the seat has.
    keeperConnection =
        std::make_unique<kde::Connection>(kde::Connection::Options{server->waylandDisplay()});
    ASSERT_NE(keeperConnection->fakeInput(), nullptr);
    keeper = kde::makeKdeDesktop(*keeperConnection, std::make_shared<kde::PointerPosition>());
    recorder = std::make_unique<XEventRecorder>(server->xDisplay(), true);
    ASSERT_TRUE(recorder->ok());
    // The window takes pointer events once KWin has placed it.
    bool placed = false;
    for (int i = 0; i < 100 && !placed; ++i) {
      ASSERT_TRUE(keeper->movePointer(Point{double(600 + i % 2), 500}));
      keeper->finishRequest();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      placed = !motions(recorder->take()).empty();
    }
    ASSERT_TRUE(placed);
  }

  void TearDown() override {
    helper.reset();
    recorder.reset();
    keeper.reset();
    keeperConnection.reset();
  }

  void startStream() {
    helper = std::make_unique<ChildProcess>(
        std::vector<std::string>{binaryPath("HalvorineInputHelper"), "--stream"},
        helperOptions(server->waylandDisplay()));
  }

  json ask(const json& request) { return askHelper(*helper, request); }

  static KWinServer* server;
  std::unique_ptr<kde::Connection> keeperConnection;
  std::unique_ptr<Desktop> keeper;
  std::unique_ptr<XEventRecorder> recorder;
  std::unique_ptr<ChildProcess> helper;
};

KWinServer* HelperOnKWin::server = nullptr;

TEST_F(HelperOnKWin, ChoiceTrustAndAnUnauthorisedCopy) {
  const json trustedProbe = trustedProbeAnswer();
  const json refused = notTrustedAnswer("probe");
  // KWin is chosen without the variable (the wlroots backend declines it) and when forced; the
  // X11 backend finds no display here.
  const struct {
    const char* backend;
    int status;
    json answer;
  } cases[] = {{nullptr, 0, trustedProbe}, {"kde", 0, trustedProbe}, {"x11", 3, refused}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.backend != nullptr ? c.backend : "unset");
    const RunResult r =
        runProcess({binaryPath("HalvorineInputHelper")},
                   helperOptions(server->waylandDisplay(), R"({"type":"probe"})", c.backend));
    EXPECT_EQ(r.exitStatus, c.status);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(json::parse(r.out), c.answer);
  }

  // The same program at a path no desktop file names: KWin does not offer it fake input.
  const fs::path folder =
      fs::temp_directory_path() / ("halvorine-kde-copy-" + std::to_string(getpid()));
  fs::create_directories(folder);
  const fs::path bin = fs::path(binaryPath("HalvorineInputHelper")).parent_path();
  for (const char* file :
       {"HalvorineInputHelper", "libhalvorine-kde.so", "libhalvorine-wayland.so"}) {
    fs::copy_file(bin / file, folder / file);
  }
  for (const char* backend : {"kde", static_cast<const char*>(nullptr)}) {
    const RunResult r =
        runProcess({(folder / "HalvorineInputHelper").string()},
                   helperOptions(server->waylandDisplay(), R"({"type":"probe"})", backend));
    EXPECT_EQ(r.exitStatus, 3);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(json::parse(r.out), refused);
  }
  fs::remove_all(folder);
}

TEST_F(HelperOnKWin, PointerButtonsAndWheel) {
  startStream();
  const struct {
    json request;
    double answerX, answerY;
    std::pair<int, int> seen;  // {-1, -1}: not seen by the window
  } moves[] = {
      {{{"type", "mouse_move"}, {"x", 100}, {"y", 200}}, 100, 200, {100, 200}},
      {{{"type", "mouse_move"}, {"x", 10.6}, {"y", 20.4}}, 10.6, 20.4, {11, 20}},
      {{{"type", "mouse_delta"}, {"dx", 5}, {"dy", -3}}, 15.6, 17.4, {16, 17}},
      // KWin keeps the pointer on the output; the answer tells the target as asked.
      {{{"type", "mouse_move"}, {"x", -50}, {"y", 5000}}, -50, 5000, {0, 719}},
      {{{"type", "mouse_move"}, {"x", 0.25}, {"y", 0.5}, {"coordinateSpace", "normalized"}},
       320,
       360,
       {320, 360}},
      // The second output, right of the first; seen through the relative move that follows.
      {{{"type", "mouse_move"},
        {"x", 0.5},
        {"y", 0.5},
        {"coordinateSpace", "normalized"},
        {"displayId", linux_desktop::displayIdForName("Virtual-1")}},
       1920,
       360,
       {-1, -1}},
      {{{"type", "mouse_delta"}, {"dx", -1000}, {"dy", 10}}, 920, 370, {920, 370}},
      {{{"type", "mouse_move"}, {"x", 300}, {"y", 310}}, 300, 310, {300, 310}},
  };
  for (const auto& c : moves) {
    SCOPED_TRACE(c.request.dump());
    const json answer = ask(c.request);
    EXPECT_EQ(answer["ok"], true);
    EXPECT_EQ(answer["x"].get<double>(), c.answerX);
    EXPECT_EQ(answer["y"].get<double>(), c.answerY);
    if (c.seen.first < 0) continue;
    ASSERT_NO_FATAL_FAILURE(expectLastMotionTo(*recorder, c.seen));
  }

  const auto askThis = [this](const json& request) { return ask(request); };
  expectClickCases(askThis, *recorder);
  expectWheelCases(askThis, *recorder, 340, 350);

  // A native client gets the buttons too.
  recorder.reset();
  Wev wev(server->waylandDisplay());
  wev.readUntil([&](const auto&) { return wev.entered(); });
  ASSERT_TRUE(wev.entered());
  EXPECT_EQ(ask({{"type", "mouse_move"}, {"x", 640}, {"y", 360}})["ok"], true);
  EXPECT_EQ(ask({{"type", "mouse_click"}, {"x", 641}, {"y", 361}, {"button", "right"}})["ok"],
            true);
  EXPECT_EQ(wev.readUntil([](const auto& r) { return r.size() >= 2; }),
            (std::vector<std::string>{"+273", "-273"}));
  expectCleanEnd(*helper);
}

TEST_F(HelperOnKWin, KeysAndTextInTheLayout) {
  startStream();
  for (const KeyTapCase& c : keyTapCases()) {
    SCOPED_TRACE(c.request.dump());
    EXPECT_EQ(ask(c.request)["ok"], true);
    EXPECT_EQ(keys(takeUntil(*recorder,
                             [&](const std::vector<RecordedEvent>& e) {
                               return keys(e).size() >= c.keys.size();
                             })),
              c.keys);
  }
  EXPECT_EQ(ask({{"type", "key_tap"}, {"key", "F1"}})["reason"], "unsupported_key");

  // KWin's keymap is the US layout: what it has is typed exactly; a text with anything else is
  // refused whole and nothing of it is typed.
  const struct {
    std::string text;
    int length;
    std::optional<std::string> received;
  } texts[] = {
      {"A~ \"Q\"\t{}|?", 11, "A~ \"Q\"\t{}|?"},
      {"line\r\nnext\rlast\n", 15, "line\nnext\nlast\n"},
      {"Caf\u00e9", 4, std::nullopt},
      {"ok \U0001F600", 4, std::nullopt},
      {"e\u0301", 1, std::nullopt},
  };
  for (const auto& c : texts) {
    SCOPED_TRACE(c.text);
    json expected = {{"ok", c.received.has_value()},
                     {"applied", c.received.has_value()},
                     {"trusted", true},
                     {"type", "text_input"},
                     {"textLength", c.length}};
    if (!c.received) expected["reason"] = "keyboard_event_create_failed";
    EXPECT_EQ(ask({{"type", "text_input"}, {"text", c.text}}), expected);
    // A refused text is followed by a marker: the window sees the marker and nothing before it.
    if (!c.received) {
      EXPECT_EQ(ask({{"type", "text_input"}, {"text", "#"}})["ok"], true);
    }
    const std::string want = c.received.value_or("#");
    const auto events = takeUntil(*recorder, [&](const std::vector<RecordedEvent>& e) {
      return XEventRecorder::typedText(e).size() >= want.size();
    });
    EXPECT_EQ(XEventRecorder::typedText(events), want);
  }
  EXPECT_EQ(XState::keysDown(server->xDisplay()), std::vector<uint8_t>{});

  // With the German layout active, its characters are typed on its keys and levels (z where a US
  // keyboard has y, @ with AltGr), and what it lacks is refused.
  const auto setLayout = [](int index) {
    return runProcess({"dbus-send", "--session", "--print-reply", "--dest=org.kde.keyboard",
                       "/Layouts", "org.kde.KeyboardLayouts.setLayout",
                       "uint32:" + std::to_string(index)})
               .exitStatus == 0;
  };
  ASSERT_TRUE(setLayout(1));
  EXPECT_EQ(ask({{"type", "text_input"}, {"text", "z\u00df@\u20ac"}})["ok"], true);
  EXPECT_EQ(XEventRecorder::typedText(takeUntil(*recorder,
                                                [](const std::vector<RecordedEvent>& e) {
                                                  return XEventRecorder::typedText(e).size() >= 7;
                                                })),
            "z\u00df@\u20ac");
  EXPECT_EQ(ask({{"type", "text_input"}, {"text", "\u00e9"}})["reason"],
            "keyboard_event_create_failed");
  ASSERT_TRUE(setLayout(0));
  EXPECT_EQ(XState::keysDown(server->xDisplay()), std::vector<uint8_t>{});

  // A native client sees the modifiers as KWin's modifier state, and the characters of the text
  // through KWin's keymap.
  recorder.reset();
  Wev wev(server->waylandDisplay());
  wev.readUntil([&](const auto&) { return wev.entered(); });
  ASSERT_TRUE(wev.entered());
  EXPECT_EQ(ask({{"type", "key_tap"}, {"key", "a"}, {"modifiers", {"shift", "ctrl"}}})["ok"], true);
  EXPECT_EQ(wev.readUntil([](const auto& r) { return r.size() >= 6; }),
            (std::vector<std::string>{"+Shift_L 0", "+Control_L 1", "+A 5", "-38", "-37", "-50"}));
  EXPECT_EQ(ask({{"type", "text_input"}, {"text", "Hi!"}})["ok"], true);
  EXPECT_EQ(wev.readUntil([](const auto& r) { return r.size() >= 10; }),
            (std::vector<std::string>{"+Shift_L 0", "+H 1", "-43", "-50", "+i 0", "-31",
                                      "+Shift_L 0", "+exclam 1", "-10", "-50"}));
  expectCleanEnd(*helper);
}

TEST_F(HelperOnKWin, ChannelAnswersAsOnX11AndOneShotRequests) {
  expectTrustedChannelCases(
      [](std::string input) { return helperOptions(server->waylandDisplay(), std::move(input)); });
  // One process per request, each with a fake device of its own.
  RunResult r = runProcess(
      {binaryPath("HalvorineInputHelper")},
      helperOptions(server->waylandDisplay(), R"({"type":"mouse_click","x":200,"y":300})"));
  EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
  EXPECT_EQ(
      buttons(takeUntil(
          *recorder, [](const std::vector<RecordedEvent>& e) { return buttons(e).size() >= 2; })),
      (std::vector<std::tuple<int, int, int>>{{1, 200, 300}, {-1, 200, 300}}));
  // A move waits for no round trip: the process confirms it before it ends.
  r = runProcess(
      {binaryPath("HalvorineInputHelper")},
      helperOptions(server->waylandDisplay(), R"({"type":"mouse_move","x":210,"y":310})"));
  EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
  const auto moved = motions(takeUntil(*recorder, [](const std::vector<RecordedEvent>& e) {
    return !motions(e).empty() && motions(e).back() == std::pair<int, int>{210, 310};
  }));
  ASSERT_FALSE(moved.empty());
  EXPECT_EQ(moved.back(), (std::pair<int, int>{210, 310}));
  r = runProcess({binaryPath("HalvorineInputHelper")},
                 helperOptions(server->waylandDisplay(), R"({"type":"text_input","text":"w"})"));
  EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
  EXPECT_EQ(XEventRecorder::typedText(takeUntil(*recorder,
                                                [](const std::vector<RecordedEvent>& e) {
                                                  return !XEventRecorder::typedText(e).empty();
                                                })),
            "w");
}

// Captures of both outputs through KWin's screenshot service, the picture that an X client shows
// across them compared by content.
TEST_F(HelperOnKWin, CapturesThePictureOnEachOutput) {
  recorder.reset();
  Painter painter(server->xDisplay());
  startStream();
  const struct {
    json displayId;
    int left;
  } cases[] = {{nullptr, 0},
               {linux_desktop::displayIdForName("Virtual-0"), 0},
               {linux_desktop::displayIdForName("Virtual-1"), 1280}};
  for (const auto& c : cases) {
    json request = {{"type", "capture_frame"}, {"maxWidth", 1280}, {"jpegQuality", 88}};
    if (!c.displayId.is_null()) request["displayId"] = c.displayId;
    SCOPED_TRACE(request.dump());
    json answer;
    double match = 0;
    // The picture is shown once KWin has composed the X client's window.
    for (int attempt = 0; attempt < 100 && match < 30; ++attempt) {
      answer = ask(request);
      if (!answer.value("ok", false)) break;
      match = psnr(decodeJpeg(base64Decode(answer["frameBase64"].get<std::string>())), c.left, 0);
      if (match < 30) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(answer.value("ok", false), true) << answer.dump().substr(0, 300);
    EXPECT_GE(match, 30.0);
    for (const auto& [key, value] :
         std::vector<std::pair<std::string, json>>{{"frameWidth", 1280},
                                                   {"frameHeight", 720},
                                                   {"sourceWidth", 1280},
                                                   {"sourceHeight", 720},
                                                   {"screenLeft", c.left},
                                                   {"screenTop", 0},
                                                   {"screenWidth", 1280},
                                                   {"screenHeight", 720}}) {
      EXPECT_EQ(answer.value(key, json()), value) << key;
    }
  }
  // Scaled by the capture logic, as on every backend.
  const json small = ask({{"type", "capture_frame"}, {"maxWidth", 320}});
  EXPECT_EQ(small.value("frameWidth", 0), 320);
  EXPECT_EQ(small.value("frameHeight", 0), 180);
  expectCleanEnd(*helper);
}

// Every request is answered while KWin is gone, each with its failure, and a new KWin on the same
// socket is used again without restarting the helper.
TEST_F(HelperOnKWin, KWinKilledMidStreamAndReplacedOnTheSameSocket) {
  startStream();
  EXPECT_EQ(ask({{"type", "probe"}})["trusted"], true);
  recorder.reset();
  keeper.reset();
  keeperConnection.reset();
  server->stop();

  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(ask({{"type", "probe"}})["reason"], "accessibility_permission_required");
  EXPECT_EQ(ask({{"type", "mouse_move"}, {"x", 5}, {"y", 5}})["reason"],
            "accessibility_permission_required");
  const json capture = ask({{"type", "capture_frame"}});
  EXPECT_EQ(capture["ok"], false);
  EXPECT_EQ(capture.value("reason", "").rfind("screencapturekit_", 0), 0u) << capture.dump();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));

  ASSERT_NO_THROW(server->restart());
  EXPECT_EQ(ask({{"type", "probe"}})["trusted"], true);
  // The new KWin runs on a bus of its own, which this helper's environment does not name: its
  // capture fails at once, quietly.
  EXPECT_EQ(ask({{"type", "capture_frame"}}).value("ok", true), false);
  const json moved = ask({{"type", "mouse_move"}, {"x", 40}, {"y", 30}});
  EXPECT_EQ(moved["ok"], true) << moved.dump();
  expectCleanEnd(*helper);
}

}  // namespace
}  // namespace halvorine::testing
