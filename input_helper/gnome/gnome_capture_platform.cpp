/*
 * Serves screen capture on GNOME from Mutter's screen-cast service and PipeWire. List and grab
 * requests are posted to a worker thread, and only that thread uses the ScreenCast with its own
 * bus connection, session and per-monitor PipeWire streams. Calls from the main thread (main
 * display, bounds, configuration count) read the monitors over a second connection, guarded by a
 * mutex and cached per request deadline. A frame's mark packs the session's generation into the
 * upper 32 bits and the stream's frame sequence into the lower 32, so starting a new session
 * invalidates every earlier mark.
 */
#include "gnome/gnome_capture_platform.h"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <string>
#include <utility>

#include "gnome/mutter_displays.h"
#include "gnome/pipewire_stream.h"
#include "platform/capture_stages.h"
#include "platform/capture_worker.h"

namespace halvorine::gnome {

namespace {

using Clock = std::chrono::steady_clock;

// Never less than a millisecond: 400 µs left or a passed deadline both give 1000, while 2.5 s left
// gives 2,500,000.
uint64_t microsecondsUntil(Deadline deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
  return left.count() > 1000 ? static_cast<uint64_t>(left.count()) : 1000;
}

// Rounds to the nearest pixel by adding 0.5 before truncating: a layout width of 1366 at stream
// scale 1.25 is 1707.5, which becomes 1708.
ListedDisplay listed(const Monitor& m) {
  // The monitor's pixels: its layout size times its scale where the layout is scaled.
  return {.displayId = m.displayId,
          .width = static_cast<int64_t>(m.bounds.width * m.streamScale + 0.5),
          .height = static_cast<int64_t>(m.bounds.height * m.streamScale + 0.5),
          .bounds = m.bounds};
}

// A screen-cast session of Mutter of the capture worker's own, with one stream per monitor (all
// recorded before the session starts, as Mutter takes them), and the PipeWire side of each.
class ScreenCast {
 public:
  // reset() closes the bus connection, which also ends the session at Mutter.
  ~ScreenCast() { reset(); }

  // A failed read drops the whole session and connection, so the next call starts over with a
  // fresh connection.
  std::optional<std::vector<Monitor>> monitors(Deadline deadline) {
    if (!connect()) return std::nullopt;
    auto result = readMonitors(bus_, microsecondsUntil(deadline));
    if (!result) reset();
    return result;
  }

  // The stream of the monitor, started, with the session made anew when the monitors changed or
  // Mutter, the session or PipeWire went away. Error code in `error` when there is none.
  MonitorStream* stream(const std::vector<Monitor>& monitors, const Monitor& monitor,
                        Deadline deadline, int& error) {
    // Pending signals are handled first, so that Closed, NameOwnerChanged and PipeWireStreamAdded
    // have already updated alive_ and the nodes before the checks below.
    process();
    if (pipewire_ && pipewire_->broken()) reset();
    // Mutter takes every stream before Start, so any change in the connectors, in content or in
    // order, means building a new session.
    std::vector<std::string> connectors;
    for (const Monitor& m : monitors) connectors.push_back(m.connector);
    if (!alive_ || connectors != connectors_) {
      reset();
      if (!connect() || !start(connectors, deadline)) {
        error = ECONNREFUSED;
        reset();
        return nullptr;
      }
    }
    Stream& s = streams_[monitor.connector];
    // The node comes only from the PipeWireStreamAdded signal; the wait goes in slices of at most
    // 50 ms so the deadline and alive_ are checked again between them.
    while (s.node == 0) {
      if (Clock::now() >= deadline || !alive_) {
        error = ETIMEDOUT;
        return nullptr;
      }
      if (sd_bus_wait(bus_, std::min<uint64_t>(microsecondsUntil(deadline), 50'000)) < 0) {
        reset();
        error = EPIPE;
        return nullptr;
      }
      process();
    }
    // The shared PipeWire object and each monitor's stream are made on first use and kept until
    // reset().
    if (!s.pipewire) {
      if (!pipewire_) pipewire_ = std::make_unique<PipeWire>();
      s.pipewire = std::make_unique<MonitorStream>(*pipewire_, s.node);
    }
    // A stream that did not start or has failed throws away the whole session, so the next grab
    // builds everything anew.
    if (!s.pipewire->started() || s.pipewire->failed()) {
      error = EPIPE;
      reset();
      return nullptr;
    }
    return s.pipewire.get();
  }

  // Goes up by one with each successful start(); grab() puts it in the upper half of marks.
  uint64_t generation() const { return generation_; }

 private:
  // One recorded monitor: its stream object path, the PipeWire node announced for it (0 until
  // then), the signal match and its PipeWire side.
  struct Stream {
    std::string path;
    uint32_t node = 0;
    sd_bus_slot* slot = nullptr;
    std::unique_ptr<MonitorStream> pipewire;
  };

  // A connection that has closed takes its session, slots and streams with it, so everything is
  // reset before opening a new one.
  bool connect() {
    if (bus_ != nullptr && sd_bus_is_open(bus_) > 0) return true;
    reset();
    if (sd_bus_open_user(&bus_) < 0) bus_ = nullptr;
    return bus_ != nullptr;
  }

  // sd_bus_process returns a positive value while it handled something, so the loop drains every
  // queued message; an error drops the connection.
  void process() {
    if (bus_ == nullptr) return;
    for (;;) {
      const int r = sd_bus_process(bus_, nullptr);
      if (r < 0) {
        reset();
        return;
      }
      if (r == 0) return;
    }
  }

  // `data` is the Stream inside streams_. std::map keeps element addresses stable through later
  // insertions, so the pointer stays valid until reset() clears the map after freeing the slot.
  static int onStreamAdded(sd_bus_message* m, void* data, sd_bus_error*) {
    uint32_t node = 0;
    if (sd_bus_message_read(m, "u", &node) >= 0) static_cast<Stream*>(data)->node = node;
    return 0;
  }
  static int onClosed(sd_bus_message*, void* self, sd_bus_error*) {
    static_cast<ScreenCast*>(self)->alive_ = false;
    return 0;
  }
  // owner_ is Mutter's unique bus name; a NameOwnerChanged for it with an empty new owner means
  // that connection is gone.
  static int onOwnerChanged(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* cast = static_cast<ScreenCast*>(self);
    const char *name = nullptr, *before = nullptr, *after = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &before, &after) >= 0 && cast->owner_ == name &&
        (after == nullptr || *after == '\0')) {
      cast->alive_ = false;
    }
    return 0;
  }

