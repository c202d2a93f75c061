// Drives the real helper on a private X server and reads what text fields of real toolkits (Qt 5
// and GTK 3, through toolkit_line_edit.py) hold afterwards. Toolkits keep keyboard state of their
// own, which a client written for the tests would not show.
#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <signal.h>

#include <nlohmann/json.hpp>

#include <utf8proc.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "process.h"
#include "x_event_recorder.h"
#include "xvfb_server.h"

namespace halvorine::testing {
namespace {

using nlohmann::json;

// The H and J keys of the evdev keymap that Xvfb loads, and a key it leaves without keysyms.
constexpr uint8_t keycodeH = 43;
constexpr uint8_t keycodeJ = 44;
constexpr uint8_t keycodeFree = 93;

RunOptions clientOptions(const std::string& display) {
  RunOptions options = onDisplay(display);
  options.env["QT_QPA_PLATFORM"] = "xcb";
  options.env["NO_AT_BRIDGE"] = "1";  // no accessibility bus to wait for
  options.env["XDG_RUNTIME_DIR"] = std::nullopt;
  return options;
}

// A text field of one toolkit, focused, that tells what it holds: a Qt or GTK field of
// toolkit_line_edit.py, or xterm, whose shell copies what it types (the terminal in raw mode) to
// a file. Without a window manager xterm has the focus as the pointer is over it: it covers the
// screen.
class ToolkitField {
 public:
  ToolkitField(const std::string& display, const std::string& toolkit) {
    if (toolkit == "xterm") {
      char name[] = "/tmp/halvorine-xterm-XXXXXX";
      const int fd = ::mkstemp(name);
      if (fd >= 0) ::close(fd);
      file_ = name;
      const std::string shell = "stty raw -echo && : > " + file_ + ".ready && exec cat >> " + file_;
      process_ = std::make_unique<ChildProcess>(
          std::vector<std::string>{"xterm", "-u8", "-geometry", "400x200+0+0", "-e", "sh", "-c",
                                   shell},
          clientOptions(display));
      for (int i = 0; i < 300 && !ready_; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ready_ = ::access((file_ + ".ready").c_str(), F_OK) == 0;
      }
      return;
    }
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/python3", HALVORINE_TOOLKIT_FIELD, toolkit},
        clientOptions(display));
    ready_ = process_->readLine(std::chrono::seconds(30)) == std::optional<std::string>("ready");
  }
  ~ToolkitField() {
    if (!file_.empty()) {
      ::unlink(file_.c_str());
      ::unlink((file_ + ".ready").c_str());
    }
  }
  ToolkitField(const ToolkitField&) = delete;
  ToolkitField& operator=(const ToolkitField&) = delete;

  bool ready() const { return ready_; }

  std::string text() {
    if (!file_.empty()) {
      std::ifstream in(file_, std::ios::binary);
      const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      return all.size() >= offset_ ? all.substr(offset_) : std::string();
    }
    if (!process_->write("text\n")) return "<gone>";
    const std::optional<std::string> line = process_->readLine(std::chrono::seconds(10));
    return line ? json::parse(*line).get<std::string>() : "<no answer>";
  }
  // What the field holds once it holds `expected`, or after 10 s of waiting for it: a toolkit
  // reads its events in its own time.
  std::string waitForText(const std::string& expected) {
    std::string now = text();
    for (int i = 0; i < 100 && now != expected; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      now = text();
    }
    return now;
  }
  void clear() {
    if (!file_.empty()) {
      std::ifstream in(file_, std::ios::binary | std::ios::ate);
      offset_ = static_cast<size_t>(std::max<std::streamoff>(in.tellg(), 0));
      return;
    }
    process_->write("clear\n");
    EXPECT_EQ(process_->readLine(std::chrono::seconds(10)), std::optional<std::string>("cleared"));
  }

