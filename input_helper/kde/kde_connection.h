#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

// One client connection to KWin, opened lazily and opened anew once the old one has died, so that
// a new KWin on the same socket is used again. Every wait has a deadline: a compositor that stops
// answering counts as gone and the connection is dropped. Not thread-safe.
class Connection {
 public:
  struct Options {
    // The socket name; empty for the one WAYLAND_DISPLAY names (libwayland's rules).
    std::string displayName;
    std::chrono::milliseconds timeout = std::chrono::seconds(2);
  };

  Connection();
  explicit Connection(Options options);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // A usable display with its globals known, or nullptr when KWin cannot be reached.
  wl_display* get();
  uint64_t generation() const { return generation_; }
  // The errno of the last failure (connect, read, write, time-out = ETIMEDOUT), 0 if none.
  int lastErrorCode() const { return lastError_; }
  void drop();
  bool connected() const { return display_ != nullptr; }

  // Bounds every wait of this connection by a moment while it lives; scopes nest.
  class DeadlineScope {
   public:
    DeadlineScope(Connection& connection, std::chrono::steady_clock::time_point deadline);
    ~DeadlineScope();
    DeadlineScope(const DeadlineScope&) = delete;
    DeadlineScope& operator=(const DeadlineScope&) = delete;

   private:
    Connection& connection_;
    std::optional<std::chrono::steady_clock::time_point> previous_;
  };

  bool flush();
  // Waits until KWin has handled every request sent so far, dispatching events.
  bool roundtrip();
  bool dispatchUntil(const std::function<bool()>& done);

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

  // Runs handler just before a connection is closed.
  int onDrop(std::function<void()> handler);
  void removeDropHandler(int id);

  struct State;

 private:
  bool open();
  bool fail(int error);
  bool alive();
  int waitUntil(const std::function<bool()>& done);
  std::chrono::steady_clock::time_point waitDeadline() const;

  Options options_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  wl_display* display_ = nullptr;
  std::unique_ptr<State> state_;
  uint64_t generation_ = 0;
  int lastError_ = 0;
  std::vector<std::pair<int, std::function<void()>>> dropHandlers_;
  int lastHandlerId_ = 0;
};

}  // namespace halvorine::kde
