#include "gnome/gnome_capture_platform.h"

#include <cerrno>
#include <thread>
#include <utility>

namespace halvorine::gnome {

namespace {

class GnomeCapturePlatform final : public CapturePlatform {
 public:
  explicit GnomeCapturePlatform(std::shared_ptr<PointerPosition> position)
      : position_(std::move(position)) {}
  uint32_t mainDisplayId(Deadline) override { return 0; }
  Rect displayBounds(uint32_t, Deadline) override { return Rect::null(); }
  void listDisplays(Deadline, DisplayListCompletion completion) override {
    std::thread([&] { completion(std::nullopt, PlatformError{ENOSYS}); }).join();
  }
  void grabDisplay(const ListedDisplay&, PixelSize, Deadline, FrameCompletion completion) override {
    std::thread([&] { completion(nullptr, PlatformError{ENOSYS}); }).join();
  }
  Point currentMouseLocation(Deadline) override { return position_->get(); }

 private:
  std::shared_ptr<PointerPosition> position_;
};

}  // namespace

std::unique_ptr<CapturePlatform> makeGnomeCapturePlatform(
    std::shared_ptr<PointerPosition> position) {
  return std::make_unique<GnomeCapturePlatform>(std::move(position));
}

}  // namespace halvorine::gnome
