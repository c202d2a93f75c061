// The real input helper with the GNOME backend on headless Mutter, in stream and one-shot mode.
// One compositor serves the whole binary. An X client under Mutter's Xwayland records what
// arrives, and wev shows what a native Wayland client receives; the helper itself gets no
// DISPLAY, so everything it does goes through Mutter's remote-desktop service.
#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "channel_cases.h"
#include "helper_stream.h"
#include "input_cases.h"
#include "key_table_cases.h"
#include "mutter_server.h"
#include "process.h"
#include "x_event_recorder.h"
#include "xwayland_events.h"
#include "xwayland_pointer_checks.h"

namespace halvorine::testing {
namespace {

using nlohmann::json;

MutterServer* server = nullptr;
bool underShell = false;

RunOptions helperOptions(std::string input = {}, const char* backend = "gnome") {
  RunOptions options;
  for (const std::string& variable : server->environment()) {
    const size_t eq = variable.find('=');
    options.env[variable.substr(0, eq)] = variable.substr(eq + 1);
  }
  options.env["HALVORINE_BACKEND"] =
      backend != nullptr ? std::optional<std::string>(backend) : std::nullopt;
  options.env["DISPLAY"] = std::nullopt;
  options.stdinData = std::move(input);
  options.timeout = std::chrono::seconds(20);
  return options;
}

// The keys a client sees for a key tap case on GNOME: Mutter takes Super pressed alone as its
// overlay key and hands it to no client, though the key that follows carries its state.
std::vector<std::string> seenOnGnome(std::vector<std::string> keys) {
  if (!keys.empty() && keys.front() == "+Super_L 0") {
    std::erase(keys, "+Super_L 0");
    std::erase(keys, "-Super_L");
  }
  return keys;
}

// Whether the active layout (US) types every character of the text.
bool inLayout(const std::string& text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

class GnomeEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // The same cases under the real shell: HALVORINE_TEST_GNOME_SHELL=1.
    MutterServer::Options options;
    const char* shell = std::getenv("HALVORINE_TEST_GNOME_SHELL");
    options.shell = underShell = shell != nullptr && std::string(shell) == "1";
    ASSERT_NO_THROW(server = new MutterServer(options));
    server->exportEnvironment();
    if (options.shell) leaveOverview();
  }

  // gnome-shell starts in the Activities overview, which takes the keyboard: Escape leaves it.
  static void leaveOverview() {
    RunOptions o = helperOptions(R"({"type":"key_tap","key":"escape"})");
    const RunResult r = runProcess({binaryPath("HalvorineInputHelper")}, o);
    ASSERT_EQ(r.exitStatus, 0) << r.out;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  void TearDown() override {
    delete server;
    server = nullptr;
  }
};

class HelperOnMutter : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(server, nullptr);
    recorder = std::make_unique<XEventRecorder>(server->xDisplay(), true, true);
    ASSERT_TRUE(recorder->ok());
    placeRecorder();
  }

  // The window takes pointer events everywhere once Mutter has made it full screen: until then
  // it has a title bar above it, and the top left corner is outside it.
  void placeRecorder() {
    startStream();
    bool placed = false;
    for (int i = 0; i < 250 && !placed; ++i) {
      // The shell's overview may still hold the screen (it starts in it after every start).
      if (underShell && i % 50 == 49) ask({{"type", "key_tap"}, {"key", "escape"}});
      const json answer = ask({{"type", "mouse_move"}, {"x", 1 + i % 2}, {"y", 1}});
      ASSERT_EQ(answer["ok"], true) << answer.dump() << " " << i;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      placed = !motions(recorder->take()).empty();
    }
    ASSERT_TRUE(placed);
    helper->closeStdin();
    helper->wait();
    helper.reset();
    recorder->take();
  }

  void TearDown() override {
    helper.reset();
    recorder.reset();
  }

  void startStream() {
    helper = std::make_unique<ChildProcess>(
        std::vector<std::string>{binaryPath("HalvorineInputHelper"), "--stream"}, helperOptions());
  }

  json ask(const json& request) { return askHelper(*helper, request); }

  RunResult oneShot(const json& request, std::vector<std::string> switches = {}) {
    std::vector<std::string> argv{binaryPath("HalvorineInputHelper")};
    argv.insert(argv.end(), switches.begin(), switches.end());
    return runProcess(argv, helperOptions(request.dump()));
  }

