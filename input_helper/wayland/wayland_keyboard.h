#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "linux_desktop/evdev_keys.h"
#include "wayland/wayland_connection.h"
#include "wayland/wayland_keymap.h"

struct zwp_virtual_keyboard_v1;

namespace halvorine::wayland {

// A virtual keyboard of the helper on the compositor's seat, with the helper's own keymap
// (HelperKeymap). The user's keyboards and their layouts are never touched: the compositor shows
// each client the keymap of the keyboard that typed last.
//
// The compositor sends each client a keyboard's keymap before the first key typed with it, on the
// same connection, so keys follow an upload at once. What no event tells is when the other clients
// have bound a keyboard of their own after this one gave the seat its first: keys sent before that
// are lost to them, so a first keyboard waits a short while for them; and when X clients have read
// a spare key, so a request that typed on spare keys waits a little at its end. Modifier keys are
// followed by the modifier state they give, which is what the compositor hands to clients.
// Not thread-safe; false from a call means no compositor (or no virtual keyboard manager).
class Keyboard {
 public:
  struct Options {
    // Wait, counted from the keyboard's creation, when it gave the seat its first keyboard: the
    // other clients bind theirs when they have read the seat's new capabilities.
    std::chrono::milliseconds firstKeyboardSettle = std::chrono::milliseconds(50);
    // Wait before a keymap gives a key typed since the last wait another keysym. X clients
    // decode a key with the mapping they fetch after the keymap change that preceded it; Xwayland
    // compiles each keymap (tens of milliseconds) before it answers them, so a second keymap that
    // arrives too soon is the one they get.
    std::chrono::milliseconds reuseSettle = std::chrono::milliseconds(250);
    // Wait at the end of a request that typed on spare keys, for the same reason: the next
    // keymap (of this keyboard, of the next helper process's, or of the user's keyboard)
    // gives those keys other keysyms.
    std::chrono::milliseconds spareKeySettle = std::chrono::milliseconds(30);
  };

  explicit Keyboard(Connection& connection);
  Keyboard(Connection& connection, Options options);
  ~Keyboard();
  Keyboard(const Keyboard&) = delete;
  Keyboard& operator=(const Keyboard&) = delete;

  // Presses a physical key (evdev code), after pressing the modifiers (modifier:: bits) that are
  // not down yet.
  bool pressKey(uint32_t key, uint32_t modifiers);
  // Releases the key and then the modifiers that pressKey pressed.
  bool releaseKey(uint32_t key);
  // Types the code points exactly, each as a press and release of a key that gives its keysym
  // with no modifier, or of a US key with Shift where the US layout has it only there (a CR LF
  // pair is one Return).
  bool typeText(std::u32string_view text);
  // Keys and modifiers still down go up, and the compositor has handled everything sent.
  bool finish();
  // Gives the virtual keyboard back to the compositor (a new one is made on next use).
  void release();

  // How many keymaps were uploaded so far, and how long the keyboard has waited in all for
  // clients (for tests and benchmarks).
  uint64_t uploads() const { return uploads_; }
  std::chrono::milliseconds waited() const { return waited_; }

 private:
  zwp_virtual_keyboard_v1* ensure();
  bool upload(zwp_virtual_keyboard_v1* keyboard);
  // Round trips around a wait until `until`; the keys typed before count as read.
  bool settle(std::chrono::steady_clock::time_point until);
  void key(zwp_virtual_keyboard_v1* keyboard, uint32_t code, bool down);
  HelperKeymap& keymap();

  Connection& connection_;
  Options options_;
  // Made on first use: compiling the US keymap is work that requests without keys need not do.
  std::optional<HelperKeymap> keymap_;
  ModifierTracker modifiers_;
  zwp_virtual_keyboard_v1* keyboard_ = nullptr;
  uint64_t generation_ = 0;
  uint64_t uploads_ = 0;
  std::chrono::milliseconds waited_{0};
  std::vector<uint32_t> held_;
  std::vector<uint32_t> requestModifiers_;
  int dropHandler_ = 0;
};

using linux_desktop::codePointsOf;

}  // namespace halvorine::wayland
