#pragma once

#include <memory>

#include "kde/kde_connection.h"
#include "kde/kde_desktop.h"
#include "platform/capture_platform.h"
#include "platform/capture_worker.h"

namespace halvorine::kde {

// Capture on KDE: the displays are KWin's outputs (a display's id is the FNV-1a hash of the
// output's name, its bounds the output's logical place and size, its size the output's pixels).
// Grabbing fails at once with code 2, as the Wayland backend fails where no copy protocol is
// offered: no way to take frames from KWin was found to deliver any on a headless KWin (see
// docs/kde.md), so the answer says the capture failed instead of waiting for one.
// Listing runs on a worker thread with a connection of its own, started with the first capture.
class KdeCapturePlatform final : public CapturePlatform {
 public:
  KdeCapturePlatform(Connection& mainConnection, std::shared_ptr<const PointerPosition> pointer,
                     Connection::Options workerOptions = {});
  ~KdeCapturePlatform() override;

  uint32_t mainDisplayId(Deadline deadline) override;
  Rect displayBounds(uint32_t displayId, Deadline deadline) override;
  void listDisplays(Deadline deadline, DisplayListCompletion completion) override;
  void grabDisplay(const ListedDisplay& display, PixelSize size, Deadline deadline,
                   FrameCompletion completion) override;
  Point currentMouseLocation(Deadline deadline) override;

 private:
  Connection& connection();

  Connection& main_;
  std::shared_ptr<const PointerPosition> pointer_;
  Connection worker_;
  // Last: stopped before the members its jobs use go.
  CaptureWorker jobs_;
};

}  // namespace halvorine::kde
