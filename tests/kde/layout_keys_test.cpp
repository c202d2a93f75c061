// The keys and levels that type each character in a compositor's keymap, for layouts whose
// characters sit on other keys and levels than on a US keyboard.
#include "linux_desktop/layout_keys.h"

#include <gtest/gtest.h>
#include <xkbcommon/xkbcommon.h>

#include <memory>
#include <optional>
#include <string>

namespace halvorine::linux_desktop {
namespace {

// The keymap text a compositor would hand over for these layouts.
std::string keymapText(const char* layouts) {
  std::unique_ptr<xkb_context, decltype(&xkb_context_unref)> context(
      xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES), xkb_context_unref);
  const xkb_rule_names names{"evdev", "pc105", layouts, "", ""};
  std::unique_ptr<xkb_keymap, decltype(&xkb_keymap_unref)> keymap(
      xkb_keymap_new_from_names(context.get(), &names, XKB_KEYMAP_COMPILE_NO_FLAGS),
      xkb_keymap_unref);
  if (!keymap) return {};
  std::unique_ptr<char, decltype(&free)> text(
      xkb_keymap_get_as_string(keymap.get(), XKB_KEYMAP_FORMAT_TEXT_V1), free);
  return text.get();
}

// evdev codes (linux/input-event-codes.h).
constexpr uint32_t leftShift = 42, rightAlt = 100, keyQ = 16, keyE = 18, keyY = 21, keyA = 30,
                   key1 = 2, keyMinus = 12, enter = 28, tab = 15;
// XKB modifier masks of the standard keymaps.
constexpr uint32_t lockMask = 2;

TEST(LayoutKeys, EachCharacterOnItsKeyAndLevelInTheActiveLayout) {
  std::optional<LayoutKeys> keys = LayoutKeys::fromKeymapText(keymapText("us,de"));
  ASSERT_TRUE(keys);
  LayoutKeys layout = std::move(*keys);
  using Stroke = std::optional<KeyStroke>;
  const struct {
    uint32_t group;
    uint32_t locked;
    char32_t character;
    Stroke stroke;
  } cases[] = {
      {0, 0, U'a', KeyStroke{{}, keyA}},
      {0, 0, U'A', KeyStroke{{leftShift}, keyA}},
      {0, 0, U'!', KeyStroke{{leftShift}, key1}},
      {0, 0, U'\n', KeyStroke{{}, enter}},
      {0, 0, U'\r', KeyStroke{{}, enter}},
      {0, 0, U'\t', KeyStroke{{}, tab}},
      {0, 0, U'\u00e9', std::nullopt},
      {0, 0, U'\u20ac', std::nullopt},
      {0, 0, U'\U0001F600', std::nullopt},
      // German: z and y trade places, sharp s is on the minus key, @ and the euro sign need
      // AltGr (level 3), which is the right Alt key.
      {1, 0, U'z', KeyStroke{{}, keyY}},
      {1, 0, U'\u00df', KeyStroke{{}, keyMinus}},
      {1, 0, U'@', KeyStroke{{rightAlt}, keyQ}},
      {1, 0, U'\u20ac', KeyStroke{{rightAlt}, keyE}},
      {1, 0, U'\u00e9', std::nullopt},
      // With Caps Lock on, Shift gives the small letter and no key the capital.
      {0, lockMask, U'a', KeyStroke{{leftShift}, keyA}},
      {0, lockMask, U'A', KeyStroke{{}, keyA}},
      {0, lockMask, U'1', KeyStroke{{}, key1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "group " << c.group << " locked " << c.locked << " U+"
                                    << std::hex << static_cast<uint32_t>(c.character));
    layout.setState(c.group, c.locked);
    EXPECT_EQ(layout.strokeFor(c.character), c.stroke);
  }
}

TEST(LayoutKeys, TextThatIsNoKeymapIsRefused) {
  EXPECT_FALSE(LayoutKeys::fromKeymapText(""));
  EXPECT_FALSE(LayoutKeys::fromKeymapText("xkb_keymap { nonsense"));
}

}  // namespace
}  // namespace halvorine::linux_desktop
