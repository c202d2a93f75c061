#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

struct pw_thread_loop;
struct pw_context;
struct pw_core;
struct pw_stream;
struct spa_pod;

namespace halvorine::gnome {

// One connection to the PipeWire daemon of the session (the one Mutter casts to), with its own
// loop thread. broken() turns true when the daemon reports an error or goes away.
class PipeWire {
 public:
  PipeWire() = default;
  ~PipeWire();
  PipeWire(const PipeWire&) = delete;
  PipeWire& operator=(const PipeWire&) = delete;

  bool connect();
  bool broken() const { return broken_.load(); }
  pw_thread_loop* loop() const { return loop_; }
  pw_core* core() const { return core_; }

 private:
  static void onError(void* self, uint32_t id, int seq, int res, const char* message);

  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  std::unique_ptr<uint8_t[]> listener_;
  std::atomic<bool> broken_{false};
};

// A frame as a stream delivered it: rows of 32-bit pixels, blue, green, red, unused byte.
struct StreamFrame {
  const uint8_t* pixels = nullptr;
  int64_t width = 0;
  int64_t height = 0;
  int64_t bytesPerRow = 0;
  // Counts the frames of the stream, from 1.
  uint64_t sequence = 0;
};

// A screen-cast stream of Mutter (a PipeWire node) that this process reads, keeping a copy of the
// newest frame: Mutter sends a frame only when the monitor was drawn on, so the newest one is the
// monitor as it is.
class MonitorStream {
 public:
  MonitorStream(PipeWire& pipewire, uint32_t node);
  ~MonitorStream();
  MonitorStream(const MonitorStream&) = delete;
  MonitorStream& operator=(const MonitorStream&) = delete;

  bool started() const { return stream_ != nullptr; }
  // The stream ended or failed (or its daemon did): it delivers nothing more.
  bool failed() const { return failed_.load() || pipewire_.broken(); }
  // The sequence number of the newest frame, 0 before the first.
  uint64_t sequence() const;
  // Waits until the stream has a frame with a sequence number above `after` (or any frame, with
  // 0), then runs `use` with the newest one while no new one can replace it. False when none
  // came by the deadline or the stream failed.
  bool withNewest(uint64_t after, std::chrono::steady_clock::time_point deadline,
                  const std::function<void(const StreamFrame&)>& use);

 private:
  static void onProcess(void* self);
  static void onParamChanged(void* self, uint32_t id, const struct spa_pod* param);
  static void onStateChanged(void* self, int old, int state, const char* error);

  PipeWire& pipewire_;
  pw_stream* stream_ = nullptr;
  std::unique_ptr<uint8_t[]> listener_;
  std::atomic<bool> failed_{false};
  uint32_t width_ = 0;
  uint32_t height_ = 0;

  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<uint8_t> pixels_;
  StreamFrame newest_;
};

}  // namespace halvorine::gnome
