#include "wayland/wayland_backend.h"

#include "wayland/wayland_capture_platform.h"
#include "wayland/wayland_connection.h"
#include "wayland/wayland_desktop.h"

// The module's entry point (see platform/backend_module.h). The seams are made once and never
// freed: the helper ends with exit(), which must not wait for any teardown of the connection.
extern "C" __attribute__((visibility("default"))) halvorine::BackendSeams halvorine_backend(
    bool forced) {
  using namespace halvorine::wayland;
  static Connection* connection = new Connection();
  // A compositor without the wlroots input protocols is left to the backends that follow.
  if (!forced && !connection->trusted()) return {};
  static halvorine::Accessibility* accessibility = makeWaylandAccessibility(*connection).release();
  // The capture records carry the pointer position that the desktop last set.
  static auto* position = new std::shared_ptr<PointerPosition>(std::make_shared<PointerPosition>());
  static halvorine::Desktop* desktop = makeWaylandDesktop(*connection, *position).release();
  static halvorine::CapturePlatform* capture = new WaylandCapturePlatform(*connection, *position);
  return halvorine::BackendSeams{accessibility, desktop, capture};
}
