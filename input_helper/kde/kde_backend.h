#pragma once

#include "platform/backend_module.h"

// The KDE Plasma backend is a module (see platform/backend_module.h): its seams work over one
// connection to the KWin that WAYLAND_DISPLAY names (the capture platform's worker opens one
// more). The session is its own when the compositor is KWin.
namespace halvorine::kde {

inline constexpr const char* backendModuleName = "libhalvorine-kde.so";

}  // namespace halvorine::kde
