#pragma once

#include <signal.h>

#include <atomic>

namespace halvorine::interruption {

// A signal that asks the process to end (SIGTERM, SIGINT, SIGHUP) must not leave keys held or the
// keymap changed. While an input request runs, the handler only notes the signal: the request
// stops at its next step, the desktop undoes what the request held, and the process then ends by
// that signal, with the status the signal gives. Outside a request the process ends at once.
inline std::atomic<bool> inRequest{false};
inline std::atomic<int> pendingSignal{0};

// Ends the process by the signal, as its default action does.
[[noreturn]] inline void endBySignal(int sig) {
  struct sigaction defaultAction = {};
  defaultAction.sa_handler = SIG_DFL;
  sigemptyset(&defaultAction.sa_mask);
  sigaction(sig, &defaultAction, nullptr);
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, sig);
  sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
  raise(sig);
  _exit(128 + sig);  // not reached: the signal's default action ends the process
}

inline void handleSignal(int sig) {
  if (!inRequest.load()) endBySignal(sig);
  pendingSignal.store(sig);
}

// Whether a request should stop where it is.
inline bool requested() {
  return pendingSignal.load() != 0;
}

// Marks the span of one input request.
inline void beginRequest() {
  inRequest.store(true);
}
// Ends the request's span; ends the process when a signal came during it.
inline void endRequest() {
  inRequest.store(false);
  if (const int sig = pendingSignal.load(); sig != 0) endBySignal(sig);
}

inline void installHandlers() {
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    struct sigaction action = {};
    action.sa_handler = handleSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(sig, &action, nullptr);
  }
}

}  // namespace halvorine::interruption
