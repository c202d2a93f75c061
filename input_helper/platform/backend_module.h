#pragma once

#include "platform/accessibility.h"
#include "platform/capture_platform.h"
#include "platform/desktop.h"

// A backend that needs libraries the X11 path does not is a module, a shared object beside the
// program that the input helper loads only when that backend may serve the session, so that the
// X11 path never pays for loading them. Every module exports one entry point under the same name;
// main.cpp's table of backends says which module serves which session.
namespace halvorine {

// The seams a module makes; they live as long as the process (the helper ends with exit(), which
// must not wait for any teardown of a compositor connection). All three or none.
struct BackendSeams {
  Accessibility* accessibility = nullptr;
  Desktop* desktop = nullptr;
  CapturePlatform* capture = nullptr;

  bool complete() const {
    return accessibility != nullptr && desktop != nullptr && capture != nullptr;
  }
};

// With `forced` false, the module first checks that the session is its own (its compositor offers
// what the backend needs) and declines with empty seams when it is not, so that the next backend
// of the table is tried; forced (HALVORINE_BACKEND names it, or no backend claimed the session), it
// serves whatever it finds, answering "not trusted" where it cannot act.
inline constexpr const char* backendEntryPoint = "halvorine_backend";
using BackendEntry = BackendSeams (*)(bool forced);

}  // namespace halvorine
