#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvorine::linux_desktop {

// Linux input codes (linux/input-event-codes.h) of the keys and buttons the helper presses itself.
namespace evdev {
inline constexpr uint32_t leftCtrl = 29;
inline constexpr uint32_t leftShift = 42;
inline constexpr uint32_t leftAlt = 56;
inline constexpr uint32_t leftMeta = 125;
inline constexpr uint32_t buttonLeft = 0x110;
inline constexpr uint32_t buttonRight = 0x111;
}  // namespace evdev

// The physical key (evdev code) that a code of the helper's key table names on a US keyboard;
// nullopt for a code the table does not have.
std::optional<uint32_t> evdevKeyForVirtualKey(uint16_t code);

// The code points of UTF-8 text; invalid sequences become U+FFFD.
std::u32string codePointsOf(std::string_view utf8);

// The display identifier of an output: the 32-bit FNV-1a hash of its name in UTF-8, so that a
// host can compute it from the name the compositor shows.
uint32_t displayIdForName(std::string_view name);

}  // namespace halvorine::linux_desktop
