#include "linux_desktop/layout_keys.h"

#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <bit>
#include <string>

namespace halvorine::linux_desktop {

namespace {

// evdev codes are XKB key codes less 8.
constexpr uint32_t xkbOffset = 8;
// X clients (through Xwayland) get no key above this XKB code: keys beyond it do not count.
constexpr uint32_t lastXKeycode = 255;

using StatePtr = std::unique_ptr<xkb_state, decltype(&xkb_state_unref)>;

}  // namespace

std::optional<LayoutKeys> LayoutKeys::fromKeymapText(std::string_view text) {
  // The compositor's keymap is complete: nothing is read from the environment or include paths.
  std::shared_ptr<xkb_context> context(
      xkb_context_new(static_cast<xkb_context_flags>(XKB_CONTEXT_NO_DEFAULT_INCLUDES |
                                                     XKB_CONTEXT_NO_ENVIRONMENT_NAMES)),
      xkb_context_unref);
  if (!context) return std::nullopt;
  xkb_context_set_log_level(context.get(), XKB_LOG_LEVEL_CRITICAL);
  const std::string copy(text);
  std::shared_ptr<xkb_keymap> keymap(
      xkb_keymap_new_from_string(context.get(), copy.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                 XKB_KEYMAP_COMPILE_NO_FLAGS),
      xkb_keymap_unref);
  if (!keymap) return std::nullopt;
  LayoutKeys keys;
  keys.context_ = std::move(context);
  keys.keymap_ = std::move(keymap);
  keys.build();
  return keys;
}

LayoutKeys::LayoutKeys(LayoutKeys&&) noexcept = default;
LayoutKeys& LayoutKeys::operator=(LayoutKeys&&) noexcept = default;
LayoutKeys::~LayoutKeys() = default;

void LayoutKeys::setState(uint32_t layout, uint32_t lockedModifiers) {
  if (layout == layout_ && lockedModifiers == locked_) return;
  layout_ = layout;
  locked_ = lockedModifiers;
  build();
}

std::optional<KeyStroke> LayoutKeys::strokeFor(char32_t codePoint) const {
  if (codePoint == U'\n') codePoint = U'\r';
  const auto it = strokes_.find(codePoint);
  if (it == strokes_.end()) return std::nullopt;
  return it->second;
}

void LayoutKeys::build() {
  strokes_.clear();
  xkb_keymap* keymap = keymap_.get();
  const xkb_keycode_t first = xkb_keymap_min_keycode(keymap);
  const xkb_keycode_t last = xkb_keymap_max_keycode(keymap);

  // For each modifier, a key that sets it, and only it, when pressed alone; a key that also
  // switches the layout or locks something does not count. The usual modifier keys of a keyboard
  // come first, so that a level is reached as a user would reach it (AltGr as the right Alt key).
  std::vector<std::optional<uint32_t>> modifierKey(xkb_keymap_num_mods(keymap));
  std::vector<xkb_keycode_t> candidates;
  for (const uint32_t key : {42u, 54u, 29u, 97u, 56u, 100u, 125u, 126u}) {
    candidates.push_back(key + xkbOffset);
  }
  for (xkb_keycode_t code = first; code <= last && code <= lastXKeycode; ++code) {
    candidates.push_back(code);
  }
  for (const xkb_keycode_t code : candidates) {
    if (code < first || code > last || code < xkbOffset) continue;
    StatePtr state(xkb_state_new(keymap), xkb_state_unref);
    if (!state) return;
    xkb_state_update_mask(state.get(), 0, 0, locked_, 0, 0, layout_);
    xkb_state_update_key(state.get(), code, XKB_KEY_DOWN);
    const uint32_t depressed = xkb_state_serialize_mods(state.get(), XKB_STATE_MODS_DEPRESSED);
    const uint32_t locked = xkb_state_serialize_mods(state.get(), XKB_STATE_MODS_LOCKED);
    const uint32_t group = xkb_state_serialize_layout(state.get(), XKB_STATE_LAYOUT_EFFECTIVE);
    if (std::popcount(depressed) != 1 || locked != locked_ || group != layout_) continue;
    const auto index = static_cast<size_t>(std::countr_zero(depressed));
    if (index < modifierKey.size() && !modifierKey[index]) modifierKey[index] = code - xkbOffset;
  }

  // Every key on every level of the layout, with the fewest modifiers first, checked by what a
  // keyboard in that state really gives.
  StatePtr state(xkb_state_new(keymap), xkb_state_unref);
  if (!state) return;
  for (xkb_keycode_t code = std::max<xkb_keycode_t>(first, xkbOffset);
       code <= last && code <= lastXKeycode; ++code) {
    const xkb_layout_index_t layouts = xkb_keymap_num_layouts_for_key(keymap, code);
    if (layouts == 0) continue;
    const xkb_layout_index_t layout = layout_ % layouts;
    const xkb_level_index_t levels = xkb_keymap_num_levels_for_key(keymap, code, layout);
    for (xkb_level_index_t level = 0; level < levels; ++level) {
      xkb_mod_mask_t masks[16];
      const size_t count =
          xkb_keymap_key_get_mods_for_level(keymap, code, layout, level, masks, std::size(masks));
      for (size_t m = 0; m < count; ++m) {
        const xkb_mod_mask_t mask = masks[m];
        KeyStroke stroke;
        bool reachable = true;
        for (uint32_t bit = 0; bit < 32 && reachable; ++bit) {
          if ((mask & (1u << bit)) == 0) continue;
          // A modifier that is locked already needs no key.
          if ((locked_ & (1u << bit)) != 0) continue;
          if (bit >= modifierKey.size() || !modifierKey[bit]) {
            reachable = false;
          } else {
            stroke.modifierKeys.push_back(*modifierKey[bit]);
          }
        }
        if (!reachable) continue;
        xkb_state_update_mask(state.get(), mask & ~locked_, 0, locked_, 0, 0, layout_);
        const uint32_t cp = xkb_state_key_get_utf32(state.get(), code);
        if (cp == 0) continue;
        stroke.key = code - xkbOffset;
        auto [it, added] = strokes_.emplace(cp, stroke);
        if (!added && it->second.modifierKeys.size() > stroke.modifierKeys.size()) {
          it->second = stroke;
        }
      }
    }
  }
}

}  // namespace halvorine::linux_desktop