 private:
  std::unique_ptr<ChildProcess> process_;
  std::string file_;
  size_t offset_ = 0;
  bool ready_ = false;
};

// A plain X client of its own: presses keys through XTEST by keycode, as a physical keyboard
// sends them, and counts the MappingNotify events that every client receives.
class XClient {
 public:
  explicit XClient(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {}
  ~XClient() { xcb_disconnect(c_); }

  void pressKeys(const std::vector<uint8_t>& keycodes) {
    for (const uint8_t k : keycodes) {
      xcb_test_fake_input(c_, XCB_KEY_PRESS, k, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
      xcb_test_fake_input(c_, XCB_KEY_RELEASE, k, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    }
    roundTrip();
  }
  // The MappingNotify events received since the last call. The server sends some of its own
  // when keys come from another device than before (XTEST after the keyboard of Xvfb): a key
  // without keysyms pressed first takes those out of the count.
  void startCounting() {
    pressKeys({keycodeFree});
    mappingNotifies();
  }
  int mappingNotifies() {
    roundTrip();
    int count = 0;
    while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) {
      if ((e->response_type & 0x7f) == XCB_MAPPING_NOTIFY) ++count;
      std::free(e);
    }
    return count;
  }

 private:
  void roundTrip() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }
  xcb_connection_t* c_;
};

struct Desk {
  explicit Desk(const std::string& layouts) {
    const RunResult r = runProcess({"setxkbmap", "-layout", layouts}, onDisplay(server.display()));
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    mapping = XState::keyboardMapping(server.display());
  }
  // Types the text with the helper; the answer must be ok and the keymap as it was.
  void type(const std::string& text) {
    EXPECT_TRUE(helper.write(json{{"type", "text_input"}, {"text", text}}.dump() + "\n"));
    const std::optional<std::string> line = helper.readLine(std::chrono::seconds(30));
    ASSERT_TRUE(line) << text;
    EXPECT_EQ(json::parse(*line)["ok"], true) << *line;
    EXPECT_EQ(XState::keyboardMapping(server.display()), mapping) << text;
    EXPECT_EQ(XState::keysDown(server.display()), std::vector<uint8_t>{}) << text;
  }

