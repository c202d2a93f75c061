#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "x11/x_connection.h"

namespace halvorine::x11 {

// A lock on the keyboard mapping that every helper on one display shares: whoever owns a selection
// of its own holds it. A helper holds it from reading the keymap for a request until it has given
// back every keycode it bound, so no helper binds over another's keys, or reads them as its
// layout's. The server gives a selection up when its owner's connection closes, so a helper that
// dies cannot leave the lock held.
class KeymapLock {
 public:
  // Waits until this connection holds the lock, at most `patience`; false when it did not get it
  // (the connection failed, or another helper kept it that long).
  bool acquire(XConnection& x, std::chrono::milliseconds patience);
  // Gives the lock up (no round trip); nothing when it is not held on the current connection.
  void release(XConnection& x);

  // A record on the root window of the keycodes the holder has bound and what they held, so
  // that the next holder can give them back when the process was killed before it could (no
  // round trip). Only while the lock is held.
  void writeRecord(XConnection& x, const std::vector<uint32_t>& record);
  void clearRecord(XConnection& x);
  // The record that a helper left behind, deleted from the root window; empty when there is none.
  std::vector<uint32_t> takeRecord(XConnection& x);

 private:
  uint64_t generation_ = 0;
  xcb_window_t window_ = XCB_NONE;
  xcb_atom_t atom_ = XCB_NONE;
  xcb_atom_t recordAtom_ = XCB_NONE;
  bool held_ = false;
};

}  // namespace halvorine::x11
