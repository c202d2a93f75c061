#pragma once

#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "gnome/mutter_displays.h"
#include "platform/geometry.h"

namespace halvorine::gnome {

// A remote-desktop session of Mutter on the user's session bus (org.gnome.Mutter.RemoteDesktop),
// with the screen-cast session linked to it, whose monitor streams give absolute pointer motion
// its coordinates. Made on first use and kept while Mutter keeps it: a session that GNOME closes
// or a Mutter that goes away is noticed by the next ensure(), which makes a new one, on a new bus
// connection when the old one broke.
//
// Input calls are sent without waiting for Mutter's answer, in order on one connection;
// sync() waits until Mutter has handled all of them. Every wait is bounded.
class MutterSession {
 public:
  MutterSession();
  ~MutterSession();
  MutterSession(const MutterSession&) = delete;
  MutterSession& operator=(const MutterSession&) = delete;

  // Whether org.gnome.Mutter.RemoteDesktop has an owner on the session bus.
  bool serviceOwned();
  // A started session exists (making one when needed); false when none can be had.
  bool ensure();
  // Whether a session was started by the last ensure() (and not already there before it).
  bool startedAnew() const { return startedAnew_; }

  // Mutter's logical monitors: read once and kept until Mutter reports a change of its monitor
  // configuration (seen by the next request) or the session ends.
  std::optional<std::vector<Monitor>> monitors();

  // Absolute motion to a point of the monitor, through the monitor's stream (opened on first use).
  bool moveTo(const Monitor& monitor, Point desktop);
  bool button(uint32_t evdevButton, bool down);
  // Discrete wheel steps on the vertical axis; positive scrolls down.
  bool wheelSteps(int32_t steps);
  bool key(uint32_t evdevKey, bool down);
  bool keysym(uint32_t keysym, bool down);
  // Mutter has handled everything sent so far (one round trip).
  bool sync();
  // Everything sent so far has been written to the bus, in order.
  bool flush();
  // Counts the sessions made: a new one has new input devices.
  uint64_t generation() const { return generation_; }
  // Waits until Mutter has handed the input sent last on to the clients, for a process that is
  // about to end its session: Mutter hands pointer motion on at its next frame, and drops what a
  // device that has gone still had queued. Bounded by settleLimit: input that changed nothing
  // (a move to where the pointer is) never shows in the idle time.
  void settle();
  static constexpr std::chrono::milliseconds settleLimit{150};

 private:
  bool connect();
  void drop();
  void processPending();
  bool createSession();
  std::optional<std::string> streamFor(const Monitor& monitor);
  bool send(sd_bus_message* message);
  static int onClosed(sd_bus_message* message, void* self, sd_bus_error* error);
  static int onOwnerChanged(sd_bus_message* message, void* self, sd_bus_error* error);
  static int onMonitorsChanged(sd_bus_message* message, void* self, sd_bus_error* error);

  sd_bus* bus_ = nullptr;
  sd_bus_slot* closedSlot_ = nullptr;
  sd_bus_slot* ownerSlot_ = nullptr;
  sd_bus_slot* monitorsSlot_ = nullptr;
  std::optional<std::vector<Monitor>> monitors_;
  // Mutter's unique name on the bus: calls go to the Mutter that made the session, so that a new
  // Mutter never receives the session of the old one.
  std::string owner_;
  std::string sessionPath_;
  std::string screenCastPath_;
  bool alive_ = false;
  bool startedAnew_ = false;
  uint64_t generation_ = 0;
  std::optional<std::chrono::steady_clock::time_point> lastInput_;
  // When Mutter last answered a call of the session.
  std::chrono::steady_clock::time_point lastChecked_;
  static constexpr std::chrono::milliseconds checkInterval{20};
  // Stream object paths by connector.
  std::map<std::string, std::string> streams_;
};

}  // namespace halvorine::gnome
