#include "wayland/wayland_keyboard.h"

#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <array>
#include <thread>

#include "wayland/protocols/virtual-keyboard-unstable-v1-client.h"
#include "wayland/wayland_pointer.h"

namespace halvorine::wayland {

namespace {

struct ModifierKey {
  uint32_t bit;
  uint32_t key;
};
// In the order they are pressed.
constexpr std::array<ModifierKey, 4> modifierKeys{{
    {modifier::shift, evdev::leftShift},
    {modifier::control, evdev::leftCtrl},
    {modifier::alt, evdev::leftAlt},
    {modifier::super, evdev::leftMeta},
}};

}  // namespace

Keyboard::Keyboard(Connection& connection) : Keyboard(connection, Options{}) {}

Keyboard::Keyboard(Connection& connection, Options options)
    : connection_(connection), options_(options) {
  dropHandler_ = connection_.onDrop([this] { release(); });
}

Keyboard::~Keyboard() {
  // Nothing may stay down when the helper goes.
  if (keyboard_ != nullptr && !held_.empty()) finish();
  release();
  connection_.removeDropHandler(dropHandler_);
}

void Keyboard::release() {
  if (keyboard_ != nullptr) zwp_virtual_keyboard_v1_destroy(keyboard_);
  keyboard_ = nullptr;
  held_.clear();
  requestModifiers_.clear();
}

HelperKeymap& Keyboard::keymap() {
  if (!keymap_) keymap_.emplace();
  return *keymap_;
}

bool Keyboard::settle(std::chrono::steady_clock::time_point until) {
  if (!connection_.roundtrip()) return false;
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  if (left.count() > 0) {
    std::this_thread::sleep_for(left);
    waited_ += left;
    if (!connection_.roundtrip()) return false;
  }
  keymap().markSettled();
  return true;
}

bool Keyboard::upload(zwp_virtual_keyboard_v1* keyboard) {
  const std::string text = keymap().text();
  if (text.empty()) return false;
  // The compositor maps the file; it must hold the text with its terminating NUL.
  const int fd = memfd_create("halvorine-keymap", MFD_CLOEXEC);
  if (fd < 0) return false;
  const size_t size = text.size() + 1;
  bool written = ftruncate(fd, static_cast<off_t>(size)) == 0;
  for (size_t done = 0; written && done < text.size();) {
    const ssize_t n = pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n <= 0) written = false;
    if (n > 0) done += static_cast<size_t>(n);
  }
  if (written) {
    zwp_virtual_keyboard_v1_keymap(keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd,
                                   static_cast<uint32_t>(size));
    ++uploads_;
  }
  // libwayland has duplicated the descriptor for sending.
  close(fd);
  return written && connection_.flush();
}

zwp_virtual_keyboard_v1* Keyboard::ensure() {
  if (connection_.get() == nullptr) return nullptr;
  if (keyboard_ != nullptr && generation_ == connection_.generation()) return keyboard_;
  release();
  zwp_virtual_keyboard_manager_v1* manager = connection_.virtualKeyboardManager();
  if (manager == nullptr || connection_.seat() == nullptr) return nullptr;
  const bool seatHadKeyboard = connection_.seatHasKeyboard();
  const uint64_t losses = connection_.seatKeyboardLosses();
  const auto created = std::chrono::steady_clock::now();
  keyboard_ = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(manager, connection_.seat());
  generation_ = connection_.generation();
  modifiers_.reset();
  // The seat announces a first keyboard at once: clients bind theirs while the keymap is made.
  // A keymap goes up before any key, which the compositor refuses without one.
  if (!connection_.flush() || !upload(keyboard_) || !connection_.roundtrip()) {
    release();
    return nullptr;
  }
  // The keyboard seen at connection may have gone since (a helper process that has just ended):
  // clients then gave theirs up and bind them anew for this one.
  const bool first = !seatHadKeyboard || connection_.seatKeyboardLosses() != losses;
  if (first && !settle(created + options_.firstKeyboardSettle)) {
    release();
    return nullptr;
  }
  return keyboard_;
}

