#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "process.h"

namespace halvorine::testing {

class SwayServer;

// One wl_keyboard event as wev, a native Wayland client, printed it.
struct WevEvent {
  std::string kind;  // "keymap", "enter", "leave", "modifiers", "key", "repeat_info"
  // key: the evdev code, pressed or released, the keysym's name and the text xkbcommon gives it
  // in the client's state (empty for releases).
  uint32_t key = 0;
  bool pressed = false;
  std::string sym;
  std::string utf8;
  // modifiers: the masks and group the compositor sent.
  uint32_t depressed = 0, latched = 0, locked = 0, group = 0;
};

// A key press as the client decodes it: its text, and the modifiers the compositor had sent
// before it (what native applications match shortcuts against).
struct WevPress {
  std::string sym;
  std::string utf8;
  uint32_t modifiers = 0;  // depressed | latched | locked
  bool operator==(const WevPress&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const WevPress& p) {
  os << p.sym << " '";
  for (const char c : p.utf8) {
    if (static_cast<unsigned char>(c) < 0x20) {
      os << "^" << static_cast<char>(c + 0x40);
    } else {
      os << c;
    }
  }
  return os << "' modifiers 0x" << std::hex << p.modifiers << std::dec;
}

// wev with its window mapped and focused on a sway of the tests. Unlike X clients under Xwayland,
// which work out the modifier state from the keys themselves, it decodes every key with the state
// the compositor sends, as native applications do.
class WevClient {
 public:
  explicit WevClient(SwayServer& server);
  ~WevClient();
  WevClient(const WevClient&) = delete;
  WevClient& operator=(const WevClient&) = delete;

  // Whether the window was mapped and took the focus.
  bool ok() const { return focused_; }

  // Reads events until `done` holds for all taken so far, or 5 s have passed.
  std::vector<WevEvent> takeUntil(const std::function<bool(const std::vector<WevEvent>&)>& done);
  // Reads whatever arrives within the wait.
  std::vector<WevEvent> takeFor(std::chrono::milliseconds wait);

  // Every key press in order, with the modifier state the compositor had sent before it.
  static std::vector<WevPress> presses(const std::vector<WevEvent>& events);
  // The text of the presses that give one, without modifier keys.
  static std::string typedText(const std::vector<WevEvent>& events);

 private:
  bool readEvent(std::chrono::steady_clock::time_point deadline, std::vector<WevEvent>& into);

  std::unique_ptr<ChildProcess> process_;
  std::string pending_;  // a header line read ahead of its event's detail lines
  bool focused_ = false;
};

}  // namespace halvorine::testing
