#include "command_channel/answer_output.h"

#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <limits>

#include "common/write_all.h"

namespace halvorine {

namespace {
// The default limit for unprivileged processes (/proc/sys/fs/pipe-max-size).
constexpr int pipeCapacity = 1 << 20;

// Asks the kernel's socket diagnostics about the Unix socket with inode `inode` and copies the
// attribute `attribute` (of `size` bytes) of the answer into `out`.
bool askUnixDiag(uint32_t inode, uint32_t show, uint16_t attribute, void* out, size_t size) {
  const int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return false;
  struct {
    nlmsghdr header;
    unix_diag_req request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.request.sdiag_family = AF_UNIX;
  message.request.udiag_states = ~0u;
  message.request.udiag_ino = inode;
  message.request.udiag_show = show;
  message.request.udiag_cookie[0] = message.request.udiag_cookie[1] = ~0u;  // no cookie
  alignas(nlmsghdr) char reply[1024];
  bool found = false;
  // The kernel answers within send(), so the reply is there at once.
  const ssize_t n = ::send(nl, &message, sizeof message, 0) == sizeof message
                        ? ::recv(nl, reply, sizeof reply, MSG_DONTWAIT)
                        : -1;
  const auto* header = reinterpret_cast<const nlmsghdr*>(reply);
  if (n > 0 && NLMSG_OK(header, static_cast<size_t>(n)) &&
      header->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
      header->nlmsg_len >= NLMSG_LENGTH(sizeof(unix_diag_msg))) {
    const auto* start =
        static_cast<const char*>(NLMSG_DATA(header)) + NLMSG_ALIGN(sizeof(unix_diag_msg));
    int left = static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof(unix_diag_msg)));
    for (const auto* a = reinterpret_cast<const rtattr*>(start); RTA_OK(a, left);
         a = RTA_NEXT(a, left)) {
      if (a->rta_type == attribute && RTA_PAYLOAD(a) >= size) {
        std::memcpy(out, RTA_DATA(a), size);
        found = true;
        break;
      }
    }
  }
  ::close(nl);
  return found;
}

}  // namespace

int unixPeerUnreadBytes(int fd) {
  struct stat st {};
  uint32_t peer = 0;
  unix_diag_rqlen queue{};
  if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode) ||
      !askUnixDiag(static_cast<uint32_t>(st.st_ino), UDIAG_SHOW_PEER, UNIX_DIAG_PEER, &peer,
                   sizeof peer) ||
      peer == 0 || !askUnixDiag(peer, UDIAG_SHOW_RQLEN, UNIX_DIAG_RQLEN, &queue, sizeof queue) ||
      queue.udiag_rqueue > static_cast<uint32_t>(std::numeric_limits<int>::max())) {
    return -1;
  }
  return static_cast<int>(queue.udiag_rqueue);
}

AnswerOutput::AnswerOutput(int fd, std::chrono::milliseconds stallLimit)
    : fd_(fd), stallLimit_(stallLimit) {
  struct stat st {};
  socket_ = ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
  int domain = 0, type = 0;
  socklen_t domainLength = sizeof domain, typeLength = sizeof type;
  unixStream_ = socket_ && ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &domainLength) == 0 &&
                ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) == 0 &&
                domain == AF_UNIX && type == SOCK_STREAM;
}

int AnswerOutput::unreadBytes() {
  if (unixStream_ && peerQueue_ != PeerQueue::unreadable) {
    const int unread = unixPeerUnreadBytes(fd_);
    // One measure for the whole life of the writer: figures of the two kinds do not compare.
    if (unread >= 0 || peerQueue_ == PeerQueue::readable) {
      peerQueue_ = PeerQueue::readable;
      return unread;
    }
    peerQueue_ = PeerQueue::unreadable;
  }
  return halvorine::unreadBytes(fd_, socket_);
}

AnswerOutput AnswerOutput::forStandardOutput(std::chrono::milliseconds stallLimit) {
  struct stat st {};
  if (::fstat(STDOUT_FILENO, &st) == 0 && S_ISFIFO(st.st_mode)) {
    // A capture line of a megabyte then goes into the pipe in one write instead of sixteen turns
    // of the reader; a system that allows less keeps the pipe as it is.
    ::fcntl(STDOUT_FILENO, F_SETPIPE_SZ, pipeCapacity);
    // Opening the pipe anew gives a file description of our own; O_NONBLOCK on it leaves the
    // host's description untouched. Without /proc, or once the reader is gone, the pipe stays
    // blocking: a gone reader still ends the writes with EPIPE.
    const int fd = ::open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      struct stat again {};
      if (::fstat(fd, &again) == 0 && again.st_ino == st.st_ino && again.st_dev == st.st_dev) {
        ::dup3(fd, STDOUT_FILENO, 0);
      }
      ::close(fd);
    }
  }
  return AnswerOutput(STDOUT_FILENO, stallLimit);
}

bool AnswerOutput::write(std::string_view data) {
  return writeAll(fd_, data, stallLimit_, socket_, [this] { return unreadBytes(); });
}

bool AnswerOutput::write(const HelperOutput& result) {
  line_.clear();
  if (!appendHelperOutputLine(line_, result)) return write(jsonEncodeFailedLine);
  return write(std::string_view(line_));
}

}  // namespace halvorine
