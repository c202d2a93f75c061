#include "x11/x11_keymap_lock.h"

#include <string_view>
#include <thread>

namespace halvorine::x11 {

namespace {
constexpr std::string_view lockName = "_HALVORINE_KEYMAP_LOCK";
constexpr std::string_view recordName = "_HALVORINE_KEYMAP_BINDINGS";
}  // namespace

bool KeymapLock::acquire(XConnection& x, std::chrono::milliseconds patience) {
  xcb_connection_t* c = x.get();
  if (c == nullptr) return false;
  if (generation_ != x.generation()) {
    generation_ = x.generation();
    window_ = XCB_NONE;
    atom_ = XCB_NONE;
    recordAtom_ = XCB_NONE;
    held_ = false;
  }
  if (held_) return true;
  if (atom_ == XCB_NONE) {
    const auto lockCookie =
        xcb_intern_atom(c, 0, static_cast<uint16_t>(lockName.size()), lockName.data());
    const auto recordCookie =
        xcb_intern_atom(c, 0, static_cast<uint16_t>(recordName.size()), recordName.data());
    auto lock = x.reply<xcb_intern_atom_reply_t>(lockCookie);
    auto record = x.reply<xcb_intern_atom_reply_t>(recordCookie);
    if (!lock || !record) return false;
    atom_ = lock->atom;
    recordAtom_ = record->atom;
  }
  if (window_ == XCB_NONE) {
    window_ = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window_, x.screen()->root, -1, -1, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
  }
  const auto giveUp = std::chrono::steady_clock::now() + patience;
  for (;;) {
    // Setting an owner always succeeds: the look and the set are one step only while no other
    // client is served.
    xcb_grab_server(c);
    auto owner = x.reply<xcb_get_selection_owner_reply_t>(xcb_get_selection_owner(c, atom_));
    if (!owner) return false;  // the connection has gone, and the grab with it
    if (owner->owner == XCB_NONE) {
      xcb_set_selection_owner(c, window_, atom_, XCB_CURRENT_TIME);
      xcb_ungrab_server(c);
      held_ = true;
      return true;
    }
    xcb_ungrab_server(c);
    xcb_flush(c);
    if (std::chrono::steady_clock::now() >= giveUp) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void KeymapLock::release(XConnection& x) {
  if (!held_) return;
  held_ = false;
  // A connection that has gone took the lock with it.
  if (!x.connected() || generation_ != x.generation()) return;
  xcb_connection_t* c = x.get();
  if (c == nullptr) return;
  xcb_set_selection_owner(c, XCB_NONE, atom_, XCB_CURRENT_TIME);
}

void KeymapLock::writeRecord(XConnection& x, const std::vector<uint32_t>& record) {
  if (!held_ || !x.connected() || generation_ != x.generation()) return;
  xcb_connection_t* c = x.get();
  if (c == nullptr) return;
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, x.screen()->root, recordAtom_, XCB_ATOM_CARDINAL,
                      32, static_cast<uint32_t>(record.size()), record.data());
}

void KeymapLock::clearRecord(XConnection& x) {
  if (!held_ || !x.connected() || generation_ != x.generation()) return;
  xcb_connection_t* c = x.get();
  if (c == nullptr) return;
  xcb_delete_property(c, x.screen()->root, recordAtom_);
}

std::vector<uint32_t> KeymapLock::takeRecord(XConnection& x) {
  if (!held_ || !x.connected() || generation_ != x.generation()) return {};
  xcb_connection_t* c = x.get();
  if (c == nullptr) return {};
  // A record is a few thousand words at most; 64 Ki words is more than any keymap holds.
  auto reply = x.reply<xcb_get_property_reply_t>(
      xcb_get_property(c, 1, x.screen()->root, recordAtom_, XCB_ATOM_CARDINAL, 0, 65536));
  if (!reply || reply->format != 32 || reply->type != XCB_ATOM_CARDINAL) return {};
  const auto* words = static_cast<const uint32_t*>(xcb_get_property_value(reply.get()));
  return std::vector<uint32_t>(words, words + xcb_get_property_value_length(reply.get()) / 4);
}

}  // namespace halvorine::x11
