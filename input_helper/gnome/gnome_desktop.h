#pragma once

#include <cstdint>
#include <memory>

#include "gnome/mutter_session.h"
#include "platform/accessibility.h"
#include "platform/desktop.h"
#include "platform/pointer_position.h"

namespace halvorine::gnome {

using halvorine::PointerPosition;

// The GNOME implementations of the input seams over one Mutter remote-desktop session.
std::unique_ptr<Accessibility> makeGnomeAccessibility(MutterSession& session);
std::unique_ptr<Desktop> makeGnomeDesktop(MutterSession& session,
                                          std::shared_ptr<PointerPosition> position);

}  // namespace halvorine::gnome
