/*
 * Keeps this client's view of the compositor's globals: attach() creates a State and hooks the
 * registry listener, which binds the seat, shm, the virtual pointer and keyboard managers,
 * screencopy, the xdg-output manager and every wl_output, while per-object listeners fill in the
 * state as events arrive. detach() drops it all, and every accessor returns null or zero while
 * there is no State. refreshOutputs() dispatches two round trips and then turns the per-output
 * state into Output records. The free helpers pick, compare and bound those lists.
 */
#include "wayland/wayland_connection.h"

#include <wayland-client.h>

#include <algorithm>

#include "wayland/protocols/virtual-keyboard-unstable-v1-client.h"
#include "wayland/protocols/wlr-screencopy-unstable-v1-client.h"
#include "wayland/protocols/wlr-virtual-pointer-unstable-v1-client.h"
#include "wayland/protocols/xdg-output-unstable-v1-client.h"

namespace halvorine::wayland {

// The first output whose logical place is the origin wins; otherwise the first listed, and null
// only for an empty list.
const Output* mainOutput(const std::vector<Output>& outputs) {
  for (const Output& o : outputs) {
    if (o.bounds.x == 0 && o.bounds.y == 0) return &o;
  }
  return outputs.empty() ? nullptr : &outputs.front();
}

// Order matters and lengths must match, so the same outputs listed in a swapped order count as a
// change; names are compared only through displayId.
bool sameLayout(const std::vector<Output>& a, const std::vector<Output>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const Output& x, const Output& y) {
    return x.displayId == y.displayId && x.bounds == y.bounds && x.pixelWidth == y.pixelWidth &&
           x.pixelHeight == y.pixelHeight && x.transform == y.transform;
  });
}

// The smallest rectangle covering every output, e.g. (0,0,1920x1080) and (1920,0,1280x1024) give
// (0,0,3200x1080); an empty list gives a default Rect.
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

// One per bound wl_output global, owned by State::outputs; the listeners below write into it
// through the user-data pointer.
struct OutputState {
  uint32_t globalName = 0;
  wl_output* output = nullptr;
  zxdg_output_v1* xdgOutput = nullptr;
  std::string name;  // from xdg-output, else from wl_output version 4
  std::string outputName;
  int32_t x = 0, y = 0, width = 0, height = 0;  // logical, from xdg-output
  bool haveLogical = false;
  // Geometry and current mode from wl_output; used as the bounds only when xdg-output never sent a
  // logical size.
  int32_t geometryX = 0, geometryY = 0, modeWidth = 0, modeHeight = 0;
  int32_t transform = 0;
};

}  // namespace

// The listeners get raw pointers to this State, so it lives behind a unique_ptr from attach()
// until detach().
struct Connection::State {
  wl_registry* registry = nullptr;
  wl_seat* seat = nullptr;
  uint32_t seatCapabilities = 0;
  // Counts the times the keyboard capability went from present to absent.
  uint64_t keyboardLosses = 0;
  wl_shm* shm = nullptr;
  zwlr_virtual_pointer_manager_v1* pointerManager = nullptr;
  zwp_virtual_keyboard_manager_v1* keyboardManager = nullptr;
  zwlr_screencopy_manager_v1* screencopy = nullptr;
  uint32_t screencopyVersion = 0;
  zxdg_output_manager_v1* xdgOutputManager = nullptr;
  // Held by unique_ptr so each OutputState keeps its address when the vector grows, because its
  // listeners hold a pointer to it.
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
          // Only the current mode is kept; other modes the output advertises are ignored.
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
          // Only the size marks the logical place as known; a position on its own leaves the
          // wl_output fallback in use.
          o->haveLogical = true;
        },
    .done = [](void*, zxdg_output_v1*) {},
    .name = [](void* data, zxdg_output_v1*,
               const char* name) { static_cast<OutputState*>(data)->name = name; },
    .description = [](void*, zxdg_output_v1*, const char*) {},
};

