#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "linux_desktop/wayland_client.h"
#include "platform/geometry.h"

struct wl_display;
struct wl_output;
struct org_kde_kwin_fake_input;

namespace halvorine::kde {

// One output of KWin, placed in the layout by its logical position and size.
struct Output {
  std::string name;
  uint32_t displayId = 0;
  Rect bounds;  // logical position and size in the layout
  // The output's pixels (its current mode, turned by its transform); 0 when KWin told no mode.
  int64_t pixelWidth = 0;
  int64_t pixelHeight = 0;
  bool primary = false;
};

// KDE's primary output, else the output at logical (0, 0), else the first; nullptr for none.
const Output* mainOutput(const std::vector<Output>& outputs);
// The smallest rectangle that holds every output; an empty rectangle for an empty list.
Rect layoutBounds(const std::vector<Output>& outputs);

// What KWin's keyboard tells every client: its keymap (XKB text) and, while this client has
// keyboard focus, the active layout and the locked modifiers.
struct KeyboardState {
  std::string keymap;
  uint64_t keymapSerial = 0;  // counts the keymaps received
  uint32_t layout = 0;
  uint32_t lockedModifiers = 0;
};

// One client connection to KWin (see linux_desktop::WaylandClient for the deadlines and the
// reconnecting), with the globals the KDE backend uses.
class Connection : public linux_desktop::WaylandClient {
 public:
  Connection();
  explicit Connection(Options options);
  ~Connection();

  // KWin's fake input, authenticated and ready for events on this connection; nullptr when KWin
  // cannot be reached or does not offer it to this program (no desktop file names it).
  org_kde_kwin_fake_input* fakeInput();
  // Whether the compositor is KWin: it announces globals that only KWin has.
  bool isKWin();
  // Whether KWin offers fake input to this program (connecting if need be).
  bool fakeInputOffered();

  // Binds a keyboard of the seat (once per connection) and waits for its keymap.
  const KeyboardState* keyboard();

  // The outputs with a name and a logical size, in the order KWin announced them, as of the last
  // dispatch; refreshOutputs() asks KWin first.
  std::vector<Output> outputs() const;
  std::vector<Output> refreshOutputs();

  struct State;

 private:
  void attach(wl_display* display) override;
  void detach() override;

  std::unique_ptr<State> state_;
};

}  // namespace halvorine::kde
