#include "gnome/layout_keymap.h"

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace halvorine::gnome {

namespace {

struct Reader {
  wl_display* display = nullptr;
  wl_seat* seat = nullptr;
  wl_keyboard* keyboard = nullptr;
  std::string keymap;
  bool received = false;
};

void onKeymap(void* data, wl_keyboard*, uint32_t format, int32_t fd, uint32_t size) {
  auto* reader = static_cast<Reader*>(data);
  if (format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 && size > 0) {
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map != MAP_FAILED) {
      // The text ends with a NUL byte.
      reader->keymap.assign(static_cast<const char*>(map),
                            strnlen(static_cast<const char*>(map), size));
      reader->received = true;
      ::munmap(map, size);
    }
  }
  ::close(fd);
}
void onEnter(void*, wl_keyboard*, uint32_t, wl_surface*, wl_array*) {}
void onLeave(void*, wl_keyboard*, uint32_t, wl_surface*) {}
void onKey(void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t) {}
void onModifiers(void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
void onRepeat(void*, wl_keyboard*, int32_t, int32_t) {}
const wl_keyboard_listener keyboardListener = {onKeymap, onEnter,     onLeave,
                                               onKey,    onModifiers, onRepeat};

void onSeatCapabilities(void* data, wl_seat* seat, uint32_t capabilities) {
  auto* reader = static_cast<Reader*>(data);
  if ((capabilities & WL_SEAT_CAPABILITY_KEYBOARD) != 0 && reader->keyboard == nullptr) {
    reader->keyboard = wl_seat_get_keyboard(seat);
    wl_keyboard_add_listener(reader->keyboard, &keyboardListener, reader);
  }
}
void onSeatName(void*, wl_seat*, const char*) {}
const wl_seat_listener seatListener = {onSeatCapabilities, onSeatName};

void onGlobal(void* data, wl_registry* registry, uint32_t name, const char* interface,
              uint32_t version) {
  auto* reader = static_cast<Reader*>(data);
  if (reader->seat == nullptr && std::strcmp(interface, wl_seat_interface.name) == 0) {
    reader->seat = static_cast<wl_seat*>(
        wl_registry_bind(registry, name, &wl_seat_interface, std::min<uint32_t>(version, 5)));
    wl_seat_add_listener(reader->seat, &seatListener, reader);
  }
}
void onGlobalRemove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener registryListener = {onGlobal, onGlobalRemove};

// A round trip that gives up after the time-out instead of waiting for a stopped compositor.
bool roundtrip(wl_display* display, std::chrono::milliseconds timeout) {
  wl_callback* done = wl_display_sync(display);
  bool finished = false;
  static const wl_callback_listener listener = {
      [](void* data, wl_callback*, uint32_t) { *static_cast<bool*>(data) = true; }};
  wl_callback_add_listener(done, &listener, &finished);
  const auto end = std::chrono::steady_clock::now() + timeout;
  bool ok = true;
  while (!finished && ok) {
    while (wl_display_prepare_read(display) != 0) {
      if (wl_display_dispatch_pending(display) < 0) ok = false;
    }
    if (!ok || finished) {
      wl_display_cancel_read(display);
      break;
    }
    wl_display_flush(display);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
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

bool LayoutKeymap::read() {
  Reader reader;
  reader.display = wl_display_connect(nullptr);
  if (reader.display == nullptr) return false;
  wl_registry* registry = wl_display_get_registry(reader.display);
  wl_registry_add_listener(registry, &registryListener, &reader);
  // Globals, then the seat's capabilities, then the keymap.
  constexpr auto timeout = std::chrono::milliseconds(2000);
  for (int i = 0; i < 3 && !reader.received; ++i) {
    if (!roundtrip(reader.display, timeout)) break;
  }
  if (reader.keyboard != nullptr) wl_keyboard_destroy(reader.keyboard);
  if (reader.seat != nullptr) wl_seat_destroy(reader.seat);
  wl_registry_destroy(registry);
  wl_display_disconnect(reader.display);
  if (!reader.received) return false;

  xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_DEFAULT_INCLUDES);
  if (context == nullptr) return false;
  xkb_keymap* keymap = xkb_keymap_new_from_string(
      context, reader.keymap.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
  if (keymap == nullptr) {
    xkb_context_unref(context);
    return false;
  }
  std::vector<std::vector<uint32_t>> layouts(xkb_keymap_num_layouts(keymap));
  for (xkb_keycode_t key = xkb_keymap_min_keycode(keymap); key <= xkb_keymap_max_keycode(keymap);
       ++key) {
    const xkb_layout_index_t count = xkb_keymap_num_layouts_for_key(keymap, key);
    for (xkb_layout_index_t layout = 0; layout < layouts.size(); ++layout) {
      // A key with fewer layouts repeats its first one (wrapping), as xkbcommon resolves it.
      const xkb_layout_index_t own = count == 0 ? 0 : layout % count;
      if (count == 0) continue;
      // Mutter reaches the first four levels: plain, Shift, AltGr, Shift with AltGr.
      const xkb_level_index_t levels =
          std::min<xkb_level_index_t>(xkb_keymap_num_levels_for_key(keymap, key, own), 4);
      for (xkb_level_index_t level = 0; level < levels; ++level) {
        const xkb_keysym_t* syms = nullptr;
        const int n = xkb_keymap_key_get_syms_by_level(keymap, key, own, level, &syms);
        // A level of several keysyms is not one character.
        if (n == 1) layouts[layout].push_back(syms[0]);
      }
    }
  }
  for (auto& syms : layouts) {
    std::sort(syms.begin(), syms.end());
    syms.erase(std::unique(syms.begin(), syms.end()), syms.end());
  }
  xkb_keymap_unref(keymap);
  xkb_context_unref(context);
  text_ = std::move(reader.keymap);
  layouts_ = std::move(layouts);
  return true;
}

bool LayoutKeymap::types(uint32_t keysym) const {
  if (keysym == 0 || layouts_.empty()) return false;
  return std::all_of(layouts_.begin(), layouts_.end(), [&](const std::vector<uint32_t>& syms) {
    return std::binary_search(syms.begin(), syms.end(), keysym);
  });
}

}  // namespace halvorine::gnome
