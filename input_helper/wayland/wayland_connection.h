#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "linux_desktop/evdev_keys.h"
#include "linux_desktop/wayland_client.h"
#include "platform/geometry.h"

struct wl_display;
struct wl_registry;
struct wl_seat;
struct wl_shm;
struct wl_output;
struct zwlr_virtual_pointer_manager_v1;
struct zwp_virtual_keyboard_manager_v1;
struct zwlr_screencopy_manager_v1;
struct zxdg_output_manager_v1;
struct zxdg_output_v1;

namespace halvorine::wayland {

using linux_desktop::displayIdForName;

// One output of the compositor, placed in the layout by its logical position and size.
struct Output {
  std::string name;
  uint32_t displayId = 0;
  Rect bounds;  // logical position and size in the layout
  wl_output* output = nullptr;
  // The size of the output's pixels (its current mode, turned by the output's transform), which
  // a scaled output has larger than its logical size; 0 when the compositor told no mode.
  int64_t pixelWidth = 0;
  int64_t pixelHeight = 0;
  // wl_output's transform (a turn of 180 degrees changes no size, but every pixel).
  int32_t transform = 0;
};

// The output at logical (0, 0), else the first one; nullptr for an empty list.
const Output* mainOutput(const std::vector<Output>& outputs);
// The smallest rectangle that holds every output; an empty rectangle for an empty list.
Rect layoutBounds(const std::vector<Output>& outputs);
// Whether two lists show the same outputs in the same order, at the same places and sizes, with
// the same pixels and transforms (the proxies may differ).
bool sameLayout(const std::vector<Output>& a, const std::vector<Output>& b);

// One client connection to a wlroots compositor (see linux_desktop::WaylandClient for the
// deadlines and the reconnecting), with the globals the Wayland backend uses.
class Connection : public linux_desktop::WaylandClient {
 public:
  Connection();
  explicit Connection(Options options);
  ~Connection();

  // Reachable, and the compositor offers both the virtual pointer and the virtual keyboard.
  bool trusted();

  // Globals of the current connection (nullptr when absent or not connected).
  wl_seat* seat() const;
  wl_shm* shm() const;
  zwlr_virtual_pointer_manager_v1* virtualPointerManager() const;
  zwp_virtual_keyboard_manager_v1* virtualKeyboardManager() const;
  zwlr_screencopy_manager_v1* screencopyManager() const;
  uint32_t screencopyVersion() const;
  // Whether the seat announced a keyboard (of any client or device) at the last dispatch.
  bool seatHasKeyboard() const;
  // How often the seat was announced without a keyboard after it had one, on this connection.
  uint64_t seatKeyboardLosses() const;
  bool seatHasPointer() const;

  // The outputs with a name and a logical size, in the order the compositor announced them.
  // Reflects the last dispatch; refreshOutputs() asks the compositor first.
  std::vector<Output> outputs() const;
  std::vector<Output> refreshOutputs();

  struct State;

 private:
  void attach(wl_display* display) override;
  void detach() override;

  std::unique_ptr<State> state_;
};

}  // namespace halvorine::wayland
