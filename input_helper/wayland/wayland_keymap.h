#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "linux_desktop/evdev_keys.h"

struct xkb_state;

namespace halvorine::wayland {

namespace evdev = linux_desktop::evdev;

// Modifier bits of a key press; each is pressed as the left key of its kind.
namespace modifier {
inline constexpr uint32_t shift = 1;
inline constexpr uint32_t control = 2;
inline constexpr uint32_t alt = 4;
inline constexpr uint32_t super = 8;
}  // namespace modifier

// The keysym that types one Unicode code point: Latin-1 keysyms where they exist, the Unicode
// keysym range otherwise; line feed and carriage return are Return, tab is Tab, backspace,
// escape and delete are their keys.
uint32_t keysymForCodePoint(char32_t cp);

// The helper's own keymap for its virtual keyboard: a US layout on the usual physical keys, so
// that a key of the helper's key table is pressed by its evdev code, and spare keys that each give
// one keysym on every level, for the characters a text needs. A keysym keeps its spare key as long
// as it is placed, so that a client still reading an earlier key decodes it the same way.
class HelperKeymap {
 public:
  HelperKeymap();

  // The physical key of the US layout that gives the keysym without modifiers (e.g. Return, 'a',
  // Left), nullopt for keysyms the layout reaches only with Shift or not at all.
  static std::optional<uint32_t> layoutKeyFor(uint32_t keysym);
  // The physical key of the US layout that gives the keysym with Shift only (e.g. 'A', '~'), so
  // that it is typed as a US keyboard types it, without a spare key.
  static std::optional<uint32_t> layoutShiftedKeyFor(uint32_t keysym);
  // The key that types the keysym with no modifier held, in the keymap as it is now.
  std::optional<uint32_t> keyFor(uint32_t keysym) const;

  struct Placement {
    size_t placed = 0;         // how many of the keysyms (from the front) the keymap now types
    bool changed = false;      // whether the keymap text changed
    bool evictedUsed = false;  // whether a keysym typed since markSettled() lost its key
  };
  // Makes the keymap type the keysyms, keeping keysyms placed earlier where there is room and
  // giving up those used longest ago. When not all fit, the longest front part that fits is placed.
  Placement place(const std::vector<uint32_t>& keysyms);
  // Notes that the keysym was typed (for the choice of keys to give up).
  void markUsed(uint32_t keysym);
  // Every key typed so far has been read by the clients.
  void markSettled();
  // Whether a spare key was typed since markSettled().
  bool typedSinceSettle() const;

  // The complete keymap in the XKB text format, without includes, ready to upload: the standard
  // US keymap with the placed keysyms on spare keys. Empty when xkbcommon has no US layout.
  std::string text() const;

  static size_t spareKeyCount();

 private:
  struct Slot {
    uint32_t key = 0;  // evdev code
    std::string name;  // its name in the keymap
    uint32_t keysym = 0;
    uint64_t lastUse = 0;
    bool usedSinceSettle = false;
  };
  std::vector<Slot> slots_;
  uint64_t clock_ = 0;
};

// The modifier state of a keyboard as wl_keyboard.modifiers carries it: masks of the keymap's
// modifiers (the eight real ones come first, as X numbers them) and the effective group.
struct ModifierState {
  uint32_t depressed = 0;
  uint32_t latched = 0;
  uint32_t locked = 0;
  uint32_t group = 0;
  bool operator==(const ModifierState&) const = default;
};

// Works out, with xkbcommon, the modifier state that the keys pressed and released on the helper's
// keymap give. A virtual keyboard's keys change no modifier state on the compositor's side: wlroots
// takes the state only from the keyboard's own `modifiers` requests, and native clients decode keys
// with the state the compositor sends them. The spare keys carry one keysym and no action, so only
// the layout's keys can change the state.
class ModifierTracker {
 public:
  ModifierTracker() = default;
  ~ModifierTracker();
  ModifierTracker(const ModifierTracker&) = delete;
  ModifierTracker& operator=(const ModifierTracker&) = delete;

  // Notes a key (evdev code) going down or up; true when the state changed with it.
  bool update(uint32_t key, bool down);
  const ModifierState& state() const { return state_; }
  // Nothing held, nothing latched or locked: a new keyboard's state. Until the first reset the
  // tracker follows nothing (it compiles no keymap before it is needed).
  void reset();

 private:
  xkb_state* xkb_ = nullptr;
  ModifierState state_;
};

}  // namespace halvorine::wayland
