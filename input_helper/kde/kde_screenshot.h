#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

struct sd_bus;

namespace halvorine::kde {

// Screenshots of one output through KWin's org.kde.KWin.ScreenShot2 on the session bus
// (DBUS_SESSION_BUS_ADDRESS): KWin writes the raw image into a pipe handed over with the call and
// answers its width, height, stride and format. The pipe is read while the call is under way, as
// KWin fills it before it answers (a reader that waits for the answer first never gets one). The
// bus connection and the image buffer are kept across calls. Not thread-safe.
class ScreenShot {
 public:
  enum Error : int {
    none = 0,
    noService = 2,   // no session bus, or no screenshot service on it
    refused = 8,     // KWin answered with an error (not authorised, no such screen)
    badImage = 9,    // not a 32-bit image, or the pipe ended short
    timedOut = 110,  // nothing complete by the deadline
  };
  struct Image {
    const uint8_t* pixels = nullptr;  // blue, green, red, unused byte
    int64_t width = 0;
    int64_t height = 0;
    int64_t bytesPerRow = 0;
  };

  ScreenShot() = default;
  ~ScreenShot();
  ScreenShot(const ScreenShot&) = delete;
  ScreenShot& operator=(const ScreenShot&) = delete;

  // The output of that name as KWin shows it, without the cursor, at its own pixel size.
  Error capture(const std::string& outputName, std::chrono::steady_clock::time_point deadline);
  Image image() const { return image_; }

 private:
  sd_bus* bus_ = nullptr;
  std::vector<uint8_t> buffer_;
  Image image_;
};

}  // namespace halvorine::kde
