#pragma once

#include <memory>

#include "kde/kde_connection.h"
#include "kde/kde_desktop.h"
#include "kde/kde_screenshot.h"
#include "platform/capture_platform.h"
#include "platform/capture_worker.h"

namespace halvorine::kde {

// Capture on KDE: the displays are KWin's outputs (a display's id is the FNV-1a hash of the
// output's name, its bounds the output's logical place and size, its size the output's pixels).
// A grab is a screenshot of the output through KWin's ScreenShot2 service (ScreenShot), without
// the cursor, at the output's pixel size. Listing and grabbing run on one worker thread with a
// connection of its own, started with the first capture.
//
// Failure codes of a grab: 1 KWin cannot be reached, 3 the output has gone, and ScreenShot's
// errors (2 no session bus or no screenshot service, 8 refused, 9 an image the helper cannot
// read, 110 nothing by the deadline).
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
  ScreenShot screenshot_;
  // Last: stopped before the members its jobs use go.
  CaptureWorker jobs_;
};

}  // namespace halvorine::kde
