#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

struct xkb_context;
struct xkb_keymap;

namespace halvorine::linux_desktop {

// How one character is typed on a keyboard with a given keymap: the modifier keys to hold (in the
// order to press them) and the key, all as evdev codes.
struct KeyStroke {
  std::vector<uint32_t> modifierKeys;
  uint32_t key = 0;
  bool operator==(const KeyStroke&) const = default;
};

// The keys and levels of one XKB keymap (a compositor's, as wl_keyboard hands it over) that type
// each character in one of its layouts. A character counts only when a key gives it directly on
// some level, with modifiers that keys of the same keymap set; dead keys and compose sequences do
// not count, nor do keys that X clients cannot receive (XKB codes above 255). Line feed is typed
// as Return, like carriage return.
class LayoutKeys {
 public:
  // nullopt when the keymap text does not compile.
  static std::optional<LayoutKeys> fromKeymapText(std::string_view text);

  LayoutKeys(LayoutKeys&&) noexcept;
  LayoutKeys& operator=(LayoutKeys&&) noexcept;
  ~LayoutKeys();

  // The layout (XKB group) that typing uses and the modifiers locked on the keyboard (Caps Lock,
  // Num Lock), which change what a level gives; layout 0 and nothing locked at first.
  void setState(uint32_t layout, uint32_t lockedModifiers);

  // The stroke that types the code point in the active layout, nullopt when none does.
  std::optional<KeyStroke> strokeFor(char32_t codePoint) const;

 private:
  LayoutKeys() = default;
  void build();

  std::shared_ptr<xkb_context> context_;
  std::shared_ptr<xkb_keymap> keymap_;
  uint32_t layout_ = 0;
  uint32_t locked_ = 0;
  std::map<char32_t, KeyStroke> strokes_;
};

}  // namespace halvorine::linux_desktop