  // The steps run in order: look up the owner, watch it, create the session, watch for Closed,
  // record each monitor and watch its stream, then Start. Every match is installed before Start so
  // no PipeWireStreamAdded is missed. Any failure returns false and leaves the cleanup to the
  // caller.
  bool start(const std::vector<std::string>& connectors, Deadline deadline) {
    {
      BusCall call;
      const char* owner = nullptr;
      if (!call.make(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                     "GetNameOwner") ||
          sd_bus_message_append(call.message, "s", "org.gnome.Mutter.ScreenCast") < 0 ||
          !call.run(bus_, microsecondsUntil(deadline)) ||
          sd_bus_message_read(call.reply, "s", &owner) < 0) {
        return false;
      }
      // The string read points into the reply, so it is copied while the reply is still held.
      owner_ = owner;
    }
    if (sd_bus_match_signal(bus_, &ownerSlot_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                            "org.freedesktop.DBus", "NameOwnerChanged", &ScreenCast::onOwnerChanged,
                            this) < 0) {
      return false;
    }
    {
      BusCall call;
      const char* path = nullptr;
      if (!call.make(bus_, owner_, "/org/gnome/Mutter/ScreenCast", "org.gnome.Mutter.ScreenCast",
                     "CreateSession") ||
          sd_bus_message_append(call.message, "a{sv}", 0) < 0 ||
          !call.run(bus_, microsecondsUntil(deadline)) ||
          sd_bus_message_read(call.reply, "o", &path) < 0) {
        return false;
      }
      session_ = path;
    }
    if (sd_bus_match_signal(bus_, &closedSlot_, owner_.c_str(), session_.c_str(),
                            "org.gnome.Mutter.ScreenCast.Session", "Closed", &ScreenCast::onClosed,
                            this) < 0) {
      return false;
    }
    for (const std::string& connector : connectors) {
      Stream& s = streams_[connector];
      BusCall call;
      const char* path = nullptr;
      // Frames without the pointer.
      if (!call.make(bus_, owner_, session_.c_str(), "org.gnome.Mutter.ScreenCast.Session",
                     "RecordMonitor") ||
          sd_bus_message_append(call.message, "sa{sv}", connector.c_str(), 1, "cursor-mode", "u",
                                uint32_t{0}) < 0 ||
          !call.run(bus_, microsecondsUntil(deadline)) ||
          sd_bus_message_read(call.reply, "o", &path) < 0) {
        return false;
      }
      s.path = path;
      if (sd_bus_match_signal(bus_, &s.slot, owner_.c_str(), s.path.c_str(),
                              "org.gnome.Mutter.ScreenCast.Stream", "PipeWireStreamAdded",
                              &ScreenCast::onStreamAdded, &s) < 0) {
        return false;
      }
    }
    BusCall call;
    if (!call.make(bus_, owner_, session_.c_str(), "org.gnome.Mutter.ScreenCast.Session",
                   "Start") ||
        !call.run(bus_, microsecondsUntil(deadline))) {
      return false;
    }
    // Only a session that has fully started records its connectors and turns alive, so a
    // half-built one never matches in stream().
    connectors_ = connectors;
    alive_ = true;
    ++generation_;
    return true;
  }

