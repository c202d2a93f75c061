#include "gnome/gnome_backend.h"

#include <cstdlib>

#include "gnome/gnome_capture_platform.h"
#include "gnome/gnome_desktop.h"
#include "gnome/mutter_session.h"

// The seams are a plain struct of pointers, returned alike by every module (clang warns about any
// class type in a C-linkage return).
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wreturn-type-c-linkage"
#endif

// The module's entry point (see platform/backend_module.h). The seams are made once and never
// freed: the helper ends with exit(), and Mutter ends the session when the process's bus
// connection closes.
extern "C" __attribute__((visibility("default"))) halvorine::BackendSeams halvorine_backend(
    bool forced) {
  using namespace halvorine::gnome;
  static auto* session = new MutterSession();
  // A session bus without Mutter's remote-desktop service is left to the backends that follow.
  if (!forced && !session->serviceOwned()) return {};
  // A one-shot process ends right after its answer: its last input must reach the clients first.
  static const bool settles = std::atexit([] { session->settle(); }) == 0;
  (void)settles;
  static auto* position = new std::shared_ptr<PointerPosition>(std::make_shared<PointerPosition>());
  static halvorine::Accessibility* accessibility = makeGnomeAccessibility(*session).release();
  static halvorine::Desktop* desktop = makeGnomeDesktop(*session, *position).release();
  static halvorine::CapturePlatform* capture = makeGnomeCapturePlatform(*position).release();
  return halvorine::BackendSeams{accessibility, desktop, capture};
}