  XvfbServer server;
  XClient client{server.display()};
  ChildProcess helper{{binaryPath("HalvorineInputHelper"), "--stream"},
                      onDisplay(server.display())};
  std::vector<uint32_t> mapping;
};

const char* const toolkits[] = {"qt", "gtk", "xterm"};

// With the Russian group locked, text arrives exactly, and the user's own keys afterwards still
// type Russian: a text inside the layout changes no keymap, and one outside it (an emoji) leaves
// every client with the keyboard state it had.
TEST(ToolkitText, TheLockedGroupStays) {
  for (const char* toolkit : toolkits) {
    SCOPED_TRACE(toolkit);
    Desk desk("us,ru");
    const std::string& display = desk.server.display();
    const XState::KeyboardLocks locks{1, 0};
    ASSERT_TRUE(XState::lockKeyboard(display, locks));
    ToolkitField field(display, toolkit);
    ASSERT_TRUE(field.ready());
    const struct {
      std::string text;
      bool insideLayout;
    } cases[] = {
        {"\u041f\u0440\u0438\u0432\u0435\u0442", true},  // Привет
        {"-./0", true},
        {"\U0001F600", false},
        {"\U0001F600\u041f\u0440\u0438\u0432\u0435\u0442 ok", false},
    };
    desk.client.startCounting();
    for (const auto& c : cases) {
      SCOPED_TRACE(c.text);
      field.clear();
      desk.type(c.text);
      const int notifies = desk.client.mappingNotifies();
      if (c.insideLayout) {
        EXPECT_EQ(notifies, 0);
      }
      EXPECT_EQ(field.waitForText(c.text), c.text);
      desk.client.pressKeys({keycodeH, keycodeJ});
      EXPECT_EQ(field.waitForText(c.text + "\u0440\u043e"), c.text + "\u0440\u043e");  // ро
      EXPECT_EQ(XState::keyboardLocks(display), locks);
    }
  }
}

// With Caps Lock on, text arrives exactly, also a capital after a character that needs a key
// bound for it, and Caps Lock is still on for the user's own keys.
TEST(ToolkitText, CapsLockStays) {
  for (const char* toolkit : toolkits) {
    SCOPED_TRACE(toolkit);
    Desk desk("us,ru");
    const std::string& display = desk.server.display();
    const XState::KeyboardLocks locks{0, XCB_MOD_MASK_LOCK};
    ASSERT_TRUE(XState::lockKeyboard(display, locks));
    ToolkitField field(display, toolkit);
    ASSERT_TRUE(field.ready());
    for (const std::string text :
         {"\u20acZ", "\u0100Z", "e\u0301Z", "\u00fcZ", "Hello, World!", "\u0444\u0424 ab"}) {
      SCOPED_TRACE(text);
      field.clear();
      desk.type(text);
      EXPECT_EQ(field.waitForText(text), text);
      desk.client.pressKeys({keycodeH});
      EXPECT_EQ(field.waitForText(text + "H"), text + "H");
      EXPECT_EQ(XState::keyboardLocks(display), locks);
    }
  }
}

// Every change of the keymap makes every X client read it again: a text inside the layout makes
// none, and one that needs keys bound makes one to bind them all and one to give them back.
TEST(KeymapChanges, OneToBindATextAndOneToRestore) {
  Desk desk("us");
  XEventRecorder recorder(desk.server.display());
  ASSERT_TRUE(recorder.ok());
  const std::string greek =
      "\u03b1\u03b2\u03b3\u03b4\u03b5\u03b6\u03b7\u03b8\u03b9\u03ba\u03bb\u03bc\u03bd\u03be\u03bf"
      "\u03c0\u03c1\u03c3\u03c4\u03c5\u03c6";  // αβγδεζηθικλμνξοπρστυφ
  const struct {
    std::string text;
    int most;
  } cases[] = {
      {"Hello, World! ~{}|", 0},
      {greek, 2},
      {"\u00e9\u20ac\U0001F600 x \u00e9", 2},
  };
  desk.client.startCounting();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    desk.type(c.text);
    EXPECT_LE(desk.client.mappingNotifies(), c.most);
    EXPECT_EQ(XEventRecorder::typedText(recorder.take()), c.text);
  }
}

std::vector<int32_t> codePoints(const std::string& utf8) {
  std::vector<int32_t> result;
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(utf8.data());
  for (size_t at = 0; at < utf8.size();) {
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t used =
        utf8proc_iterate(bytes + at, static_cast<utf8proc_ssize_t>(utf8.size() - at), &cp);
    result.push_back(used > 0 ? cp : -1);
    at += used > 0 ? static_cast<size_t>(used) : 1;
  }
  return result;
}

// Helpers that type at the same time into one window, each its own script, one process per text
// as a host that starts one per request does: however their keys interleave, each one's
// characters arrive complete and in its order, and the keymap is as it was.
TEST(ConcurrentHelpers, NoneChangesAnothersCharacters) {
  Desk desk("us");
  XEventRecorder recorder(desk.server.display());
  ASSERT_TRUE(recorder.ok());
  const std::string scripts[] = {
      "\u03b1\u03b2\u03b3\u03b4\u03b5\u03b6\u03b7\u03b8\u03b9\u03ba\u03bb\u03bc\u03bd\u03be"
      "\u03bf\u03c0\u03c1\u03c3\u03c4\u03c5\u03c6",  // Greek
      "\u0436\u0437\u0438\u0439\u043a\u043b\u043c\u043d\u043e\u043f\u0440\u0441\u0442\u0443"
      "\u0444\u0445\u0446\u0447\u0448\u0449\u044a",  // Cyrillic
      "\u05d0\u05d1\u05d2\u05d3\u05d4\u05d5\u05d6\u05d7\u05d8\u05d9\u05db\u05dc\u05de\u05e0"
      "\u05e1\u05e2\u05e4\u05e6\u05e7\u05e8\u05e9",  // Hebrew
      "\u10d0\u10d1\u10d2\u10d3\u10d4\u10d5\u10d6\u10d7\u10d8\u10d9\u10da\u10db\u10dc\u10dd"
      "\u10de\u10df\u10e0\u10e1\u10e2\u10e3\u10e4",  // Georgian
  };
  const std::string& display = desk.server.display();
  for (const auto& [helpers, rounds] : {std::pair{2, 8}, std::pair{4, 4}}) {
    for (int round = 0; round < rounds; ++round) {
      SCOPED_TRACE(std::to_string(helpers) + " helpers, round " + std::to_string(round));
      std::vector<RunResult> results(static_cast<size_t>(helpers));
      std::vector<std::thread> threads;
      for (int i = 0; i < helpers; ++i) {
        threads.emplace_back([&, i] {
          const std::string request = json{{"type", "text_input"}, {"text", scripts[i]}}.dump();
          results[static_cast<size_t>(i)] =
              runProcess({binaryPath("HalvorineInputHelper")}, onDisplay(display, request));
        });
      }
      for (std::thread& t : threads) t.join();
      const std::vector<int32_t> typed = codePoints(XEventRecorder::typedText(recorder.take()));
      for (int i = 0; i < helpers; ++i) {
        EXPECT_EQ(results[static_cast<size_t>(i)].exitStatus, 0);
        EXPECT_EQ(json::parse(results[static_cast<size_t>(i)].out)["ok"], true);
        const std::vector<int32_t> own = codePoints(scripts[i]);
        const std::unordered_set<int32_t> script(own.begin(), own.end());
        std::vector<int32_t> arrived;
        for (const int32_t cp : typed) {
          if (script.count(cp) != 0) arrived.push_back(cp);
        }
        EXPECT_EQ(arrived, own) << "helper " << i;
      }
      // Nothing but the helpers' characters arrived.
      EXPECT_EQ(typed.size(), static_cast<size_t>(21 * helpers));
      EXPECT_EQ(XState::keyboardMapping(display), desk.mapping);
    }
  }
}

// A signal that ends the helper in the middle of a text: SIGTERM, SIGINT and SIGHUP end it by that
// signal, without an answer or a word on stderr, once it has let go of every key and given every
// bound keycode back. SIGKILL cannot be caught: the next helper's keyboard request gives back what
// the killed one left bound.
TEST(SignalsDuringText, TheKeymapIsGivenBack) {
  Desk desk("us");
  const std::string& display = desk.server.display();
  const std::string greek =
      "\u03b1\u03b2\u03b3\u03b4\u03b5\u03b6\u03b7\u03b8\u03b9\u03ba\u03bb\u03bc\u03bd\u03be\u03bf"
      "\u03c0\u03c1\u03c3\u03c4\u03c5\u03c6";
  const std::string request = json{{"type", "text_input"}, {"text", greek + greek + greek}}.dump();
  for (const int sig : {SIGTERM, SIGINT, SIGHUP, SIGKILL}) {
    SCOPED_TRACE(sig);
    ChildProcess helper({binaryPath("HalvorineInputHelper"), "--stream"}, onDisplay(display));
    ASSERT_TRUE(helper.write(request + "\n"));
    // Wait until the text's keys are bound, then interrupt it.
    bool bound = false;
    for (int i = 0; i < 1000 && !bound; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      bound = XState::keyboardMapping(display) != desk.mapping;
    }
    ASSERT_TRUE(bound);
    ASSERT_EQ(::kill(helper.pid(), sig), 0);
    EXPECT_EQ(helper.readLine(std::chrono::seconds(10)), std::nullopt);
    EXPECT_EQ(helper.wait(), -1);
    EXPECT_EQ(helper.termSignal(), sig);
    EXPECT_EQ(helper.err(), "");
    EXPECT_EQ(XState::keysDown(display), std::vector<uint8_t>{});
    if (sig == SIGKILL) {
      EXPECT_NE(XState::keyboardMapping(display), desk.mapping);
      const RunResult next = runProcess({binaryPath("HalvorineInputHelper")},
                                        onDisplay(display, R"({"type":"key_tap","key":"a"})"));
      EXPECT_EQ(next.exitStatus, 0);
    }
    EXPECT_EQ(XState::keyboardMapping(display), desk.mapping);
  }
}

}  // namespace
}  // namespace halvorine::testing
