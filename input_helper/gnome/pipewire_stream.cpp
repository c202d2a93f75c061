#include "gnome/pipewire_stream.h"

#include <pipewire/pipewire.h>
#include <spa/buffer/buffer.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "gnome/pipewire_params.h"

namespace halvorine::gnome {

namespace {

void initOnce() {
  static const bool done = [] {
    pw_init(nullptr, nullptr);
    return true;
  }();
  (void)done;
}

}  // namespace

PipeWire::~PipeWire() {
  if (loop_ != nullptr) pw_thread_loop_stop(loop_);
  if (core_ != nullptr) pw_core_disconnect(core_);
  if (context_ != nullptr) pw_context_destroy(context_);
  if (loop_ != nullptr) pw_thread_loop_destroy(loop_);
}

void PipeWire::onError(void* self, uint32_t id, int, int, const char*) {
  // An error of the core object itself is the connection's end.
  if (id == PW_ID_CORE) static_cast<PipeWire*>(self)->broken_.store(true);
}

bool PipeWire::connect() {
  if (core_ != nullptr) return !broken_.load();
  initOnce();
  loop_ = pw_thread_loop_new("halvorine-pw", nullptr);
  if (loop_ == nullptr) return false;
  context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
  if (context_ == nullptr || pw_thread_loop_start(loop_) < 0) return false;
  pw_thread_loop_lock(loop_);
  core_ = pw_context_connect(context_, nullptr, 0);
  if (core_ != nullptr) {
    static const pw_core_events events = [] {
      pw_core_events e{};
      e.version = PW_VERSION_CORE_EVENTS;
      e.error = &PipeWire::onError;
      return e;
    }();
    listener_.reset(new uint8_t[sizeof(spa_hook)]());
    halvorine_core_add_listener(core_, reinterpret_cast<spa_hook*>(listener_.get()), &events, this);
  }
  pw_thread_loop_unlock(loop_);
  if (core_ == nullptr) broken_.store(true);
  return core_ != nullptr;
}

MonitorStream::MonitorStream(PipeWire& pipewire, uint32_t node) : pipewire_(pipewire) {
  if (!pipewire_.connect()) return;
  pw_thread_loop_lock(pipewire_.loop());
  stream_ = pw_stream_new(pipewire_.core(), "halvorine-capture",
                          pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                                            "Capture", PW_KEY_MEDIA_ROLE, "Screen", nullptr));
  if (stream_ != nullptr) {
    static const pw_stream_events events = [] {
      pw_stream_events e{};
      e.version = PW_VERSION_STREAM_EVENTS;
      e.state_changed = [](void* self, pw_stream_state old, pw_stream_state state,
                           const char* error) {
        MonitorStream::onStateChanged(self, old, state, error);
      };
      e.param_changed = &MonitorStream::onParamChanged;
      e.process = &MonitorStream::onProcess;
      return e;
    }();
    listener_.reset(new uint8_t[sizeof(spa_hook)]());
    pw_stream_add_listener(stream_, reinterpret_cast<spa_hook*>(listener_.get()), &events, this);
    uint8_t buffer[1024];
    const spa_pod* params[] = {halvorine_video_formats(buffer, sizeof(buffer))};
    if (params[0] == nullptr ||
        pw_stream_connect(
            stream_, PW_DIRECTION_INPUT, node,
            static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
            params, 1) < 0) {
      failed_.store(true);
    }
  }
  pw_thread_loop_unlock(pipewire_.loop());
}

MonitorStream::~MonitorStream() {
  if (stream_ == nullptr) return;
  pw_thread_loop_lock(pipewire_.loop());
  pw_stream_destroy(stream_);
  pw_thread_loop_unlock(pipewire_.loop());
}

void MonitorStream::onStateChanged(void* self, int, int state, const char*) {
  auto* stream = static_cast<MonitorStream*>(self);
  if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED) {
    stream->failed_.store(true);
    stream->arrived_.notify_all();
  }
}

void MonitorStream::onParamChanged(void* self, uint32_t id, const spa_pod* param) {
  auto* stream = static_cast<MonitorStream*>(self);
  if (id != SPA_PARAM_Format || param == nullptr) return;
  uint32_t width = 0, height = 0;
  if (halvorine_video_size(param, &width, &height) == 0) return;
  stream->width_ = width;
  stream->height_ = height;
  uint8_t buffer[256];
  const spa_pod* params[] = {halvorine_video_buffers(buffer, sizeof(buffer))};
  if (params[0] != nullptr) pw_stream_update_params(stream->stream_, params, 1);
}

void MonitorStream::onProcess(void* self) {
  auto* stream = static_cast<MonitorStream*>(self);
  // Only the newest buffer counts; older ones go straight back.
  pw_buffer* newest = nullptr;
  while (pw_buffer* next = pw_stream_dequeue_buffer(stream->stream_)) {
    if (newest != nullptr) pw_stream_queue_buffer(stream->stream_, newest);
    newest = next;
  }
  if (newest == nullptr) return;
  const spa_buffer* buffer = newest->buffer;
  const spa_data* data = buffer->n_datas > 0 ? &buffer->datas[0] : nullptr;
  const uint32_t width = stream->width_, height = stream->height_;
  if (data != nullptr && data->data != nullptr && data->chunk != nullptr && data->chunk->size > 0 &&
      (data->chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) == 0 && width > 0 && height > 0) {
    const int64_t stride = data->chunk->stride > 0 ? data->chunk->stride : int64_t{width} * 4;
    const auto* source = static_cast<const uint8_t*>(data->data) + data->chunk->offset;
    const size_t row = size_t{width} * 4;
    if (static_cast<uint64_t>(stride) * (height - 1) + row <= data->chunk->size ||
        static_cast<uint64_t>(stride) * (height - 1) + row <= data->maxsize - data->chunk->offset) {
      std::lock_guard lock(stream->mutex_);
      stream->pixels_.resize(row * height);
      for (uint32_t y = 0; y < height; ++y) {
        std::memcpy(stream->pixels_.data() + row * y, source + stride * y, row);
      }
      stream->newest_ = StreamFrame{stream->pixels_.data(), width, height,
                                    static_cast<int64_t>(row), stream->newest_.sequence + 1};
    }
  }
  pw_stream_queue_buffer(stream->stream_, newest);
  stream->arrived_.notify_all();
}

uint64_t MonitorStream::sequence() const {
  std::lock_guard lock(mutex_);
  return newest_.sequence;
}

bool MonitorStream::withNewest(uint64_t after, std::chrono::steady_clock::time_point deadline,
                               const std::function<void(const StreamFrame&)>& use) {
  std::unique_lock lock(mutex_);
  // Woken by every frame and failure; the daemon's own end is checked at short intervals.
  while (newest_.sequence <= after) {
    if (failed() || std::chrono::steady_clock::now() >= deadline) return false;
    arrived_.wait_until(
        lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
  }
  use(newest_);
  return true;
}

}  // namespace halvorine::gnome
