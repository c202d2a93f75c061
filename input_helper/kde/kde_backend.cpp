#include "kde/kde_backend.h"

#include <cstdlib>

#include "kde/kde_capture_platform.h"
#include "kde/kde_connection.h"
#include "kde/kde_desktop.h"

// The module's entry point (see platform/backend_module.h). The seams are made once and never
// freed: the helper ends with exit(), which must not wait for any teardown of the connection.
extern "C" __attribute__((visibility("default"))) halvorine::BackendSeams halvorine_backend(
    bool forced) {
  using namespace halvorine::kde;
  static Connection* connection = new Connection();
  // Another compositor is left to the backends that follow. On KWin the backend serves also a
  // helper that KWin does not let use fake input: it answers "not trusted".
  if (!forced && !connection->isKWin()) {
    connection->drop();
    return {};
  }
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
