#include "linux_desktop/evdev_keys.h"

#include <utility>

namespace halvorine::linux_desktop {

namespace {

// The helper's key table codes and the physical keys they name (linux/input-event-codes.h).
constexpr std::pair<uint16_t, uint32_t> virtualKeys[] = {
    {0, 30},     // a
    {1, 31},     // s
    {2, 32},     // d
    {3, 33},     // f
    {4, 35},     // h
    {5, 34},     // g
    {6, 44},     // z
    {7, 45},     // x
    {8, 46},     // c
    {9, 47},     // v
    {11, 48},    // b
    {12, 16},    // q
    {13, 17},    // w
    {14, 18},    // e
    {15, 19},    // r
    {16, 21},    // y
    {17, 20},    // t
    {18, 2},     // 1
    {19, 3},     // 2
    {20, 4},     // 3
    {21, 5},     // 4
    {22, 7},     // 6
    {23, 6},     // 5
    {24, 13},    // =
    {25, 10},    // 9
    {26, 8},     // 7
    {27, 12},    // -
    {28, 9},     // 8
    {29, 11},    // 0
    {30, 27},    // ]
    {31, 24},    // o
    {32, 22},    // u
    {33, 26},    // [
    {34, 23},    // i
    {35, 25},    // p
    {36, 28},    // Return
    {37, 38},    // l
    {38, 36},    // j
    {39, 40},    // '
    {40, 37},    // k
    {41, 39},    // ;
    {42, 43},    // backslash
    {43, 51},    // ,
    {44, 53},    // /
    {45, 49},    // n
    {46, 50},    // m
    {47, 52},    // .
    {48, 15},    // Tab
    {49, 57},    // space
    {50, 41},    // `
    {51, 14},    // BackSpace
    {53, 1},     // Escape
    {115, 102},  // Home
    {116, 104},  // Page Up
    {117, 111},  // Delete
    {119, 107},  // End
    {121, 109},  // Page Down
    {123, 105},  // Left
    {124, 106},  // Right
    {125, 108},  // Down
    {126, 103},  // Up
};

}  // namespace

std::optional<uint32_t> evdevKeyForVirtualKey(uint16_t code) {
  for (const auto& [virtualCode, key] : virtualKeys) {
    if (virtualCode == code) return key;
  }
  return std::nullopt;
}

std::u32string codePointsOf(std::string_view s) {
  std::u32string out;
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    size_t length = 0;
    char32_t cp = 0;
    if (b < 0x80) {
      length = 1;
      cp = b;
    } else if ((b & 0xE0) == 0xC0) {
      length = 2;
      cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      length = 3;
      cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      length = 4;
      cp = b & 0x07;
    }
    bool valid = length > 0 && i + length <= s.size();
    for (size_t k = 1; valid && k < length; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) valid = false;
      cp = (cp << 6) | (c & 0x3F);
    }
    static constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (valid && (cp < smallest[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) {
      valid = false;
    }
    if (!valid) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += length;
  }
  return out;
}

uint32_t displayIdForName(std::string_view name) {
  uint32_t hash = 2166136261u;
  for (const char c : name) {
    hash ^= static_cast<uint8_t>(c);
    hash *= 16777619u;
  }
  return hash;
}

}  // namespace halvorine::linux_desktop
