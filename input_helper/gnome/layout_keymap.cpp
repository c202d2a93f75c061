#include "gnome/layout_keymap.h"

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cstring>
#include <thread>

namespace halvorine::gnome {

namespace {

using Clock = std::chrono::steady_clock;

void onEnter(void*, wl_keyboard*, uint32_t, wl_surface*, wl_array*) {}
void onLeave(void*, wl_keyboard*, uint32_t, wl_surface*) {}
void onKey(void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t) {}
void onModifiers(void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
void onRepeat(void*, wl_keyboard*, int32_t, int32_t) {}
void onSeatName(void*, wl_seat*, const char*) {}
void onGlobalRemove(void*, wl_registry*, uint32_t) {}

// A round trip that gives up after the time-out instead of waiting for a stopped compositor.
bool roundtrip(wl_display* display, std::chrono::milliseconds timeout) {
  wl_callback* done = wl_display_sync(display);
  bool finished = false;
  static const wl_callback_listener listener = {
      [](void* data, wl_callback*, uint32_t) { *static_cast<bool*>(data) = true; }};
  wl_callback_add_listener(done, &listener, &finished);
  const auto end = Clock::now() + timeout;
  bool ok = true;
  while (!finished && ok) {
    while (wl_display_prepare_read(display) != 0) {
      if (wl_display_dispatch_pending(display) < 0) ok = false;
    }
    if (!ok || finished) {
      wl_display_cancel_read(display);
      break;
    }
    if (wl_display_flush(display) < 0 && errno != EAGAIN) {
      wl_display_cancel_read(display);
      ok = false;
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    pollfd p{wl_display_get_fd(display), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      wl_display_cancel_read(display);
      ok = false;
      break;
    }
    if (wl_display_read_events(display) < 0 || wl_display_dispatch_pending(display) < 0) ok = false;
  }
  wl_callback_destroy(done);
  return ok && finished;
}

}  // namespace

uint32_t keysymForCodePoint(char32_t cp) {
  switch (cp) {
    case U'\n':
    case U'\r':
      return XKB_KEY_Return;
    case U'\t':
      return XKB_KEY_Tab;
    case 0x08:
      return XKB_KEY_BackSpace;
    case 0x1b:
      return XKB_KEY_Escape;
    case 0x7f:
      return XKB_KEY_Delete;
    default:
      return xkb_utf32_to_keysym(static_cast<uint32_t>(cp));
  }
}

LayoutKeymap::~LayoutKeymap() {
  disconnect();
}

void LayoutKeymap::disconnect() {
  if (keyboard_ != nullptr) wl_keyboard_destroy(keyboard_);
  if (seat_ != nullptr) wl_seat_destroy(seat_);
  if (registry_ != nullptr) wl_registry_destroy(registry_);
  if (display_ != nullptr) wl_display_disconnect(display_);
  keyboard_ = nullptr;
  seat_ = nullptr;
  registry_ = nullptr;
  display_ = nullptr;
  layouts_.clear();
}

void LayoutKeymap::onGlobal(void* self, wl_registry* registry, uint32_t name, const char* interface,
                            uint32_t version) {
  auto* keymap = static_cast<LayoutKeymap*>(self);
  if (keymap->seat_ == nullptr && std::strcmp(interface, wl_seat_interface.name) == 0) {
    keymap->seat_ = static_cast<wl_seat*>(
        wl_registry_bind(registry, name, &wl_seat_interface, std::min<uint32_t>(version, 5)));
    static const wl_seat_listener listener = {&LayoutKeymap::onCapabilities, onSeatName};
    wl_seat_add_listener(keymap->seat_, &listener, keymap);
  }
}

void LayoutKeymap::onCapabilities(void* self, wl_seat* seat, uint32_t capabilities) {
  auto* keymap = static_cast<LayoutKeymap*>(self);
  const bool keyboard = (capabilities & WL_SEAT_CAPABILITY_KEYBOARD) != 0;
  if (keyboard && keymap->keyboard_ == nullptr) {
    keymap->keyboard_ = wl_seat_get_keyboard(seat);
    static const wl_keyboard_listener listener = {
        &LayoutKeymap::onKeymap, onEnter, onLeave, onKey, onModifiers, onRepeat};
    wl_keyboard_add_listener(keymap->keyboard_, &listener, keymap);
  } else if (!keyboard && keymap->keyboard_ != nullptr) {
    wl_keyboard_destroy(keymap->keyboard_);
    keymap->keyboard_ = nullptr;
    keymap->layouts_.clear();
  }
}

void LayoutKeymap::onKeymap(void* self, wl_keyboard*, uint32_t format, int32_t fd, uint32_t size) {
  auto* keymap = static_cast<LayoutKeymap*>(self);
  if (format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 && size > 0) {
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map != MAP_FAILED) {
      // The text ends with a NUL byte.
      const auto* text = static_cast<const char*>(map);
      keymap->takeKeymap(std::string(text, strnlen(text, size)));
      ::munmap(map, size);
    }
  }
  ::close(fd);
}

void LayoutKeymap::takeKeymap(const std::string& text) {
  layouts_.clear();
  xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_DEFAULT_INCLUDES);
  if (context == nullptr) return;
  xkb_keymap* keymap = xkb_keymap_new_from_string(context, text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                                  XKB_KEYMAP_COMPILE_NO_FLAGS);
  if (keymap == nullptr) {
    xkb_context_unref(context);
    return;
  }
  std::vector<std::vector<uint32_t>> layouts(xkb_keymap_num_layouts(keymap));
  for (xkb_keycode_t key = xkb_keymap_min_keycode(keymap); key <= xkb_keymap_max_keycode(keymap);
       ++key) {
    const xkb_layout_index_t count = xkb_keymap_num_layouts_for_key(keymap, key);
    if (count == 0) continue;
    for (xkb_layout_index_t layout = 0; layout < layouts.size(); ++layout) {
      // A key with fewer layouts than the keymap repeats them, as xkbcommon wraps the group.
      const xkb_layout_index_t own = layout % count;
      // Mutter reaches the first four levels: plain, Shift, AltGr, Shift with AltGr.
      const xkb_level_index_t levels =
          std::min<xkb_level_index_t>(xkb_keymap_num_levels_for_key(keymap, key, own), 4);
      for (xkb_level_index_t level = 0; level < levels; ++level) {
        const xkb_keysym_t* syms = nullptr;
        // A level of several keysyms is no one character.
        if (xkb_keymap_key_get_syms_by_level(keymap, key, own, level, &syms) == 1) {
          layouts[layout].push_back(syms[0]);
        }
      }
    }
  }
  for (auto& syms : layouts) {
    std::sort(syms.begin(), syms.end());
    syms.erase(std::unique(syms.begin(), syms.end()), syms.end());
  }
  xkb_keymap_unref(keymap);
  xkb_context_unref(context);
  layouts_ = std::move(layouts);
}

bool LayoutKeymap::connect() {
  if (display_ != nullptr && wl_display_get_error(display_) == 0) return true;
  disconnect();
  display_ = wl_display_connect(nullptr);
  if (display_ == nullptr) return false;
  registry_ = wl_display_get_registry(display_);
  static const wl_registry_listener listener = {&LayoutKeymap::onGlobal, onGlobalRemove};
  wl_registry_add_listener(registry_, &listener, this);
  return true;
}

bool LayoutKeymap::refresh(std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  // A connection kept from earlier may be to a compositor that has gone since: then once more on
  // a new one.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const bool fresh = display_ == nullptr;
    if (!connect()) return false;
    bool ok = true;
    // Globals, then the seat's capabilities, then the keymap: each may need one more round trip.
    for (int i = 0; i < 3 && ok; ++i) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      ok = left.count() > 0 && roundtrip(display_, left);
      if (ok && (hasKeyboard() || (seat_ != nullptr && i > 0 && keyboard_ == nullptr))) break;
    }
    if (ok) return true;
    disconnect();
    if (fresh) return false;
  }
  return false;
}

bool LayoutKeymap::waitForKeyboard(std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0 || !refresh(left)) return false;
    if (hasKeyboard()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

bool LayoutKeymap::types(uint32_t keysym) const {
  if (keysym == 0 || layouts_.empty()) return false;
  return std::all_of(layouts_.begin(), layouts_.end(), [&](const std::vector<uint32_t>& syms) {
    return std::binary_search(syms.begin(), syms.end(), keysym);
  });
}

}  // namespace halvorine::gnome