  void reset() {
    // Each MonitorStream goes before pipewire_, which it was built on, and every slot is released
    // before the connection closes.
    for (auto& [connector, s] : streams_) {
      s.pipewire.reset();
      sd_bus_slot_unref(s.slot);
    }
    streams_.clear();
    pipewire_.reset();
    closedSlot_ = sd_bus_slot_unref(closedSlot_);
    ownerSlot_ = sd_bus_slot_unref(ownerSlot_);
    // Closing the connection ends the session at Mutter.
    if (bus_ != nullptr) bus_ = sd_bus_flush_close_unref(bus_);
    connectors_.clear();
    owner_.clear();
    session_.clear();
    alive_ = false;
  }

  sd_bus* bus_ = nullptr;
  sd_bus_slot* closedSlot_ = nullptr;
  sd_bus_slot* ownerSlot_ = nullptr;
  std::string owner_;
  std::string session_;
  std::vector<std::string> connectors_;
  std::map<std::string, Stream> streams_;
  std::unique_ptr<PipeWire> pipewire_;
  bool alive_ = false;
  uint64_t generation_ = 0;
};

// Passes requests to the worker or answers them from the main thread's monitor reads; it owns both
// bus connections.
class GnomeCapturePlatform final : public CapturePlatform {
 public:
  explicit GnomeCapturePlatform(std::shared_ptr<PointerPosition> position)
      : position_(std::move(position)) {}
  ~GnomeCapturePlatform() override {
    jobs_.stop();
    if (mainBus_ != nullptr) sd_bus_flush_close_unref(mainBus_);
  }

  uint32_t mainDisplayId(Deadline deadline) override {
    const auto monitors = monitorsHere(deadline);
    const Monitor* main = monitors ? mainMonitor(*monitors) : nullptr;
    // 0 means no monitor could be read or none is the main one.
    return main != nullptr ? main->displayId : 0;
  }

  Rect displayBounds(uint32_t displayId, Deadline deadline) override {
    if (const auto monitors = monitorsHere(deadline)) {
      for (const Monitor& m : *monitors) {
        if (m.displayId == displayId) return m.bounds;
      }
    }
    return Rect::null();
  }

  void listDisplays(Deadline deadline, DisplayListCompletion completion) override {
    // The job captures `this`; the destructor stops jobs_ before any member is freed.
    jobs_.post([this, deadline, completion = std::move(completion)] {
      const auto monitors = cast_.monitors(deadline);
      if (!monitors) {
        completion(std::nullopt, PlatformError{ENOENT});
        return;
      }
      std::vector<ListedDisplay> displays;
      for (const Monitor& m : *monitors) displays.push_back(listed(m));
      completion(std::move(displays), std::nullopt);
    });
  }

  void grabDisplay(const ListedDisplay& display, PixelSize, Deadline deadline,
                   FrameCompletion completion) override {
    jobs_.post([this, id = display.displayId, deadline, completion = std::move(completion)] {
      grab(id, std::nullopt, deadline, completion);
    });
  }

  void grabDisplaySince(const ListedDisplay& display, PixelSize, DamageMark since,
                        Deadline deadline, FrameCompletion completion) override {
    jobs_.post([this, id = display.displayId, since, deadline, completion = std::move(completion)] {
      grab(id, since, deadline, completion);
    });
  }

  // Never waits: the position is this process's own record.
  Point currentMouseLocation(Deadline) override { return position_->get(); }

  // Mutter's monitors as they are now against those seen last (connector, layout rectangle,
  // scale, transform): any difference moves the count on, so that a monitor given another mode,
  // scale or place is listed anew. The same answer serves the rest of the request. A Mutter that
  // cannot be reached leaves the count as it is: the grab tells that failure.
  uint64_t displayConfigurationGeneration(Deadline deadline) override {
    const auto monitors = monitorsHere(deadline);
    std::lock_guard lock(mainMutex_);
    if (!monitors) return configurationGeneration_;
    // The count starts at 0, so the first successful read always moves it to 1; later reads move
    // it only on a difference.
    if (configurationGeneration_ == 0 || !sameMonitors(*monitors, configuration_)) {
      configuration_ = *monitors;
      ++configurationGeneration_;
    }
    return configurationGeneration_;
  }

