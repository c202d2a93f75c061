#include "gnome/mutter_session.h"

#include <string_view>
#include <thread>
#include <utility>

namespace halvorine::gnome {

namespace {

constexpr char remoteDesktopName[] = "org.gnome.Mutter.RemoteDesktop";
constexpr char remoteDesktopPath[] = "/org/gnome/Mutter/RemoteDesktop";
constexpr char sessionInterface[] = "org.gnome.Mutter.RemoteDesktop.Session";
constexpr char screenCastPath[] = "/org/gnome/Mutter/ScreenCast";
constexpr char screenCastInterface[] = "org.gnome.Mutter.ScreenCast";
constexpr char screenCastSessionInterface[] = "org.gnome.Mutter.ScreenCast.Session";

// Mutter answers its calls at once; this only bounds a compositor that has stopped answering.
constexpr uint64_t callTimeout = 2'000'000;

}  // namespace

MutterSession::MutterSession() = default;

MutterSession::~MutterSession() {
  drop();
}

void MutterSession::drop() {
  closedSlot_ = sd_bus_slot_unref(closedSlot_);
  ownerSlot_ = sd_bus_slot_unref(ownerSlot_);
  monitorsSlot_ = sd_bus_slot_unref(monitorsSlot_);
  monitors_.reset();
  if (bus_ != nullptr) bus_ = sd_bus_flush_close_unref(bus_);
  owner_.clear();
  sessionPath_.clear();
  screenCastPath_.clear();
  streams_.clear();
  alive_ = false;
}

bool MutterSession::connect() {
  if (bus_ != nullptr && sd_bus_is_open(bus_) > 0) return true;
  drop();
  if (sd_bus_open_user(&bus_) < 0) {
    bus_ = nullptr;
    return false;
  }
  return true;
}

void MutterSession::processPending() {
  if (bus_ == nullptr) return;
  for (;;) {
    const int r = sd_bus_process(bus_, nullptr);
    if (r < 0) {
      // The connection broke: everything of it is gone.
      drop();
      return;
    }
    if (r == 0) return;
  }
}

int MutterSession::onClosed(sd_bus_message*, void* self, sd_bus_error*) {
  static_cast<MutterSession*>(self)->alive_ = false;
  return 0;
}

int MutterSession::onMonitorsChanged(sd_bus_message*, void* self, sd_bus_error*) {
  static_cast<MutterSession*>(self)->monitors_.reset();
  return 0;
}

int MutterSession::onOwnerChanged(sd_bus_message* message, void* self, sd_bus_error*) {
  auto* session = static_cast<MutterSession*>(self);
  const char *name = nullptr, *before = nullptr, *after = nullptr;
  if (sd_bus_message_read(message, "sss", &name, &before, &after) >= 0 && session->owner_ == name &&
      (after == nullptr || *after == '\0')) {
    session->alive_ = false;
  }
  return 0;
}

bool MutterSession::serviceOwned() {
  if (!connect()) return false;
  BusCall call;
  int owned = 0;
  return call.make(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                   "NameHasOwner") &&
         sd_bus_message_append(call.message, "s", remoteDesktopName) >= 0 &&
         call.run(bus_, callTimeout) && sd_bus_message_read(call.reply, "b", &owned) >= 0 &&
         owned != 0;
}

bool MutterSession::ensure() {
  startedAnew_ = false;
  processPending();
  // The bus tells of a Mutter that went away only by a signal, which may still be on its way: a
  // round trip to the session's Mutter says whether it is there, made when some time has passed
  // since the last one, so that pipelined requests do not each wait for one.
  if (alive_ && bus_ != nullptr) {
    const auto now = std::chrono::steady_clock::now();
    if (now - lastChecked_ < checkInterval) return true;
    BusCall call;
    if (call.make(bus_, owner_, "/org/gnome/Mutter/RemoteDesktop", "org.freedesktop.DBus.Peer",
                  "Ping") &&
        call.run(bus_, callTimeout)) {
      lastChecked_ = now;
      return true;
    }
  }
  // A session that ended leaves its streams and matches behind: start from a clean connection.
  drop();
  if (!connect()) return false;
  if (!createSession()) {
    drop();
    return false;
  }
  startedAnew_ = true;
  ++generation_;
  lastChecked_ = std::chrono::steady_clock::now();
  return true;
}

bool MutterSession::createSession() {
  {
    BusCall call;
    const char* owner = nullptr;
    if (!call.make(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                   "GetNameOwner") ||
        sd_bus_message_append(call.message, "s", remoteDesktopName) < 0 ||
        !call.run(bus_, callTimeout) || sd_bus_message_read(call.reply, "s", &owner) < 0) {
      return false;
    }
    owner_ = owner;
  }
  // The unique name's own end tells that this Mutter went away.
  if (sd_bus_match_signal(bus_, &ownerSlot_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                          "org.freedesktop.DBus", "NameOwnerChanged",
                          &MutterSession::onOwnerChanged, this) < 0) {
    return false;
  }
  {
    BusCall call;
    const char* path = nullptr;
    if (!call.make(bus_, owner_, remoteDesktopPath, remoteDesktopName, "CreateSession") ||
        !call.run(bus_, callTimeout) || sd_bus_message_read(call.reply, "o", &path) < 0) {
      return false;
    }
    sessionPath_ = path;
  }
  if (sd_bus_match_signal(bus_, &closedSlot_, owner_.c_str(), sessionPath_.c_str(),
                          sessionInterface, "Closed", &MutterSession::onClosed, this) < 0) {
    return false;
  }
  std::string sessionId;
  {
    sd_bus_error error{};
    char* id = nullptr;
    const int r = sd_bus_get_property_string(bus_, owner_.c_str(), sessionPath_.c_str(),
                                             sessionInterface, "SessionId", &error, &id);
    sd_bus_error_free(&error);
    if (r < 0 || id == nullptr) return false;
    sessionId = id;
    free(id);
  }
  {
    // The linked screen-cast session is what absolute motion needs its streams from.
    BusCall call;
    const char* path = nullptr;
    if (!call.make(bus_, owner_, screenCastPath, screenCastInterface, "CreateSession") ||
        sd_bus_message_append(call.message, "a{sv}", 1, "remote-desktop-session-id", "s",
                              sessionId.c_str()) < 0 ||
        !call.run(bus_, callTimeout) || sd_bus_message_read(call.reply, "o", &path) < 0) {
      return false;
    }
    screenCastPath_ = path;
  }
  {
    BusCall call;
    if (!call.make(bus_, owner_, sessionPath_.c_str(), sessionInterface, "Start") ||
        !call.run(bus_, callTimeout)) {
      return false;
    }
  }
  alive_ = true;
  return true;
}

std::optional<std::vector<Monitor>> MutterSession::monitors() {
  processPending();
  if (monitors_) return monitors_;
  if (!connect()) return std::nullopt;
  // Watched before reading, so that a change during the read is not lost.
  if (monitorsSlot_ == nullptr &&
      sd_bus_match_signal(bus_, &monitorsSlot_, nullptr, "/org/gnome/Mutter/DisplayConfig",
                          "org.gnome.Mutter.DisplayConfig", "MonitorsChanged",
                          &MutterSession::onMonitorsChanged, this) < 0) {
    return readMonitors(bus_, callTimeout);
  }
  monitors_ = readMonitors(bus_, callTimeout);
  return monitors_;
}

std::optional<std::string> MutterSession::streamFor(const Monitor& monitor) {
  const auto known = streams_.find(monitor.connector);
  if (known != streams_.end()) return known->second;
  BusCall call;
  const char* path = nullptr;
  // The stream only gives motion its coordinates: no cursor in its frames.
  if (!call.make(bus_, owner_, screenCastPath_.c_str(), screenCastSessionInterface,
                 "RecordMonitor") ||
      sd_bus_message_append(call.message, "sa{sv}", monitor.connector.c_str(), 1, "cursor-mode",
                            "u", uint32_t{0}) < 0 ||
      !call.run(bus_, callTimeout) || sd_bus_message_read(call.reply, "o", &path) < 0) {
    return std::nullopt;
  }
  streams_[monitor.connector] = path;
  return std::string(path);
}

bool MutterSession::send(sd_bus_message* message) {
  lastInput_ = std::chrono::steady_clock::now();
  const bool sent =
      sd_bus_message_set_expect_reply(message, 0) >= 0 && sd_bus_send(bus_, message, nullptr) >= 0;
  sd_bus_message_unref(message);
  return sent;
}

bool MutterSession::moveTo(const Monitor& monitor, Point desktop) {
  if (!alive_) return false;
  const std::optional<std::string> stream = streamFor(monitor);
  if (!stream) return false;
  sd_bus_message* m = nullptr;
  // Stream coordinates are the monitor's own, in its pixels where the layout is scaled.
  const double scale = monitor.streamScale;
  return sd_bus_message_new_method_call(bus_, &m, owner_.c_str(), sessionPath_.c_str(),
                                        sessionInterface, "NotifyPointerMotionAbsolute") >= 0 &&
         sd_bus_message_append(m, "sdd", stream->c_str(), (desktop.x - monitor.bounds.x) * scale,
                               (desktop.y - monitor.bounds.y) * scale) >= 0 &&
         send(m);
}

bool MutterSession::button(uint32_t evdevButton, bool down) {
  if (!alive_) return false;
  sd_bus_message* m = nullptr;
  return sd_bus_message_new_method_call(bus_, &m, owner_.c_str(), sessionPath_.c_str(),
                                        sessionInterface, "NotifyPointerButton") >= 0 &&
         sd_bus_message_append(m, "ib", static_cast<int32_t>(evdevButton), down ? 1 : 0) >= 0 &&
         send(m);
}

bool MutterSession::wheelSteps(int32_t steps) {
  if (!alive_) return false;
  sd_bus_message* m = nullptr;
  // Axis 0 is vertical.
  return sd_bus_message_new_method_call(bus_, &m, owner_.c_str(), sessionPath_.c_str(),
                                        sessionInterface, "NotifyPointerAxisDiscrete") >= 0 &&
         sd_bus_message_append(m, "ui", uint32_t{0}, steps) >= 0 && send(m);
}

bool MutterSession::key(uint32_t evdevKey, bool down) {
  if (!alive_) return false;
  sd_bus_message* m = nullptr;
  return sd_bus_message_new_method_call(bus_, &m, owner_.c_str(), sessionPath_.c_str(),
                                        sessionInterface, "NotifyKeyboardKeycode") >= 0 &&
         sd_bus_message_append(m, "ub", evdevKey, down ? 1 : 0) >= 0 && send(m);
}

bool MutterSession::keysym(uint32_t keysym, bool down) {
  if (!alive_) return false;
  sd_bus_message* m = nullptr;
  return sd_bus_message_new_method_call(bus_, &m, owner_.c_str(), sessionPath_.c_str(),
                                        sessionInterface, "NotifyKeyboardKeysym") >= 0 &&
         sd_bus_message_append(m, "ub", keysym, down ? 1 : 0) >= 0 && send(m);
}

bool MutterSession::flush() {
  return alive_ && bus_ != nullptr && sd_bus_flush(bus_) >= 0;
}

void MutterSession::settle() {
  if (!lastInput_ || !alive_ || bus_ == nullptr) return;
  // Mutter's idle time starts again at every input event it hands on: once it is shorter than the
  // time since the last input was sent, that input has been handled.
  if (!sync()) return;
  const auto sent = *lastInput_;
  const auto end = std::chrono::steady_clock::now() + settleLimit;
  while (std::chrono::steady_clock::now() < end) {
    BusCall call;
    uint64_t idle = 0;
    if (!call.make(bus_, owner_, "/org/gnome/Mutter/IdleMonitor/Core",
                   "org.gnome.Mutter.IdleMonitor", "GetIdletime") ||
        !call.run(bus_, callTimeout) || sd_bus_message_read(call.reply, "t", &idle) < 0) {
      return;
    }
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - sent);
    // One millisecond for the rounding of both clocks.
    if (static_cast<int64_t>(idle) + 1 < since.count()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

bool MutterSession::sync() {
  if (!alive_ || bus_ == nullptr) return false;
  // Mutter handles one connection's calls in order: its answer to this one comes after all
  // the input calls sent before it.
  sd_bus_error error{};
  char* id = nullptr;
  const int r = sd_bus_get_property_string(bus_, owner_.c_str(), sessionPath_.c_str(),
                                           sessionInterface, "SessionId", &error, &id);
  sd_bus_error_free(&error);
  free(id);
  // No answer from the Mutter of the session: the next request makes a new one.
  if (r < 0) alive_ = false;
  return r >= 0;
}

}  // namespace halvorine::gnome