void Keyboard::key(zwp_virtual_keyboard_v1* keyboard, uint32_t code, bool down) {
  zwp_virtual_keyboard_v1_key(
      keyboard, eventTime(), code,
      down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
  if (down) {
    held_.push_back(code);
  } else {
    auto it = std::find(held_.rbegin(), held_.rend(), code);
    if (it != held_.rend()) held_.erase(std::next(it).base());
  }
  // After the key, as a physical keyboard's state follows its keys.
  if (modifiers_.update(code, down)) {
    const ModifierState& m = modifiers_.state();
    zwp_virtual_keyboard_v1_modifiers(keyboard, m.depressed, m.latched, m.locked, m.group);
  }
}

bool Keyboard::pressKey(uint32_t code, uint32_t modifiers) {
  zwp_virtual_keyboard_v1* k = ensure();
  if (k == nullptr) return false;
  for (const ModifierKey& m : modifierKeys) {
    if ((modifiers & m.bit) == 0 || std::find(held_.begin(), held_.end(), m.key) != held_.end()) {
      continue;
    }
    key(k, m.key, true);
    requestModifiers_.push_back(m.key);
  }
  key(k, code, true);
  return connection_.flush();
}

bool Keyboard::releaseKey(uint32_t code) {
  zwp_virtual_keyboard_v1* k = ensure();
  if (k == nullptr) return false;
  key(k, code, false);
  for (auto it = requestModifiers_.rbegin(); it != requestModifiers_.rend(); ++it) {
    key(k, *it, false);
  }
  requestModifiers_.clear();
  return connection_.flush();
}

bool Keyboard::typeText(std::u32string_view text) {
  zwp_virtual_keyboard_v1* k = ensure();
  if (k == nullptr) return false;
  std::vector<uint32_t> keysyms;
  keysyms.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == U'\r' && i + 1 < text.size() && text[i + 1] == U'\n') continue;
    keysyms.push_back(keysymForCodePoint(text[i]));
  }
  // Held modifiers would change what the keys type.
  if (!requestModifiers_.empty()) {
    for (auto it = requestModifiers_.rbegin(); it != requestModifiers_.rend(); ++it) {
      key(k, *it, false);
    }
    requestModifiers_.clear();
  }
  size_t next = 0;
  while (next < keysyms.size()) {
    const std::vector<uint32_t> rest(keysyms.begin() + static_cast<long>(next), keysyms.end());
    const HelperKeymap::Placement placement = keymap().place(rest);
    if (placement.changed) {
      // Keys typed with a key that now changes its keysym must be read first.
      if (placement.evictedUsed &&
          !settle(std::chrono::steady_clock::now() + options_.reuseSettle)) {
        return false;
      }
      if (!upload(k)) return false;
    }
    for (size_t i = next; i < next + placement.placed; ++i) {
      if (const std::optional<uint32_t> code = keymap().keyFor(keysyms[i])) {
        keymap().markUsed(keysyms[i]);
        key(k, *code, true);
        key(k, *code, false);
      } else if (const std::optional<uint32_t> shifted =
                     HelperKeymap::layoutShiftedKeyFor(keysyms[i])) {
        // As a US keyboard types it; the modifier state goes with the Shift key.
        key(k, evdev::leftShift, true);
        key(k, *shifted, true);
        key(k, *shifted, false);
        key(k, evdev::leftShift, false);
      }
    }
    next += std::max<size_t>(placement.placed, 1);
    if (!connection_.flush()) return false;
  }
  return connection_.flush();
}

bool Keyboard::finish() {
  if (keyboard_ == nullptr || generation_ != connection_.generation()) {
    held_.clear();
    requestModifiers_.clear();
    return connection_.get() != nullptr && connection_.roundtrip();
  }
  while (!held_.empty()) key(keyboard_, held_.back(), false);
  requestModifiers_.clear();
  if (keymap_ && keymap_->typedSinceSettle()) {
    return settle(std::chrono::steady_clock::now() + options_.spareKeySettle);
  }
  return connection_.roundtrip();
}

}  // namespace halvorine::wayland
