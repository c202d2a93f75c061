#pragma once

#include <xcb/xcb.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "x11/x11_keyboard.h"
#include "x11/x_connection.h"

namespace halvorine::x11 {

// Keysyms that the layout has no key for, bound for the length of one request to keycodes the
// layout leaves free. Every change of the keyboard mapping makes every X client read its keymap
// again, so the keysyms a text needs are bound together, with one change for a run of
// neighbouring keycodes: a change may span keys whose own keysyms it gives back unchanged. The
// request's end gives every key its own keysyms back, again one change per run.
// A keysym is bound on both levels, so that Shift does not change it, and a key of one group gives
// it in every group.
class SpareKeyBindings {
 public:
  // Starts over with the mapping as it is now, nothing bound. `rewritable` tells for a keycode
  // (all 256) whether a change may span it: a free key, or one that its own core keysyms describe
  // completely. A keycode without keysyms counts as free whatever `rewritable` says of it, except
  // `reserved`, which is never bound nor spanned (0 for none).
  void start(const KeyboardMapping& mapping, const std::vector<bool>& rewritable,
             xcb_keycode_t reserved = 0);
  // Forgets every binding without sending anything.
  void clear();

  // The keycode bound to the keysym; 0 when it is not bound.
  xcb_keycode_t find(xcb_keysym_t sym) const;
  bool isBound(xcb_keycode_t keycode) const;

  // What the bindings changed, for a helper that finds them left behind by one that was killed:
  // [1, spans, then per span: first keycode, keycodes, keysyms per keycode, the rows before,
  // the rows as bound].
  using Record = std::vector<uint32_t>;
  // Binds the first keysym, and as many of the following ones as the run of keycodes it uses
  // holds, with one change of the mapping, and records the new rows in `mapping`. `record` gets
  // what all bindings then hold just before the change goes out. Returns how many were bound: 0
  // when there is no keycode to bind or when bindings in use could not be taken over because the
  // server did not confirm the events typed with them.
  size_t bind(XConnection& x, xcb_connection_t* c, KeyboardMapping& mapping,
              const std::vector<xcb_keysym_t>& syms,
              const std::function<void(const Record&)>& record = {});
  // Gives back what a record left behind still holds: each span whose rows are still those bound
  // gets its rows from before (no round trip). Returns whether it sent anything.
  static bool restoreRecord(xcb_connection_t* c, const KeyboardMapping& mapping,
                            const Record& record);

  // Gives every key that a binding changed the keysyms it had before the request (no round trip).
  // Returns whether it sent anything.
  bool restore(xcb_connection_t* c) const;

 private:
  struct Run {
    xcb_keycode_t first;
    xcb_keycode_t last;
  };
  // The keycodes of a run that may be bound, in the order they are taken: free ones first, then
  // lendable ones, highest first. The others are only given their own keysyms again.
  std::vector<xcb_keycode_t> keysOf(const Run& run) const;

  std::optional<KeyboardMapping> original_;
  std::vector<Run> runs_;
  // Without free keycodes, keys of any kind are lent (runs of one key that holds no modifier).
  bool lendAny_ = false;
  std::map<xcb_keycode_t, xcb_keysym_t> bound_;
  // The lowest and highest keycode changed in each run, by run index.
  std::map<size_t, Run> changed_;
};

}  // namespace halvorine::x11
