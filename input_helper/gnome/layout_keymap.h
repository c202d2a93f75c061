#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace halvorine::gnome {

// The keysym Mutter is asked to type for one Unicode code point: Return, Tab, BackSpace, Escape
// and Delete for their control characters, otherwise xkbcommon's keysym of the code point
// (0 for a code point that has none).
uint32_t keysymForCodePoint(char32_t cp);

// The keyboard layout that Mutter gives every Wayland client on wl_keyboard, read for the check
// that each character of a text can be typed: Mutter types a keysym only from a key of the active
// layout (Shift and AltGr levels included) and silently drops any other.
class LayoutKeymap {
 public:
  // Reads the keymap from the compositor WAYLAND_DISPLAY names; false when none could be read.
  bool read();
  // Whether the layout types the keysym. With several layouts in the keymap (the active one is
  // told only to a focused client), a keysym counts only when every layout has it.
  bool types(uint32_t keysym) const;
  // The keymap as read, in the XKB text format (empty before a successful read).
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  // The keysyms of each layout, on their first four levels.
  std::vector<std::vector<uint32_t>> layouts_;
};

}  // namespace halvorine::gnome