  std::unique_ptr<XEventRecorder> recorder;
  std::unique_ptr<ChildProcess> helper;
};

TEST_F(HelperOnMutter, TrustProbeAndChannelAnswers) {
  const std::vector<ProbeCase> cases = {
      {{}, {{"type", "probe"}}, "gnome", 0, trustedProbeAnswer()},
      // GNOME asks no one: a prompt changes nothing.
      {{}, {{"type", "probe"}, {"promptForPermission", true}}, "gnome", 0, trustedProbeAnswer()},
      {{"--permission-status", "--prompt"}, nullptr, "gnome", 0, trustedStatusAnswer()},
  };
  expectProbeCases(cases, helperOptions);
  expectTrustedChannelCases([](std::string input) { return helperOptions(std::move(input)); });
}

TEST_F(HelperOnMutter, PointerInStreamMode) {
  startStream();
  const std::vector<MoveCase> cases = {
      {{{"type", "mouse_move"}, {"x", 100}, {"y", 200}}, 100, 200, {{100, 200}}},
      {{{"type", "mouse_move"}, {"x", 10.6}, {"y", 20.4}}, 10.6, 20.4, {{10, 20}}},
      {{{"type", "mouse_delta"}, {"dx", 5}, {"dy", -3}}, 15.6, 17.4, {{15, 17}}},
      {{{"type", "mouse_delta"}}, 15.6, 17.4, std::nullopt},
      // Mutter keeps the pointer on the monitor; the answer tells the target as asked.
      {{{"type", "mouse_move"}, {"x", -50}, {"y", 5000}}, -50, 5000, {{0, 719}}},
      {{{"type", "mouse_move"}, {"x", 300}, {"y", 310}}, 300, 310, {{300, 310}}},
  };
  ASSERT_NO_FATAL_FAILURE(
      expectMoveCases([this](const json& r) { return ask(r); }, *recorder, cases));

  const auto askThis = [this](const json& request) { return ask(request); };
  expectClickCases(askThis, *recorder);
  expectWheelCases(askThis, *recorder, 340, 350);
  expectCleanEnd(*helper);
}

TEST_F(HelperOnMutter, KeyTapsAndTextInStreamMode) {
  startStream();
  for (const KeyTapCase& c : keyTapCases()) {
    SCOPED_TRACE(c.request.dump());
    const std::vector<std::string> expected = seenOnGnome(c.keys);
    EXPECT_EQ(ask(c.request), (json{{"ok", true},
                                    {"applied", true},
                                    {"trusted", true},
                                    {"type", "key_tap"},
                                    {"key", c.request["key"]}}));
    EXPECT_EQ(keys(takeUntil(*recorder,
                             [&](const std::vector<RecordedEvent>& e) {
                               return keys(e).size() >= expected.size();
                             })),
              expected);
  }
  EXPECT_EQ(ask({{"type", "key_tap"}, {"key", "F1"}})["reason"], "unsupported_key");

  // Text in the layout arrives byte for byte; a text with one character outside it is refused
  // whole, and nothing of it is typed.
  for (const TextInputCase& c : textInputCases()) {
    SCOPED_TRACE(c.text);
    const bool typed = inLayout(c.text);
    json expected{{"ok", typed},
                  {"applied", typed},
                  {"trusted", true},
                  {"type", "text_input"},
                  {"textLength", c.length}};
    if (!typed) expected["reason"] = "keyboard_event_create_failed";
    EXPECT_EQ(ask({{"type", "text_input"}, {"text", c.text}}), expected);
    if (typed) {
      const auto events = takeUntil(*recorder, [&](const std::vector<RecordedEvent>& e) {
        return XEventRecorder::typedText(e).size() >= c.received.size();
      });
      EXPECT_EQ(XEventRecorder::typedText(events), c.received);
    }
  }
  // What a refused text would have left is seen before this marker.
  EXPECT_EQ(ask({{"type", "text_input"}, {"text", "ok"}})["ok"], true);
  expectTyped(*recorder, "ok");
  EXPECT_EQ(XState::keysDown(server->xDisplay()), std::vector<uint8_t>{});
  expectCleanEnd(*helper);
}

