#pragma once

#include <memory>

#include "gnome/gnome_desktop.h"
#include "platform/capture_platform.h"

namespace halvorine::gnome {

// Screen capture on GNOME: the frames of Mutter's monitor streams over PipeWire, on a worker
// thread with a bus connection and a screen-cast session of its own. The records carry the
// pointer position that the desktop last set.
std::unique_ptr<CapturePlatform> makeGnomeCapturePlatform(
    std::shared_ptr<PointerPosition> position);

}  // namespace halvorine::gnome
