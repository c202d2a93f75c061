#pragma once

#include "platform/backend_module.h"

// The GNOME backend is a module (see platform/backend_module.h), so that the X11 path never loads
// libsystemd, libpipewire, libwayland or libxkbcommon: its seams work over one remote-desktop
// session of Mutter on the session bus (the capture platform's worker has a connection and a
// screen-cast session of its own). The session is its own when org.gnome.Mutter.RemoteDesktop
// has an owner on the session bus.
namespace halvorine::gnome {

inline constexpr const char* backendModuleName = "libhalvorine-gnome.so";

}  // namespace halvorine::gnome
