#include "kde/kde_backend.h"

#include <systemd/sd-bus.h>

#include <cstdlib>

#include "kde/kde_capture_platform.h"
#include "kde/kde_connection.h"
#include "kde/kde_desktop.h"

namespace {

// KWin runs in this session: org.kde.KWin has an owner on the session bus. The bus answers this
// even while the compositor itself is busy, so the choice of backend never waits on KWin.
bool kwinOnSessionBus() {
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) return false;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int owned = 0;
  const bool answered = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                           "org.freedesktop.DBus", "NameHasOwner", &error, &reply,
                                           "s", "org.kde.KWin") >= 0 &&
                        sd_bus_message_read(reply, "b", &owned) >= 0;
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_flush_close_unref(bus);
  return answered && owned != 0;
}

}  // namespace

// The module's entry point (see platform/backend_module.h). The seams are made once and never
// freed: the helper ends with exit(), which must not wait for any teardown of the connection.
extern "C" __attribute__((visibility("default"))) halvorine::BackendSeams halvorine_backend(
    bool forced) {
  using namespace halvorine::kde;
  // Another desktop is left to the backends that follow. On KWin the backend serves also a
  // helper that KWin does not let use fake input: it answers "not trusted".
  if (!forced && !kwinOnSessionBus()) return {};
  static Connection* connection = new Connection();
  static halvorine::Accessibility* accessibility = makeKdeAccessibility(*connection).release();
  // The capture records carry the pointer position that the desktop last set.
  static auto* position = new std::shared_ptr<PointerPosition>(std::make_shared<PointerPosition>());
  static halvorine::Desktop* desktop = makeKdeDesktop(*connection, *position).release();
  static halvorine::CapturePlatform* capture = new KdeCapturePlatform(*connection, *position);
  // A client that closes its socket may lose what KWin has not read yet: the requests sent last
  // (the moves that no request waited for) are confirmed before the process ends.
  static const bool confirmAtExit = [] {
    std::atexit([] {
      if (connection->connected()) connection->roundtrip();
    });
    return true;
  }();
  (void)confirmAtExit;
  return halvorine::BackendSeams{accessibility, desktop, capture};
}