 private:
  // Four-iterator std::equal also compares lengths, and order matters: the same monitors listed in
  // another order count as a change.
  static bool sameMonitors(const std::vector<Monitor>& a, const std::vector<Monitor>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const Monitor& x, const Monitor& y) {
                        return x.connector == y.connector && x.bounds == y.bounds &&
                               x.scale == y.scale && x.transform == y.transform &&
                               x.streamScale == y.streamScale && x.primary == y.primary;
                      });
  }

  // On the worker. A mark is the session's generation and the frame's sequence number: a new
  // session (new monitors, a new Mutter) never matches an old mark.
  void grab(uint32_t displayId, std::optional<DamageMark> since, Deadline deadline,
            const FrameCompletion& completion) {
    // On the worker: finds the monitor again, gets its stream and answers through completion
    // exactly once.
    captureStageReached(CaptureStage::workerStarted);
    const auto monitors = cast_.monitors(deadline);
    if (!monitors) {
      completion(nullptr, PlatformError{ENOENT});
      return;
    }
    const Monitor* monitor = nullptr;
    for (const Monitor& m : *monitors) {
      // No match gives ENODEV; a display id from before a monitor change may no longer exist.
      if (m.displayId == displayId) monitor = &m;
    }
    if (monitor == nullptr) {
      completion(nullptr, PlatformError{ENODEV});
      return;
    }
    int error = 0;
    MonitorStream* stream = cast_.stream(*monitors, *monitor, deadline, error);
    if (stream == nullptr) {
      completion(nullptr, PlatformError{error});
      return;
    }
    const uint64_t generation = cast_.generation();
    // With generation 3 and sequence 17 the mark is 3·2³² + 17 = 12884901905. It matches only in
    // the same session at the same sequence. Sequence 0 means no frame yet, so it never counts as
    // unchanged.
    if (since && (*since >> 32) == generation && (*since & 0xffffffffu) == stream->sequence() &&
        stream->sequence() != 0) {
      // No buffer came since the frame of the mark.
      Frame unchanged;
      unchanged.unchangedSinceMark = true;
      completion(&unchanged, std::nullopt);
      return;
    }
    // completion is called from inside the callback for the newest frame; when no frame is
    // delivered, a failed stream is reported as EPIPE and anything else as ETIMEDOUT.
    const bool delivered = stream->withNewest(0, deadline, [&](const StreamFrame& f) {
      Frame frame{.pixels = f.pixels,
                  .width = f.width,
                  .height = f.height,
                  .bytesPerRow = f.bytesPerRow,
                  .mark = (generation << 32) | (f.sequence & 0xffffffffu)};
      completion(&frame, std::nullopt);
    });
    if (!delivered) completion(nullptr, PlatformError{stream->failed() ? EPIPE : ETIMEDOUT});
  }

  // Calls from the main thread read the monitors over a connection of their own.
  // The monitors for a caller other than the worker; one request asks Mutter once (its calls share
  // the request's deadline).
  std::optional<std::vector<Monitor>> monitorsHere(Deadline deadline) {
    // All calls of one request share its deadline, so equal deadlines mean Mutter is asked once. A
    // failed read is not cached and is tried again on the next call.
    std::lock_guard lock(mainMutex_);
    if (readFor_ == deadline && lastRead_) return lastRead_;
    // A connection that has closed is dropped and a new one is opened below.
    if (mainBus_ != nullptr && sd_bus_is_open(mainBus_) <= 0) {
      mainBus_ = sd_bus_flush_close_unref(mainBus_);
    }
    if (mainBus_ == nullptr && sd_bus_open_user(&mainBus_) < 0) {
      mainBus_ = nullptr;
      return std::nullopt;
    }
    lastRead_ = readMonitors(mainBus_, microsecondsUntil(deadline));
    readFor_ = deadline;
    return lastRead_;
  }

  std::shared_ptr<PointerPosition> position_;
  std::mutex mainMutex_;
  sd_bus* mainBus_ = nullptr;
  std::optional<std::vector<Monitor>> lastRead_;
  Deadline readFor_{};
  std::vector<Monitor> configuration_;
  uint64_t configurationGeneration_ = 0;
  // Used only from worker jobs, so it needs no lock.
  ScreenCast cast_;
  // Last: stopped before the members its jobs use go.
  CaptureWorker jobs_;
};

}  // namespace

std::unique_ptr<CapturePlatform> makeGnomeCapturePlatform(
    std::shared_ptr<PointerPosition> position) {
  return std::make_unique<GnomeCapturePlatform>(std::move(position));
}

}  // namespace halvorine::gnome
