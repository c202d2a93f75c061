#pragma once

#include <memory>
#include <mutex>

#include "kde/kde_connection.h"
#include "platform/accessibility.h"
#include "platform/desktop.h"

namespace halvorine::kde {

// Where this process last put the pointer, readable from any thread: capture reports it while
// the input side moves the pointer. No Wayland client can read the global pointer.
class PointerPosition {
 public:
  Point get() const {
    std::lock_guard lock(mutex_);
    return point_;
  }
  void set(Point point) {
    std::lock_guard lock(mutex_);
    point_ = point;
  }

 private:
  mutable std::mutex mutex_;
  Point point_;
};

// Trust on KDE: KWin offers its fake input to this program (a desktop file names it) and has
// taken its authentication. There is no dialog to show for a prompt.
std::unique_ptr<Accessibility> makeKdeAccessibility(Connection& connection);
// Input through KWin's fake input over `connection`; the pointer's moves are recorded in
// `position`.
std::unique_ptr<Desktop> makeKdeDesktop(Connection& connection,
                                        std::shared_ptr<PointerPosition> position);

}  // namespace halvorine::kde