// Each one-shot process opens a session of its own; the first key of each must arrive whole at
// an X client, though Xwayland loses the first press after a session starts.
TEST_F(HelperOnMutter, OneShotRequests) {
  RunResult r = oneShot({{"type", "mouse_move"}, {"x", 200}, {"y", 300}});
  EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
  EXPECT_EQ(json::parse(r.out)["x"], 200);
  ASSERT_NO_FATAL_FAILURE(expectLastMotionTo(*recorder, {200, 300}));

  for (const char* key : {"a", "b", "c"}) {
    r = oneShot({{"type", "key_tap"}, {"key", key}});
    EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(
        keys(takeUntil(*recorder,
                       [](const std::vector<RecordedEvent>& e) { return keys(e).size() >= 2; })),
        (std::vector<std::string>{std::string("+") + key + " 0", std::string("-") + key}));
  }
  r = oneShot({{"type", "text_input"}, {"text", "Hi!"}});
  EXPECT_EQ(r.exitStatus, 0) << r.out;
  expectTyped(*recorder, "Hi!");
  EXPECT_EQ(XState::keysDown(server->xDisplay()), std::vector<uint8_t>{});
}

// wev, a native Wayland client that prints what it receives: key events as "+sym 'text'" and
// "-sym", and each change of the held modifiers as "mods MASK" (hex, as wev prints it).
class Wev {
 public:
  Wev() {
    RunOptions options = helperOptions();
    options.timeout = std::chrono::seconds(120);
    // Line by line into the pipe, not in blocks.
    process_ =
        std::make_unique<ChildProcess>(std::vector<std::string>{"stdbuf", "-oL", "wev"}, options);
  }

  // Reads what wev printed until `done` holds for the events read so far, or 5 s have passed.
  template <typename Done>
  std::vector<std::string> readUntil(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done(events_) && std::chrono::steady_clock::now() < deadline) {
      const std::optional<std::string> line = process_->readLine(std::chrono::milliseconds(200));
      if (line) take(*line);
    }
    std::vector<std::string> events = std::move(events_);
    events_.clear();
    return events;
  }

  // Whether wev's window has the keyboard focus.
  bool focused() {
    readUntil([this](const std::vector<std::string>&) { return focused_; });
    return focused_;
  }

 private:
  void take(const std::string& line) {
    if (line.find("wl_keyboard] enter") != std::string::npos) focused_ = true;
    if (line.find("wl_keyboard] key:") != std::string::npos) {
      pending_ = line.find("(pressed)") != std::string::npos ? "+" : "-";
      return;
    }
    const size_t sym = line.find("sym: ");
    if (!pending_.empty() && sym != std::string::npos) {
      std::string name = line.substr(sym + 5, line.find(' ', sym + 5) - sym - 5);
      std::string event = pending_ + name;
      if (pending_ == "+") {
        const size_t text = line.find("utf8: ");
        if (text != std::string::npos) event.append(" ").append(line, text + 6);
      }
      events_.push_back(event);
      pending_.clear();
      return;
    }
    const size_t mods = line.find("depressed: ");
    if (mods != std::string::npos) events_.push_back("mods " + line.substr(mods + 11, 8));
  }

  std::unique_ptr<ChildProcess> process_;
  std::vector<std::string> events_;
  std::string pending_;
  bool focused_ = false;
};

// Modifiers reach a native Wayland client as modifier state, which it uses to pick the keysym
// and text itself; one-shot processes, each with a session of its own, included.
TEST_F(HelperOnMutter, NativeWaylandClientSeesModifierState) {
  Wev wev;
  startStream();
  // The seat has a keyboard (and wev its focus) once the helper's session has made one.
  EXPECT_EQ(ask({{"type", "key_tap"}, {"key", "escape"}})["ok"], true);
  ASSERT_TRUE(wev.focused());
  wev.readUntil(
      [](const std::vector<std::string>& e) { return !e.empty() && e.back() == "-Escape"; });
  const struct {
    json request;
    std::vector<std::string> events;
  } cases[] = {
      {{{"type", "key_tap"}, {"key", "a"}, {"modifiers", {"shift"}}},
       {"+Shift_L ''", "mods 00000001", "+A 'A'", "-A", "-Shift_L", "mods 00000000"}},
      {{{"type", "key_tap"}, {"key", "a"}, {"modifiers", {"ctrl"}}},
       {"+Control_L ''", "mods 00000004", "+a '\x01'", "-a", "-Control_L", "mods 00000000"}},
      {{{"type", "text_input"}, {"text", "Hi"}},
       {"+Shift_L ''", "mods 00000001", "+H 'H'", "-H", "-Shift_L", "mods 00000000", "+i 'i'",
        "-i"}},
  };
  for (const bool oneShot : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.request.dump() + (oneShot ? " one-shot" : " stream"));
      if (oneShot) {
        const RunResult r =
            runProcess({binaryPath("HalvorineInputHelper")}, helperOptions(c.request.dump()));
        EXPECT_EQ(json::parse(r.out)["ok"], true) << r.out;
      } else {
        EXPECT_EQ(ask(c.request)["ok"], true);
      }
      const size_t count = c.events.size();
      std::vector<std::string> events =
          wev.readUntil([&](const std::vector<std::string>& e) { return e.size() >= count; });
      EXPECT_EQ(events, c.events);
    }
  }
  helper->closeStdin();
  EXPECT_EQ(helper->wait(), 0);
}

