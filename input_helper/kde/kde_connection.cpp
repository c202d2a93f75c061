#include "kde/kde_connection.h"

#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cstring>

#include "kde/protocols/fake-input-client.h"
#include "kde/protocols/kde-output-order-v1-client.h"
#include "kde/protocols/kde-primary-output-v1-client.h"
#include "kde/protocols/xdg-output-unstable-v1-client.h"
#include "linux_desktop/evdev_keys.h"

namespace halvorine::kde {

const Output* mainOutput(const std::vector<Output>& outputs) {
  for (const Output& o : outputs) {
    if (o.primary) return &o;
  }
  for (const Output& o : outputs) {
    if (o.bounds.x == 0 && o.bounds.y == 0) return &o;
  }
  return outputs.empty() ? nullptr : &outputs.front();
}

Rect layoutBounds(const std::vector<Output>& outputs) {
  if (outputs.empty()) return Rect{};
  double left = outputs.front().bounds.x, top = outputs.front().bounds.y;
  double right = left + outputs.front().bounds.width;
  double bottom = top + outputs.front().bounds.height;
  for (const Output& o : outputs) {
    left = std::min(left, o.bounds.x);
    top = std::min(top, o.bounds.y);
    right = std::max(right, o.bounds.x + o.bounds.width);
    bottom = std::max(bottom, o.bounds.y + o.bounds.height);
  }
  return Rect{left, top, right - left, bottom - top};
}

namespace {

struct OutputState {
  uint32_t globalName = 0;
  wl_output* output = nullptr;
  zxdg_output_v1* xdgOutput = nullptr;
  std::string name;  // from xdg-output, else from wl_output version 4
  std::string outputName;
  int32_t x = 0, y = 0, width = 0, height = 0;  // logical, from xdg-output
  bool haveLogical = false;
  int32_t geometryX = 0, geometryY = 0, modeWidth = 0, modeHeight = 0;
  int32_t transform = 0;
};

}  // namespace

struct Connection::State {
  wl_registry* registry = nullptr;
  wl_seat* seat = nullptr;
  uint32_t seatCapabilities = 0;
  wl_keyboard* keyboard = nullptr;
  KeyboardState keyboardState;
  org_kde_kwin_fake_input* fakeInput = nullptr;
  bool authenticated = false;
  zxdg_output_manager_v1* xdgOutputManager = nullptr;
  kde_primary_output_v1* primaryOutput = nullptr;
  std::string primaryName;
  kde_output_order_v1* outputOrder = nullptr;
  // The outputs in KWin's order of priority, the first being the primary: the list being
  // announced and the last complete one.
  std::vector<std::string> orderComing;
  std::vector<std::string> order;
  bool kwinGlobals = false;
  std::vector<std::unique_ptr<OutputState>> outputs;

