#pragma once

#include "platform/accessibility.h"
#include "platform/capture_platform.h"
#include "platform/desktop.h"

// The KDE backend is a module that the input helper loads only when it is chosen, so that no
// other path loads libwayland and libxkbcommon. Its one entry point makes the backend's seams
// over one connection to the KWin that WAYLAND_DISPLAY names; they live as long as the process.
namespace halvorine::kde {

struct BackendSeams {
  Accessibility* accessibility = nullptr;
  Desktop* desktop = nullptr;
  CapturePlatform* capture = nullptr;
};

inline constexpr const char* backendModuleName = "libhalvorine-kde.so";
inline constexpr const char* backendEntryPoint = "halvorine_kde_backend";
using BackendEntry = BackendSeams (*)();

}  // namespace halvorine::kde
