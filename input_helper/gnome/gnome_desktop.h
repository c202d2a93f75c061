#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "gnome/mutter_session.h"
#include "platform/accessibility.h"
#include "platform/desktop.h"

namespace halvorine::gnome {

// Where this process last put the pointer, readable from any thread (the capture records carry
// it); (0, 0) before the first move.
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

// The GNOME implementations of the input seams over one Mutter remote-desktop session.
std::unique_ptr<Accessibility> makeGnomeAccessibility(MutterSession& session);
std::unique_ptr<Desktop> makeGnomeDesktop(MutterSession& session,
                                          std::shared_ptr<PointerPosition> position);

// The physical key (evdev code) that a code of the helper's key table names on a US keyboard;
// nullopt for a code the table does not have.
std::optional<uint32_t> evdevKeyForVirtualKey(uint16_t code);

}  // namespace halvorine::gnome
