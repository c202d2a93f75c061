#include "kde/kde_screenshot.h"

#include <fcntl.h>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "linux_desktop/wayland_client.h"

namespace halvorine::kde {

namespace {

// QImage's formats that are 32-bit pixels blue, green, red, alpha in memory on a little-endian
// machine: RGB32, ARGB32, ARGB32_Premultiplied (an opaque screen has the same colours in each).
bool readableFormat(uint32_t format) {
  return format == 4 || format == 5 || format == 6;
}

struct Call {
  bool answered = false;
  bool failed = false;
  uint32_t width = 0, height = 0, stride = 0, format = 0;
};

// Reads the answer's map of results: the numbers it needs, whatever else it holds.
void readResults(sd_bus_message* reply, Call& call) {
  if (sd_bus_message_enter_container(reply, 'a', "{sv}") < 0) return;
  while (sd_bus_message_enter_container(reply, 'e', "sv") > 0) {
    const char* key = nullptr;
    char type = 0;
    const char* contents = nullptr;
    if (sd_bus_message_read(reply, "s", &key) < 0 ||
        sd_bus_message_peek_type(reply, &type, &contents) < 0) {
      return;
    }
    uint32_t* field = nullptr;
    if (std::strcmp(key, "width") == 0) field = &call.width;
    if (std::strcmp(key, "height") == 0) field = &call.height;
    if (std::strcmp(key, "stride") == 0) field = &call.stride;
    if (std::strcmp(key, "format") == 0) field = &call.format;
    if (field != nullptr && contents != nullptr && std::strcmp(contents, "u") == 0) {
      if (sd_bus_message_read(reply, "v", "u", field) < 0) return;
    } else if (sd_bus_message_skip(reply, "v") < 0) {
      return;
    }
    if (sd_bus_message_exit_container(reply) < 0) return;
  }
}

int answerHandler(sd_bus_message* reply, void* data, sd_bus_error*) {
  auto* call = static_cast<Call*>(data);
  call->answered = true;
  if (sd_bus_message_is_method_error(reply, nullptr)) {
    call->failed = true;
  } else {
    readResults(reply, *call);
  }
  return 0;
}

}  // namespace

ScreenShot::~ScreenShot() {
  if (bus_ != nullptr) sd_bus_flush_close_unref(bus_);
}

ScreenShot::Error ScreenShot::capture(const std::string& outputName,
                                      std::chrono::steady_clock::time_point deadline) {
  image_ = Image{};
  if (bus_ != nullptr && sd_bus_is_open(bus_) <= 0) {
    sd_bus_flush_close_unref(bus_);
    bus_ = nullptr;
  }
  if (bus_ == nullptr && sd_bus_open_user(&bus_) < 0) {
    bus_ = nullptr;
    return noService;
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return badImage;
  sd_bus_message* message = nullptr;
  bool built =
      sd_bus_message_new_method_call(bus_, &message, "org.kde.KWin", "/org/kde/KWin/ScreenShot2",
                                     "org.kde.KWin.ScreenShot2", "CaptureScreen") >= 0 &&
      sd_bus_message_append(message, "s", outputName.c_str()) >= 0 &&
      sd_bus_message_append(message, "a{sv}", 2, "native-resolution", "b", 1, "include-cursor", "b",
                            0) >= 0 &&
      sd_bus_message_append(message, "h", fds[1]) >= 0;
  // The message holds a copy of the write end: KWin's is the only one left.
  ::close(fds[1]);
  Call call;
  sd_bus_slot* slot = nullptr;
  const auto usecLeft = static_cast<uint64_t>(linux_desktop::millisecondsLeft(deadline)) * 1000 + 1;
  if (built) built = sd_bus_call_async(bus_, &slot, message, answerHandler, &call, usecLeft) >= 0;
  sd_bus_message_unref(message);
  if (!built) {
    ::close(fds[0]);
    sd_bus_flush_close_unref(bus_);
    bus_ = nullptr;
    return noService;
  }

  size_t received = 0;
  Error result = timedOut;
  for (;;) {
    while (sd_bus_process(bus_, nullptr) > 0) {
    }
    if (call.answered && call.failed) {
      result = refused;
      break;
    }
    const size_t expected = static_cast<size_t>(call.stride) * call.height;
    if (call.answered && (!readableFormat(call.format) || call.stride < call.width * 4 ||
                          call.width == 0 || call.height == 0)) {
      result = badImage;
      break;
    }
    if (call.answered && received >= expected) {
      result = none;
      break;
    }
    // Room for what is still to come: the whole image once its size is known.
    const size_t want = call.answered ? expected : received + (1 << 20);
    if (buffer_.size() < want) buffer_.resize(want);
    const ssize_t n = ::read(fds[0], buffer_.data() + received, want - received);
    if (n > 0) {
      received += static_cast<size_t>(n);
      continue;
    }
    if (n == 0 && call.answered) {
      result = badImage;  // the pipe ended before the image did
      break;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
      result = badImage;
      break;
    }
    const int left = linux_desktop::millisecondsLeft(deadline);
    if (left == 0) break;
    pollfd p[2] = {{fds[0], n == 0 ? short(0) : short(POLLIN), 0},
                   {sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), 0}};
    if (::poll(p, 2, left) < 0 && errno != EINTR) break;
    if ((p[1].revents & (POLLHUP | POLLERR)) != 0) {
      result = noService;
      break;
    }
  }
  sd_bus_slot_unref(slot);
  ::close(fds[0]);
  if (result == noService) {
    sd_bus_flush_close_unref(bus_);
    bus_ = nullptr;
  }
  if (result != none) return result;
  image_ = Image{buffer_.data(), call.width, call.height, call.stride};
  return none;
}

}  // namespace halvorine::kde