// `make demo` with HALVORINE_DEMO_USE_DISPLAY=1 in a GNOME session types into the focused window
// and captures the monitor.
TEST_F(HelperOnMutter, DemoRunsOnTheGnomeSession) {
  namespace fs = std::filesystem;
  const fs::path build =
      fs::temp_directory_path() / ("halvorine-gnome-demo-" + std::to_string(::getpid()));
  fs::create_directories(build);
  fs::create_directory_symlink(fs::path(binaryPath("HalvorineInputHelper")).parent_path(),
                               build / "bin");
  RunOptions o = helperOptions({}, nullptr);
  o.env["HALVORINE_DEMO_USE_DISPLAY"] = "1";
  o.timeout = std::chrono::seconds(60);
  const RunResult r = runProcess({"bash", HALVORINE_DEMO_SCRIPT, build.string()}, o);
  const bool frameSaved = fs::exists(build / "halvorine-demo-frame.jpg");
  fs::remove_all(build);
  EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("demo: using your Wayland session"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("demo: frame 1280x720 saved"), std::string::npos) << r.out;
  EXPECT_TRUE(frameSaved);
  const std::string typed = "echo hello from Halvorine";
  expectTyped(*recorder, typed + "\n");
}

// Every request is answered while Mutter is gone, each with its failure and nothing on standard
// error, and a new Mutter on the same bus is used by the next request without restarting the
// helper. (Last in this file: it replaces the compositor the other tests share.)
TEST_F(HelperOnMutter, CompositorKilledMidStreamAndReplaced) {
  startStream();
  EXPECT_EQ(ask({{"type", "key_tap"}, {"key", "a"}})["ok"], true);
  recorder.reset();
  server->stop();
  const json notTrusted = notTrustedAnswer("probe");
  EXPECT_EQ(ask({{"type", "probe"}}), notTrusted);
  EXPECT_EQ(ask({{"type", "mouse_move"}, {"x", 5}, {"y", 5}})["reason"],
            "accessibility_permission_required");
  EXPECT_EQ(ask({{"type", "text_input"}, {"text", "x"}})["reason"],
            "accessibility_permission_required");
  const json capture = ask({{"type", "capture_frame"}});
  EXPECT_EQ(capture["ok"], false);

  ASSERT_NO_THROW(server->restart());
  server->exportEnvironment();
  if (underShell) GnomeEnvironment::leaveOverview();
  recorder = std::make_unique<XEventRecorder>(server->xDisplay(), true, true);
  ASSERT_TRUE(recorder->ok());
  std::unique_ptr<ChildProcess> stream = std::move(helper);
  placeRecorder();
  helper = std::move(stream);
  EXPECT_EQ(ask({{"type", "probe"}})["ok"], true);
  EXPECT_EQ(ask({{"type", "mouse_move"}, {"x", 40}, {"y", 30}})["ok"], true);
  ASSERT_NO_FATAL_FAILURE(expectLastMotionTo(*recorder, {40, 30}));
  EXPECT_EQ(ask({{"type", "key_tap"}, {"key", "b"}})["ok"], true);
  expectCleanEnd(*helper);
}

}  // namespace
}  // namespace halvorine::testing

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new halvorine::testing::GnomeEnvironment());
  return RUN_ALL_TESTS();
}
