#include "linux_desktop/wayland_client.h"

#include <poll.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>

namespace halvorine::linux_desktop {

namespace {

// libwayland reports broken connections on standard error; the helper tells them in its answers.
void silentLog(const char*, va_list) {}

}  // namespace

int millisecondsLeft(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

WaylandClient::WaylandClient(Options options) : options_(std::move(options)) {
  wl_log_set_handler_client(silentLog);
}

WaylandClient::~WaylandClient() {
  // The derived class has dropped the connection already; this only guards against a leak.
  if (display_ != nullptr) wl_display_disconnect(display_);
}

void WaylandClient::drop() {
  // Objects of other classes made on this connection go first: their proxies die with it.
  for (auto& [id, handler] : dropHandlers_) handler();
  detach();
  if (display_ != nullptr) wl_display_disconnect(display_);
  display_ = nullptr;
}

int WaylandClient::onDrop(std::function<void()> handler) {
  dropHandlers_.emplace_back(++lastHandlerId_, std::move(handler));
  return lastHandlerId_;
}

void WaylandClient::removeDropHandler(int id) {
  std::erase_if(dropHandlers_, [&](const auto& h) { return h.first == id; });
}

bool WaylandClient::fail(int error) {
  lastError_ = error != 0 ? error : EPIPE;
  drop();
  return false;
}

bool WaylandClient::open() {
  display_ =
      wl_display_connect(options_.displayName.empty() ? nullptr : options_.displayName.c_str());
  if (display_ == nullptr) {
    lastError_ = errno != 0 ? errno : ENOENT;
    return false;
  }
  ++generation_;
  attach(display_);
  // The first round trip announces the globals; the second brings what the bound ones tell
  // (outputs' names and places, the seat's capabilities).
  if (!roundtrip() || !roundtrip()) return false;
  lastError_ = 0;
  return true;
}

bool WaylandClient::alive() {
  if (display_ == nullptr) return false;
  if (wl_display_get_error(display_) != 0) return fail(wl_display_get_error(display_));
  pollfd p{wl_display_get_fd(display_), POLLIN, 0};
  if (::poll(&p, 1, 0) < 0) return fail(errno);
  // A compositor that has gone may have sent events before it closed the socket: reading those
  // would take the connection for a live one until the next look.
  if ((p.revents & (POLLHUP | POLLERR)) != 0) return fail(EPIPE);
  if ((p.revents & POLLIN) != 0) {
    // Events are waiting: read them without blocking.
    if (wl_display_prepare_read(display_) == 0) {
      if (wl_display_read_events(display_) < 0) return fail(errno);
    }
    if (wl_display_dispatch_pending(display_) < 0) return fail(wl_display_get_error(display_));
  }
  return true;
}

wl_display* WaylandClient::get() {
  if (display_ != nullptr && alive()) return display_;
  if (display_ == nullptr && !open()) {
    drop();
    return nullptr;
  }
  return display_;
}

WaylandClient::DeadlineScope::DeadlineScope(WaylandClient& connection,
                                            std::chrono::steady_clock::time_point deadline)
    : connection_(connection), previous_(connection.deadline_) {
  connection_.deadline_ = deadline;
}

WaylandClient::DeadlineScope::~DeadlineScope() {
  connection_.deadline_ = previous_;
}

std::chrono::steady_clock::time_point WaylandClient::waitDeadline() const {
  const auto own = std::chrono::steady_clock::now() + options_.timeout;
  return deadline_ ? std::min(own, *deadline_) : own;
}

bool WaylandClient::flush() {
  if (display_ == nullptr) return false;
  const auto deadline = waitDeadline();
  while (wl_display_flush(display_) < 0) {
    if (errno != EAGAIN) return fail(errno);
    pollfd p{wl_display_get_fd(display_), POLLOUT, 0};
    const int n = ::poll(&p, 1, millisecondsLeft(deadline));
    if (n < 0 && errno != EINTR) return fail(errno);
    if (n == 0) return fail(ETIMEDOUT);
    if ((p.revents & (POLLHUP | POLLERR)) != 0) return fail(EPIPE);
  }
  return true;
}

bool WaylandClient::dispatchPending() {
  if (display_ == nullptr) return false;
  if (wl_display_dispatch_pending(display_) < 0) return fail(wl_display_get_error(display_));
  return true;
}

int WaylandClient::waitUntil(const std::function<bool()>& done) {
  const auto deadline = waitDeadline();
  const auto pending = [&] {
    return wl_display_dispatch_pending(display_) < 0 ? std::max(wl_display_get_error(display_), 1)
                                                     : 0;
  };
  for (;;) {
    if (const int e = pending()) return e;
    if (done()) return 0;
    while (wl_display_prepare_read(display_) != 0) {
      if (const int e = pending()) return e;
    }
    if (done()) {
      wl_display_cancel_read(display_);
      return 0;
    }
    // wl_display_flush does not block: a full socket is waited for by the poll below, whose
    // deadline also covers a compositor that stops reading.
    if (wl_display_flush(display_) < 0 && errno != EAGAIN) {
      const int error = errno;
      wl_display_cancel_read(display_);
      return error;
    }
    pollfd p{wl_display_get_fd(display_), POLLIN, 0};
    const int n = ::poll(&p, 1, millisecondsLeft(deadline));
    if (n < 0 && errno == EINTR) {
      wl_display_cancel_read(display_);
      continue;
    }
    if (n <= 0) {
      const int error = n == 0 ? ETIMEDOUT : errno;
      wl_display_cancel_read(display_);
      return error;
    }
    if ((p.revents & POLLIN) == 0) {
      wl_display_cancel_read(display_);
      return EPIPE;
    }
    if (wl_display_read_events(display_) < 0) return errno != 0 ? errno : EPIPE;
  }
}

bool WaylandClient::dispatchUntil(const std::function<bool()>& done) {
  if (display_ == nullptr) return false;
  const int error = waitUntil(done);
  return error == 0 || fail(error);
}

bool WaylandClient::roundtrip() {
  if (display_ == nullptr) return false;
  bool done = false;
  wl_callback* callback = wl_display_sync(display_);
  static const wl_callback_listener listener = {
      .done = [](void* data, wl_callback*, uint32_t) { *static_cast<bool*>(data) = true; }};
  wl_callback_add_listener(callback, &listener, &done);
  const int error = waitUntil([&] { return done; });
  // The proxy has to go before a failed connection is closed.
  wl_callback_destroy(callback);
  return error == 0 || fail(error);
}

}  // namespace halvorine::linux_desktop
