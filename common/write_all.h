#pragma once

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string_view>

namespace halvorine {

// Bytes written to `fd` that its reader has not taken yet: the unread bytes of a pipe
// (FIONREAD works on the write end too) or the send queue of a socket; -1 when the system cannot
// tell.
inline int unreadBytes(int fd, bool socket) {
  int queued = 0;
  if (::ioctl(fd, socket ? SIOCOUTQ : FIONREAD, &queued) != 0 || queued < 0) return -1;
  return queued;
}

// Writes every byte of `data` to `fd`, retrying after interruptions and partial writes. Returns
// false when the reader has gone (EPIPE with SIGPIPE ignored, a closed or unwritable descriptor)
// or, on a non-blocking descriptor, when the reader has taken no byte for `stallLimit`: a reader
// that stops reading must not keep the writer waiting forever. A socket is written with
// non-blocking sends that raise no SIGPIPE.
//
// A full pipe turns writable only when a whole page of it has been read, so a slow reader would
// look stalled while it is reading; while waiting, the writer therefore looks every second
// whether the unread bytes went down, and counts the limit from the last time they did. `unread`
// tells them when the caller knows better than unreadBytes() (-1: cannot tell).
inline bool writeAll(int fd, std::string_view data,
                     std::chrono::milliseconds stallLimit = std::chrono::seconds(30),
                     bool socket = false, const std::function<int()>& unread = {}) {
  constexpr std::chrono::milliseconds lookEvery{1000};
  auto lastProgress = std::chrono::steady_clock::now();
  int lastUnread = -1;
  while (!data.empty()) {
    const ssize_t n = socket ? ::send(fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL)
                             : ::write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      lastProgress = std::chrono::steady_clock::now();
      lastUnread = -1;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const auto now = std::chrono::steady_clock::now();
      const int nowUnread = unread ? unread() : unreadBytes(fd, socket);
      if (nowUnread >= 0 && nowUnread < lastUnread) lastProgress = now;
      lastUnread = nowUnread;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(lastProgress + stallLimit - now);
      if (left.count() <= 0) return false;  // the reader has stopped taking anything
      pollfd p{fd, POLLOUT, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(std::min(left, lookEvery).count()));
      if (ready < 0 && errno != EINTR) return false;
      if (ready > 0 && (p.revents & POLLNVAL) != 0) return false;
      continue;  // POLLERR and POLLHUP show up as EPIPE on the next write
    }
    return false;  // EPIPE, EBADF, ...: nobody will read this
  }
  return true;
}

}  // namespace halvorine
