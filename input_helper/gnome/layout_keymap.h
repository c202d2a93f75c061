#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

struct wl_display;
struct wl_registry;
struct wl_seat;
struct wl_keyboard;

namespace halvorine::gnome {

// The keysym Mutter is asked to type for one Unicode code point: Return, Tab, BackSpace, Escape
// and Delete for their control characters, otherwise xkbcommon's keysym of the code point
// (0 for a code point that has none).
uint32_t keysymForCodePoint(char32_t cp);

// The compositor's seat as a Wayland client sees it, over a connection kept for the process (made
// anew when the compositor went away): whether the seat has a keyboard, and the keymap Mutter
// gives every client on wl_keyboard, read for the check that each character of a text can be
// typed (Mutter types a keysym only from a key of the active layout, Shift and AltGr levels
// included, and silently drops any other).
class LayoutKeymap {
 public:
  LayoutKeymap() = default;
  ~LayoutKeymap();
  LayoutKeymap(const LayoutKeymap&) = delete;
  LayoutKeymap& operator=(const LayoutKeymap&) = delete;

  // Takes in what the compositor has sent (one round trip); false without a compositor.
  bool refresh(std::chrono::milliseconds timeout);
  // Waits until the seat has a keyboard and its keymap has come; false past the time-out.
  bool waitForKeyboard(std::chrono::milliseconds timeout);
  bool hasKeyboard() const { return keyboard_ != nullptr && !layouts_.empty(); }
  // Whether the layout types the keysym. With several layouts in the keymap (the active one is
  // told only to a focused client), a keysym counts only when every layout has it.
  bool types(uint32_t keysym) const;

 private:
  bool connect();
  void disconnect();
  void takeKeymap(const std::string& text);
  static void onCapabilities(void* self, wl_seat* seat, uint32_t capabilities);
  static void onKeymap(void* self, wl_keyboard* keyboard, uint32_t format, int32_t fd,
                       uint32_t size);
  static void onGlobal(void* self, wl_registry* registry, uint32_t name, const char* interface,
                       uint32_t version);

  wl_display* display_ = nullptr;
  wl_registry* registry_ = nullptr;
  wl_seat* seat_ = nullptr;
  wl_keyboard* keyboard_ = nullptr;
  // The keysyms of each layout, on their first four levels, sorted.
  std::vector<std::vector<uint32_t>> layouts_;
};

}  // namespace halvorine::gnome
