#include "kde/kde_capture_platform.h"

#include <utility>

namespace halvorine::kde {

namespace {

// What ends a wait on the worker is the deadline of the request it works for.
constexpr auto workerTimeout = std::chrono::seconds(30);

// The code the Wayland backend gives where the compositor offers no way to copy an output, so
// that a host reads the same failure on KDE as before there was a KDE backend.
constexpr int64_t noCaptureMethod = 2;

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

void KdeCapturePlatform::grabDisplay(const ListedDisplay&, PixelSize, Deadline,
                                     FrameCompletion completion) {
  jobs_.post([completion = std::move(completion)] {
    completion(nullptr, PlatformError{noCaptureMethod});
  });
}

Point KdeCapturePlatform::currentMouseLocation(Deadline) {
  return pointer_ ? pointer_->get() : Point{};
}

Connection& KdeCapturePlatform::connection() {
  return jobs_.onWorker() ? worker_ : main_;
}

}  // namespace halvorine::kde