  void addXdgOutput(OutputState& o);
  ~State();
};

namespace {

const wl_output_listener outputListener = {
    .geometry =
        [](void* data, wl_output*, int32_t x, int32_t y, int32_t, int32_t, int32_t, const char*,
           const char*, int32_t transform) {
          auto* o = static_cast<OutputState*>(data);
          o->geometryX = x;
          o->geometryY = y;
          o->transform = transform;
        },
    .mode =
        [](void* data, wl_output*, uint32_t flags, int32_t width, int32_t height, int32_t) {
          auto* o = static_cast<OutputState*>(data);
          if ((flags & WL_OUTPUT_MODE_CURRENT) != 0) {
            o->modeWidth = width;
            o->modeHeight = height;
          }
        },
    .done = [](void*, wl_output*) {},
    .scale = [](void*, wl_output*, int32_t) {},
    .name = [](void* data, wl_output*,
               const char* name) { static_cast<OutputState*>(data)->outputName = name; },
    .description = [](void*, wl_output*, const char*) {},
};

const zxdg_output_v1_listener xdgOutputListener = {
    .logical_position =
        [](void* data, zxdg_output_v1*, int32_t x, int32_t y) {
          auto* o = static_cast<OutputState*>(data);
          o->x = x;
          o->y = y;
        },
    .logical_size =
        [](void* data, zxdg_output_v1*, int32_t width, int32_t height) {
          auto* o = static_cast<OutputState*>(data);
          o->width = width;
          o->height = height;
          o->haveLogical = true;
        },
    .done = [](void*, zxdg_output_v1*) {},
    .name = [](void* data, zxdg_output_v1*,
               const char* name) { static_cast<OutputState*>(data)->name = name; },
    .description = [](void*, zxdg_output_v1*, const char*) {},
};

const kde_primary_output_v1_listener primaryListener = {
    .primary_output =
        [](void* data, kde_primary_output_v1*, const char* name) {
          static_cast<Connection::State*>(data)->primaryName = name;
        },
};

const kde_output_order_v1_listener orderListener = {
    .output =
        [](void* data, kde_output_order_v1*, const char* name) {
          static_cast<Connection::State*>(data)->orderComing.push_back(name);
        },
    .done =
        [](void* data, kde_output_order_v1*) {
          auto* s = static_cast<Connection::State*>(data);
          s->order = std::move(s->orderComing);
          s->orderComing.clear();
        },
};

const wl_keyboard_listener keyboardListener = {
    .keymap =
        [](void* data, wl_keyboard*, uint32_t format, int32_t fd, uint32_t size) {
          auto* s = static_cast<Connection::State*>(data);
          if (format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 && size > 0) {
            void* text = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
            if (text != MAP_FAILED) {
              // The text ends with a NUL byte.
              const auto* chars = static_cast<const char*>(text);
              s->keyboardState.keymap.assign(chars, strnlen(chars, size));
              ++s->keyboardState.keymapSerial;
              ::munmap(text, size);
            }
          }
          ::close(fd);
        },
    .enter = [](void*, wl_keyboard*, uint32_t, wl_surface*, wl_array*) {},
    .leave = [](void*, wl_keyboard*, uint32_t, wl_surface*) {},
    .key = [](void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t) {},
    .modifiers =
        [](void* data, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t locked,
           uint32_t group) {
          auto* s = static_cast<Connection::State*>(data);
          s->keyboardState.layout = group;
          s->keyboardState.lockedModifiers = locked;
        },
    .repeat_info = [](void*, wl_keyboard*, int32_t, int32_t) {},
};

const wl_seat_listener seatListener = {
    .capabilities =
        [](void* data, wl_seat*, uint32_t capabilities) {
          static_cast<Connection::State*>(data)->seatCapabilities = capabilities;
        },
    .name = [](void*, wl_seat*, const char*) {},
};

void destroyOutput(OutputState& o) {
  if (o.xdgOutput != nullptr) zxdg_output_v1_destroy(o.xdgOutput);
  if (o.output != nullptr) {
    if (wl_output_get_version(o.output) >= WL_OUTPUT_RELEASE_SINCE_VERSION) {
      wl_output_release(o.output);
    } else {
      wl_output_destroy(o.output);
    }
  }
  o.xdgOutput = nullptr;
  o.output = nullptr;
}

void onGlobal(void* data, wl_registry* registry, uint32_t name, const char* interface,
              uint32_t version) {
  auto* s = static_cast<Connection::State*>(data);
  const std::string_view iface(interface);
  const auto bind = [&](const wl_interface* type, uint32_t highest) {
    return wl_registry_bind(registry, name, type, std::min(version, highest));
  };
  // Globals that only KWin announces, to every client.
  if (iface == "org_kde_kwin_server_decoration_manager" || iface == "kde_output_device_v2") {
    s->kwinGlobals = true;
  }
  if (iface == wl_seat_interface.name && s->seat == nullptr) {
    s->seat = static_cast<wl_seat*>(bind(&wl_seat_interface, 5));
    wl_seat_add_listener(s->seat, &seatListener, s);
  } else if (iface == org_kde_kwin_fake_input_interface.name && s->fakeInput == nullptr &&
             version >= 4) {
    // Version 4 brings keyboard_key; absolute motion came with 3.
    s->fakeInput =
        static_cast<org_kde_kwin_fake_input*>(bind(&org_kde_kwin_fake_input_interface, 4));
  } else if (iface == kde_primary_output_v1_interface.name && s->primaryOutput == nullptr) {
    s->primaryOutput =
        static_cast<kde_primary_output_v1*>(bind(&kde_primary_output_v1_interface, 2));
    kde_primary_output_v1_add_listener(s->primaryOutput, &primaryListener, s);
  } else if (iface == kde_output_order_v1_interface.name && s->outputOrder == nullptr) {
    s->outputOrder = static_cast<kde_output_order_v1*>(bind(&kde_output_order_v1_interface, 1));
    kde_output_order_v1_add_listener(s->outputOrder, &orderListener, s);
  } else if (iface == zxdg_output_manager_v1_interface.name && s->xdgOutputManager == nullptr) {
    s->xdgOutputManager =
        static_cast<zxdg_output_manager_v1*>(bind(&zxdg_output_manager_v1_interface, 3));
    for (auto& o : s->outputs) s->addXdgOutput(*o);
  } else if (iface == wl_output_interface.name) {
    auto o = std::make_unique<OutputState>();
    o->globalName = name;
    o->output = static_cast<wl_output*>(bind(&wl_output_interface, 4));
    wl_output_add_listener(o->output, &outputListener, o.get());
    s->addXdgOutput(*o);
    s->outputs.push_back(std::move(o));
  }
}

void onGlobalRemove(void* data, wl_registry*, uint32_t name) {
  auto* s = static_cast<Connection::State*>(data);
  auto it = std::find_if(s->outputs.begin(), s->outputs.end(),
                         [&](const auto& o) { return o->globalName == name; });
  if (it != s->outputs.end()) {
    destroyOutput(**it);
    s->outputs.erase(it);
  }
}

const wl_registry_listener registryListener = {.global = onGlobal, .global_remove = onGlobalRemove};

}  // namespace

void Connection::State::addXdgOutput(OutputState& o) {
  if (xdgOutputManager == nullptr || o.xdgOutput != nullptr) return;
  o.xdgOutput = zxdg_output_manager_v1_get_xdg_output(xdgOutputManager, o.output);
  zxdg_output_v1_add_listener(o.xdgOutput, &xdgOutputListener, &o);
}

Connection::State::~State() {
  for (auto& o : outputs) destroyOutput(*o);
  if (primaryOutput != nullptr) {
    if (kde_primary_output_v1_get_version(primaryOutput) >= 2) {
      kde_primary_output_v1_destroy(primaryOutput);
    } else {
      wl_proxy_destroy(reinterpret_cast<wl_proxy*>(primaryOutput));
    }
  }
  if (outputOrder != nullptr) kde_output_order_v1_destroy(outputOrder);
  if (xdgOutputManager != nullptr) zxdg_output_manager_v1_destroy(xdgOutputManager);
  if (fakeInput != nullptr) org_kde_kwin_fake_input_destroy(fakeInput);
  if (keyboard != nullptr) {
    if (wl_keyboard_get_version(keyboard) >= WL_KEYBOARD_RELEASE_SINCE_VERSION) {
      wl_keyboard_release(keyboard);
    } else {
      wl_keyboard_destroy(keyboard);
    }
  }
  if (seat != nullptr) wl_seat_destroy(seat);
  if (registry != nullptr) wl_registry_destroy(registry);
}

Connection::Connection() : Connection(Options{}) {}

Connection::Connection(Options options) : WaylandClient(std::move(options)) {}

Connection::~Connection() {
  // Here, while detach() is still this class's.
  drop();
}

void Connection::attach(wl_display* display) {
  state_ = std::make_unique<State>();
  state_->registry = wl_display_get_registry(display);
  wl_registry_add_listener(state_->registry, &registryListener, state_.get());
}

void Connection::detach() {
  state_.reset();
}

bool Connection::isKWin() {
  return get() != nullptr && state_->kwinGlobals;
}

bool Connection::fakeInputOffered() {
  return get() != nullptr && state_->fakeInput != nullptr;
}

org_kde_kwin_fake_input* Connection::fakeInput() {
  if (!fakeInputOffered()) return nullptr;
  State& s = *state_;
  if (!s.authenticated) {
    org_kde_kwin_fake_input_authenticate(s.fakeInput, "Halvorine", "Input requested by the host");
    // KWin adds a fake device to its seat for this client, and the seat announces the pointer and
    // keyboard it then has. Events go out once the seat shows both: on a seat without other
    // devices, clients bind their pointer and keyboard only when the seat announces them.
    if (!roundtrip()) return nullptr;
    const uint32_t both = WL_SEAT_CAPABILITY_POINTER | WL_SEAT_CAPABILITY_KEYBOARD;
    if (state_->seat != nullptr && (state_->seatCapabilities & both) != both) {
      if (!dispatchUntil([&] { return (state_->seatCapabilities & both) == both; })) {
        return nullptr;
      }
      if (!roundtrip()) return nullptr;
    }
    state_->authenticated = true;
  }
  return state_->fakeInput;
}

const KeyboardState* Connection::keyboard() {
  if (get() == nullptr) return nullptr;
  State& s = *state_;
  if (s.keyboard == nullptr) {
    if (s.seat == nullptr) return nullptr;
    s.keyboard = wl_seat_get_keyboard(s.seat);
    wl_keyboard_add_listener(s.keyboard, &keyboardListener, &s);
  }
  if (s.keyboardState.keymapSerial == 0) {
    if (!dispatchUntil([&] { return state_ && state_->keyboardState.keymapSerial != 0; })) {
      return nullptr;
    }
  }
  return state_ ? &state_->keyboardState : nullptr;
}

std::vector<Output> Connection::outputs() const {
  std::vector<Output> list;
  if (!state_) return list;
  for (const auto& o : state_->outputs) {
    Output out;
    out.name = !o->name.empty() ? o->name : o->outputName;
    if (o->haveLogical) {
      out.bounds = Rect{static_cast<double>(o->x), static_cast<double>(o->y),
                        static_cast<double>(o->width), static_cast<double>(o->height)};
    } else {
      out.bounds = Rect{static_cast<double>(o->geometryX), static_cast<double>(o->geometryY),
                        static_cast<double>(o->modeWidth), static_cast<double>(o->modeHeight)};
    }
    const bool turned = (o->transform & 1) != 0;
    out.pixelWidth = turned ? o->modeHeight : o->modeWidth;
    out.pixelHeight = turned ? o->modeWidth : o->modeHeight;
    if (out.name.empty() || out.bounds.isEmpty()) continue;
    out.displayId = linux_desktop::displayIdForName(out.name);
    // KWin 5.27 tells the primary output as the first of its order; older ones name it.
    const std::string& primary =
        !state_->order.empty() ? state_->order.front() : state_->primaryName;
    out.primary = !primary.empty() && out.name == primary;
    list.push_back(std::move(out));
  }
  return list;
}

std::vector<Output> Connection::refreshOutputs() {
  if (get() == nullptr || !roundtrip() || !roundtrip()) return {};
  return outputs();
}

}  // namespace halvorine::kde
