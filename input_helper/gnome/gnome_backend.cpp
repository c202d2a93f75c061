#include "gnome/gnome_backend.h"

#include "gnome/gnome_desktop.h"
#include "gnome/mutter_session.h"

// The module's entry point (see gnome_backend.h). The seams are made once and never freed: the
// helper ends with exit(), and Mutter ends the session when the process's bus connection closes.
extern "C" __attribute__((visibility("default"))) halvorine::gnome::BackendSeams
halvorine_gnome_backend() {
  using namespace halvorine::gnome;
  static auto* session = new MutterSession();
  static auto* position = new std::shared_ptr<PointerPosition>(std::make_shared<PointerPosition>());
  static halvorine::Accessibility* accessibility = makeGnomeAccessibility(*session).release();
  static halvorine::Desktop* desktop = makeGnomeDesktop(*session, *position).release();
  return BackendSeams{accessibility, desktop, nullptr};
}