const wl_seat_listener seatListener = {
    .capabilities =
        [](void* data, wl_seat*, uint32_t capabilities) {
          auto* s = static_cast<Connection::State*>(data);
          // Only a loss counts: capabilities going from keyboard+pointer to pointer alone add one,
          // while a first announcement with a keyboard adds nothing.
          if ((s->seatCapabilities & WL_SEAT_CAPABILITY_KEYBOARD) != 0 &&
              (capabilities & WL_SEAT_CAPABILITY_KEYBOARD) == 0) {
            ++s->keyboardLosses;
          }
          s->seatCapabilities = capabilities;
        },
    .name = [](void*, wl_seat*, const char*) {},
};

void destroyOutput(OutputState& o) {
  if (o.xdgOutput != nullptr) zxdg_output_v1_destroy(o.xdgOutput);
  if (o.output != nullptr) {
    // From that version the compositor is told the object is released; older outputs are only
    // destroyed on this side.
    if (wl_output_get_version(o.output) >= WL_OUTPUT_RELEASE_SINCE_VERSION) {
      wl_output_release(o.output);
    } else {
      wl_output_destroy(o.output);
    }
  }
  // Cleared so that a second call does nothing.
  o.xdgOutput = nullptr;
  o.output = nullptr;
}

void onGlobal(void* data, wl_registry* registry, uint32_t name, const char* interface,
              uint32_t version) {
  auto* s = static_cast<Connection::State*>(data);
  const std::string_view iface(interface);
  // Binds at the lower of the compositor's version and the highest this code handles.
  const auto bind = [&](const wl_interface* type, uint32_t highest) {
    return wl_registry_bind(registry, name, type, std::min(version, highest));
  };
  // For each singleton interface only the first global is bound and later ones are ignored; every
  // wl_output is bound.
  if (iface == wl_seat_interface.name && s->seat == nullptr) {
    s->seat = static_cast<wl_seat*>(bind(&wl_seat_interface, 2));
    wl_seat_add_listener(s->seat, &seatListener, s);
  } else if (iface == wl_shm_interface.name && s->shm == nullptr) {
    s->shm = static_cast<wl_shm*>(bind(&wl_shm_interface, 1));
  } else if (iface == zwlr_virtual_pointer_manager_v1_interface.name &&
             s->pointerManager == nullptr) {
    s->pointerManager = static_cast<zwlr_virtual_pointer_manager_v1*>(
        bind(&zwlr_virtual_pointer_manager_v1_interface, 2));
  } else if (iface == zwp_virtual_keyboard_manager_v1_interface.name &&
             s->keyboardManager == nullptr) {
    s->keyboardManager = static_cast<zwp_virtual_keyboard_manager_v1*>(
        bind(&zwp_virtual_keyboard_manager_v1_interface, 1));
  } else if (iface == zwlr_screencopy_manager_v1_interface.name && s->screencopy == nullptr) {
    // Recorded as the same minimum the bind below uses.
    s->screencopyVersion = std::min(version, 3u);
    s->screencopy =
        static_cast<zwlr_screencopy_manager_v1*>(bind(&zwlr_screencopy_manager_v1_interface, 3));
  } else if (iface == zxdg_output_manager_v1_interface.name && s->xdgOutputManager == nullptr) {
    s->xdgOutputManager =
        static_cast<zxdg_output_manager_v1*>(bind(&zxdg_output_manager_v1_interface, 3));
    // Outputs announced before the manager get their xdg-output now.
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

// Only output removals are handled; removal of any other global is ignored.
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
  // Does nothing without the manager (outputs then rely on wl_output alone) or when the output
  // already has one.
  if (xdgOutputManager == nullptr || o.xdgOutput != nullptr) return;
  o.xdgOutput = zxdg_output_manager_v1_get_xdg_output(xdgOutputManager, o.output);
  zxdg_output_v1_add_listener(o.xdgOutput, &xdgOutputListener, &o);
}

Connection::State::~State() {
  // Outputs go first, while the xdg-output manager still exists, and the registry goes last.
  for (auto& o : outputs) destroyOutput(*o);
  if (xdgOutputManager != nullptr) zxdg_output_manager_v1_destroy(xdgOutputManager);
  if (screencopy != nullptr) zwlr_screencopy_manager_v1_destroy(screencopy);
  if (keyboardManager != nullptr) zwp_virtual_keyboard_manager_v1_destroy(keyboardManager);
  if (pointerManager != nullptr) zwlr_virtual_pointer_manager_v1_destroy(pointerManager);
  if (shm != nullptr) wl_shm_destroy(shm);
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
  // Each attach starts from an empty State, and the registry listener is given that State.
  state_ = std::make_unique<State>();
  state_->registry = wl_display_get_registry(display);
  wl_registry_add_listener(state_->registry, &registryListener, state_.get());
}

void Connection::detach() {
  state_.reset();
}

// The session counts as this process's only while connected with both the virtual pointer and the
// virtual keyboard manager bound.
bool Connection::trusted() {
  return get() != nullptr && state_->pointerManager != nullptr &&
         state_->keyboardManager != nullptr;
}

wl_seat* Connection::seat() const {
  return state_ ? state_->seat : nullptr;
}
wl_shm* Connection::shm() const {
  return state_ ? state_->shm : nullptr;
}
zwlr_virtual_pointer_manager_v1* Connection::virtualPointerManager() const {
  return state_ ? state_->pointerManager : nullptr;
}
zwp_virtual_keyboard_manager_v1* Connection::virtualKeyboardManager() const {
  return state_ ? state_->keyboardManager : nullptr;
}
zwlr_screencopy_manager_v1* Connection::screencopyManager() const {
  return state_ ? state_->screencopy : nullptr;
}
uint32_t Connection::screencopyVersion() const {
  return state_ ? state_->screencopyVersion : 0;
}
bool Connection::seatHasKeyboard() const {
  return state_ && (state_->seatCapabilities & WL_SEAT_CAPABILITY_KEYBOARD) != 0;
}
uint64_t Connection::seatKeyboardLosses() const {
  return state_ ? state_->keyboardLosses : 0;
}
bool Connection::seatHasPointer() const {
  return state_ && (state_->seatCapabilities & WL_SEAT_CAPABILITY_POINTER) != 0;
}

std::vector<Output> Connection::outputs() const {
  std::vector<Output> list;
  if (!state_) return list;
  for (const auto& o : state_->outputs) {
    Output out;
    // The xdg-output name is preferred and the wl_output version 4 name is the fallback.
    out.name = !o->name.empty() ? o->name : o->outputName;
    out.output = o->output;
    if (o->haveLogical) {
      out.bounds = Rect{static_cast<double>(o->x), static_cast<double>(o->y),
                        static_cast<double>(o->width), static_cast<double>(o->height)};
    } else {
      // Without xdg-output: the position and the mode's size (right for scale 1).
      out.bounds = Rect{static_cast<double>(o->geometryX), static_cast<double>(o->geometryY),
                        static_cast<double>(o->modeWidth), static_cast<double>(o->modeHeight)};
    }
    // A quarter turn swaps the mode's sides: a capture turns the output back as it is shown.
    const bool turned = (o->transform & 1) != 0;
    // Odd transforms are the quarter turns, e.g. a 1920x1080 mode with transform 1 gives 1080x1920
    // pixels.
    out.pixelWidth = turned ? o->modeHeight : o->modeWidth;
    out.pixelHeight = turned ? o->modeWidth : o->modeHeight;
    out.transform = o->transform;
    // An output that has not yet told its name or a non-empty place is left out, so a just-bound
    // output appears only once described.
    if (out.name.empty() || out.bounds.isEmpty()) continue;
    // The id is derived from the name alone, so the same output keeps its id across reconnects.
    out.displayId = displayIdForName(out.name);
    list.push_back(std::move(out));
  }
  return list;
}

std::vector<Output> Connection::refreshOutputs() {
  // New outputs are bound while the first round trip dispatches; the second brings their names
  // and places.
  if (get() == nullptr || !roundtrip() || !roundtrip()) return {};
  return outputs();
}

}  // namespace halvorine::wayland
