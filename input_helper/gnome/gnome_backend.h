#pragma once

#include "platform/accessibility.h"
#include "platform/capture_platform.h"
#include "platform/desktop.h"

// The GNOME backend is a module that the input helper loads only when it is chosen, so that the
// X11 path never loads libsystemd, libpipewire, libwayland or libxkbcommon. Its one entry point
// makes the seams over one remote-desktop session of Mutter; they live as long as the process.
namespace halvorine::gnome {

struct BackendSeams {
  Accessibility* accessibility = nullptr;
  Desktop* desktop = nullptr;
  CapturePlatform* capture = nullptr;
};

inline constexpr const char* backendModuleName = "libhalvorine-gnome.so";
inline constexpr const char* backendEntryPoint = "halvorine_gnome_backend";
using BackendEntry = BackendSeams (*)();

}  // namespace halvorine::gnome
