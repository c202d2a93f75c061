#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct wl_display;

namespace halvorine::linux_desktop {

// Milliseconds from now until deadline, for poll(): 0 once it has passed.
int millisecondsLeft(std::chrono::steady_clock::time_point deadline);

// The core of one client connection to a Wayland compositor, opened lazily and opened anew once
// the old one has died, so that a new compositor on the same socket name is used again. Every
// wait for the compositor has a deadline: a compositor that stops answering counts as gone and
// the connection is dropped. Not thread-safe: one thread uses a connection at a time.
//
// A backend derives from it for its own globals: attach() binds them on a new display, detach()
// lets them go before the display is closed. The derived destructor calls drop(), while its
// detach() can still run. Objects made on a connection die with it; users compare generation()
// to notice a reconnect.
class WaylandClient {
 public:
  struct Options {
    // The socket name; empty for the one WAYLAND_DISPLAY names (libwayland's rules).
    std::string displayName;
    std::chrono::milliseconds timeout = std::chrono::seconds(2);
  };

  WaylandClient(const WaylandClient&) = delete;
  WaylandClient& operator=(const WaylandClient&) = delete;

  // A usable display with its globals known, or nullptr when no compositor can be reached. Cheap
  // when the current connection is healthy: one non-blocking look at the socket.
  wl_display* get();
  // Counts the connections opened so far.
  uint64_t generation() const { return generation_; }
  // The errno of the last failure (connect, read, write, time-out = ETIMEDOUT), 0 if none.
  int lastErrorCode() const { return lastError_; }
  // Gives up the current connection.
  void drop();
  // Whether a connection is open now (it may still turn out to be dead on next use).
  bool connected() const { return display_ != nullptr; }

  // Bounds every wait of this connection by a moment, besides its own time-out, while it lives:
  // a wait that reaches the moment fails as a time-out. Scopes nest; the inner one wins.
  class DeadlineScope {
   public:
    DeadlineScope(WaylandClient& connection, std::chrono::steady_clock::time_point deadline);
    ~DeadlineScope();
    DeadlineScope(const DeadlineScope&) = delete;
    DeadlineScope& operator=(const DeadlineScope&) = delete;

   private:
    WaylandClient& connection_;
    std::optional<std::chrono::steady_clock::time_point> previous_;
  };

  // Sends everything queued, waiting for room in the socket up to the deadline.
  bool flush();
  // Waits until the compositor has handled every request sent so far, dispatching events.
  bool roundtrip();
  // Dispatches events until done() holds; false when the deadline passes or the connection dies
  // (it is then dropped).
  bool dispatchUntil(const std::function<bool()>& done);
  // Dispatches what has arrived without waiting.
  bool dispatchPending();

  std::chrono::milliseconds timeout() const { return options_.timeout; }

  // Runs handler just before a connection is closed, while its proxies can still be destroyed.
  // Returns an id for removeDropHandler().
  int onDrop(std::function<void()> handler);
  void removeDropHandler(int id);

 protected:
  explicit WaylandClient(Options options);
  ~WaylandClient();

  // Starts the backend's globals on a new display (its registry and listeners); the two round
  // trips that follow announce them and bring what the bound ones tell.
  virtual void attach(wl_display* display) = 0;
  // Destroys the backend's proxies, before the display is closed.
  virtual void detach() = 0;

 private:
  bool open();
  bool fail(int error);
  bool alive();
  // 0 once done() holds, else the errno of the failure; the connection is left as it is.
  int waitUntil(const std::function<bool()>& done);
  // When the wait that starts now has to end.
  std::chrono::steady_clock::time_point waitDeadline() const;

  Options options_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  wl_display* display_ = nullptr;
  uint64_t generation_ = 0;
  int lastError_ = 0;
  std::vector<std::pair<int, std::function<void()>>> dropHandlers_;
  int lastHandlerId_ = 0;
};

}  // namespace halvorine::linux_desktop
