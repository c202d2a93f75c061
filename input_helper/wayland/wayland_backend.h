#pragma once

#include "platform/backend_module.h"

// The Wayland backend for wlroots compositors is a module (see platform/backend_module.h): its
// seams work over one connection to the compositor WAYLAND_DISPLAY names (the capture platform's
// worker opens one more). The session is its own when the compositor offers the virtual pointer
// and the virtual keyboard.
namespace halvorine::wayland {

inline constexpr const char* backendModuleName = "libhalvorine-wayland.so";

}  // namespace halvorine::wayland
