#include "kde/kde_capture_platform.h"

#include <string>
#include <utility>

#include "platform/capture_stages.h"

namespace halvorine::kde {

namespace {

// What ends a wait on the worker is the deadline of the request it works for.
constexpr auto workerTimeout = std::chrono::seconds(30);

// Failure codes shared with the Wayland backend: no compositor, an output that has gone.
constexpr int64_t noCaptureMethod = 1;
constexpr int64_t outputGone = 3;

Connection::Options withWorkerTimeout(Connection::Options options) {
  options.timeout = workerTimeout;
  return options;
}

}  // namespace

KdeCapturePlatform::KdeCapturePlatform(Connection& mainConnection,
                                       std::shared_ptr<const PointerPosition> pointer,
                                       Connection::Options workerOptions)
    : main_(mainConnection),
      pointer_(std::move(pointer)),
      worker_(withWorkerTimeout(std::move(workerOptions))) {}

KdeCapturePlatform::~KdeCapturePlatform() {
  jobs_.stop();
}

uint32_t KdeCapturePlatform::mainDisplayId(Deadline deadline) {
  Connection::DeadlineScope scope(connection(), deadline);
  const Output* main = nullptr;
  const std::vector<Output> outputs = connection().refreshOutputs();
  main = mainOutput(outputs);
  return main != nullptr ? main->displayId : 0;
}

Rect KdeCapturePlatform::displayBounds(uint32_t displayId, Deadline deadline) {
  Connection::DeadlineScope scope(connection(), deadline);
  for (const Output& output : connection().refreshOutputs()) {
    if (output.displayId == displayId) return output.bounds;
  }
  return Rect::null();
}

void KdeCapturePlatform::listDisplays(Deadline deadline, DisplayListCompletion completion) {
  jobs_.post([this, deadline, completion = std::move(completion)] {
    Connection::DeadlineScope scope(worker_, deadline);
    const std::vector<Output> outputs = worker_.refreshOutputs();
    if (!worker_.connected()) {
      completion(std::nullopt, PlatformError{worker_.lastErrorCode()});
      return;
    }
    std::vector<ListedDisplay> displays;
    displays.reserve(outputs.size());
    for (const Output& o : outputs) {
      const bool haveMode = o.pixelWidth > 0 && o.pixelHeight > 0;
      displays.push_back(
          {.displayId = o.displayId,
           .width = haveMode ? o.pixelWidth : static_cast<int64_t>(o.bounds.width),
           .height = haveMode ? o.pixelHeight : static_cast<int64_t>(o.bounds.height),
           .bounds = o.bounds});
    }
    completion(std::move(displays), std::nullopt);
  });
}

// The output is found by its identifier as KWin shows it now, so one that moved or changed size
// is taken as it is; one that has gone fails the grab. KWin cannot scale: the frame comes at the
// output's pixel size whatever size is wanted.
void KdeCapturePlatform::grabDisplay(const ListedDisplay& display, PixelSize, Deadline deadline,
                                     FrameCompletion completion) {
  jobs_.post([this, id = display.displayId, deadline, completion = std::move(completion)] {
    captureStageReached(CaptureStage::workerStarted);
    Connection::DeadlineScope scope(worker_, deadline);
    std::string name;
    for (const Output& output : worker_.refreshOutputs()) {
      if (output.displayId == id) name = output.name;
    }
    if (name.empty()) {
      completion(nullptr, PlatformError{worker_.connected() ? outputGone : noCaptureMethod});
      return;
    }
    const ScreenShot::Error error = screenshot_.capture(name, deadline);
    if (error != ScreenShot::none) {
      completion(nullptr, PlatformError{error});
      return;
    }
    const ScreenShot::Image image = screenshot_.image();
    Frame frame{.pixels = image.pixels,
                .width = image.width,
                .height = image.height,
                .bytesPerRow = image.bytesPerRow};
    completion(&frame, std::nullopt);
  });
}

Point KdeCapturePlatform::currentMouseLocation(Deadline) {
  return pointer_ ? pointer_->get() : Point{};
}

Connection& KdeCapturePlatform::connection() {
  return jobs_.onWorker() ? worker_ : main_;
}

}  // namespace halvorine::kde
