#pragma once

#include <mutex>

#include "platform/geometry.h"

namespace halvorine {

// Where this process last put the pointer, readable from any thread: a compositor that tells no
// client where the pointer is leaves the capture side (on a thread of its own) only the position
// the input side last set. (0, 0) before the first move.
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

}  // namespace halvorine
