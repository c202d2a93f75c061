#include "x11/x11_key_bindings.h"

#include <algorithm>

namespace halvorine::x11 {

namespace {

bool isEmptyRow(const std::vector<xcb_keysym_t>& row) {
  return std::all_of(row.begin(), row.end(), [](xcb_keysym_t s) { return s == keysym::noSymbol; });
}

// The rows of keycodes first..last of a mapping, one after the other.
std::vector<xcb_keysym_t> rowsOf(const KeyboardMapping& mapping, xcb_keycode_t first,
                                 xcb_keycode_t last) {
  std::vector<xcb_keysym_t> rows;
  for (int k = first; k <= last; ++k) {
    const std::vector<xcb_keysym_t> row = mapping.row(static_cast<xcb_keycode_t>(k));
    rows.insert(rows.end(), row.begin(), row.end());
  }
  return rows;
}

// A key that a text may borrow when the free ones run out: one of the vendor keys (media,
// launchers, brightness), which nothing types and whose loss for a moment nobody notices.
bool isLendable(const std::vector<xcb_keysym_t>& row) {
  return std::all_of(row.begin(), row.end(), [](xcb_keysym_t s) {
    return s == keysym::noSymbol || (s >= 0x1008ff00 && s <= 0x1008ffff);
  });
}

}  // namespace

void SpareKeyBindings::start(const KeyboardMapping& mapping, const std::vector<bool>& rewritable,
                             xcb_keycode_t reserved) {
  clear();
  original_ = mapping;
  const std::vector<xcb_keycode_t> unused = mapping.unusedKeycodes();
  const auto usable = [&](int k) {
    if (reserved != 0 && k == reserved) return false;
    return std::find(unused.begin(), unused.end(), k) != unused.end() ||
           (static_cast<size_t>(k) < rewritable.size() && rewritable[static_cast<size_t>(k)]);
  };
  // Maximal runs of usable keycodes that hold at least one free one: keys in use are only spanned,
  // or borrowed when a text needs more keys than are free.
  for (int k = 0; k < 256; ++k) {
    if (!usable(k) || mapping.row(static_cast<xcb_keycode_t>(k)).empty()) continue;
    int last = k;
    while (last + 1 < 256 && usable(last + 1) &&
           !mapping.row(static_cast<xcb_keycode_t>(last + 1)).empty()) {
      ++last;
    }
    bool holdsFree = false;
    for (int i = k; i <= last; ++i) {
      holdsFree = holdsFree || isEmptyRow(mapping.row(static_cast<xcb_keycode_t>(i)));
    }
    if (holdsFree) {
      runs_.push_back(Run{static_cast<xcb_keycode_t>(k), static_cast<xcb_keycode_t>(last)});
    }
    k = last;
  }
  // A keymap without any free keycode lends a few keys that hold no modifier, one run each.
  if (runs_.empty()) {
    for (const xcb_keycode_t k : mapping.spareKeycodes()) runs_.push_back(Run{k, k});
    lendAny_ = true;
  }
  // The longest runs first.
  std::stable_sort(runs_.begin(), runs_.end(),
                   [](const Run& a, const Run& b) { return a.last - a.first > b.last - b.first; });
}

void SpareKeyBindings::clear() {
  original_.reset();
  runs_.clear();
  lendAny_ = false;
  bound_.clear();
  changed_.clear();
}

xcb_keycode_t SpareKeyBindings::find(xcb_keysym_t sym) const {
  for (const auto& [keycode, bound] : bound_) {
    if (bound == sym) return keycode;
  }
  return 0;
}

bool SpareKeyBindings::isBound(xcb_keycode_t keycode) const {
  return bound_.count(keycode) != 0;
}

std::vector<xcb_keycode_t> SpareKeyBindings::keysOf(const Run& run) const {
  std::vector<xcb_keycode_t> free;
  std::vector<xcb_keycode_t> borrowed;
  for (int k = run.last; k >= run.first; --k) {
    const auto keycode = static_cast<xcb_keycode_t>(k);
    const std::vector<xcb_keysym_t> row = original_->row(keycode);
    if (isEmptyRow(row)) {
      free.push_back(keycode);
    } else if (lendAny_ || isLendable(row)) {
      borrowed.push_back(keycode);
    }
  }
  free.insert(free.end(), borrowed.begin(), borrowed.end());
  return free;
}

size_t SpareKeyBindings::bind(XConnection& x, xcb_connection_t* c, KeyboardMapping& mapping,
                              const std::vector<xcb_keysym_t>& syms,
                              const std::function<void(const Record&)>& record) {
  if (syms.empty() || runs_.empty() || !original_) return 0;
  // The run that takes the most of the keysyms without borrowing keys, or failing that the
  // longest one.
  size_t chosen = 0;
  size_t best = 0;
  for (size_t i = 0; i < runs_.size(); ++i) {
    const std::vector<xcb_keycode_t> keys = keysOf(runs_[i]);
    size_t free = 0;
    while (free < keys.size() && isEmptyRow(original_->row(keys[free]))) ++free;
    const size_t takes = std::min(syms.size(), free);
    if (takes > best) {
      best = takes;
      chosen = i;
    }
  }
  const Run& run = runs_[chosen];
  const std::vector<xcb_keycode_t> keys = keysOf(run);
  const size_t count = std::min(syms.size(), keys.size());
  if (count == 0) return 0;
  // Every event typed with a binding that changes now has to be through before it changes.
  const bool takesOver = std::any_of(keys.begin(), keys.begin() + static_cast<long>(count),
                                     [&](xcb_keycode_t k) { return isBound(k); });
  if (takesOver && !x.sync()) return 0;

  const uint8_t perKeycode = mapping.keysymsPerKeycode();
  xcb_keycode_t low = keys[0];
  xcb_keycode_t high = keys[0];
  for (size_t i = 0; i < count; ++i) {
    std::vector<xcb_keysym_t> row(perKeycode, keysym::noSymbol);
    row[0] = syms[i];
    if (row.size() > 1) row[1] = syms[i];  // the same with Shift or Caps Lock
    // A borrowed key's own keysym must not be found on it any more.
    mapping.setRow(keys[i], row);
    bound_[keys[i]] = syms[i];
    low = std::min(low, keys[i]);
    high = std::max(high, keys[i]);
  }
  auto [it, added] = changed_.emplace(chosen, Run{low, high});
  if (!added) {
    it->second.first = std::min(it->second.first, low);
    it->second.last = std::max(it->second.last, high);
  }
  if (record) {
    Record r{1, static_cast<uint32_t>(changed_.size())};
    for (const auto& [index, span] : changed_) {
      r.insert(r.end(),
               {span.first, static_cast<uint32_t>(span.last - span.first + 1), perKeycode});
      const std::vector<xcb_keysym_t> before = rowsOf(*original_, span.first, span.last);
      const std::vector<xcb_keysym_t> bound = rowsOf(mapping, span.first, span.last);
      r.insert(r.end(), before.begin(), before.end());
      r.insert(r.end(), bound.begin(), bound.end());
    }
    record(r);
  }
  // The keys between keep their rows: they are free, bound earlier, or given their own again.
  const std::vector<xcb_keysym_t> rows = rowsOf(mapping, low, high);
  xcb_change_keyboard_mapping(c, static_cast<uint8_t>(high - low + 1), low, perKeycode,
                              rows.data());
  return count;
}

bool SpareKeyBindings::restoreRecord(xcb_connection_t* c, const KeyboardMapping& mapping,
                                     const Record& record) {
  if (record.size() < 2 || record[0] != 1) return false;
  bool sent = false;
  size_t at = 2;
  for (uint32_t s = 0; s < record[1]; ++s) {
    if (record.size() - at < 3) break;
    const uint32_t first = record[at];
    const uint32_t count = record[at + 1];
    const uint32_t per = record[at + 2];
    at += 3;
    const size_t size = size_t{count} * per;
    if (count == 0 || first < 8 || first + count > 256 || per != mapping.keysymsPerKeycode() ||
        record.size() - at < 2 * size) {
      break;
    }
    const std::vector<xcb_keysym_t> before(record.begin() + static_cast<long>(at),
                                           record.begin() + static_cast<long>(at + size));
    const std::vector<xcb_keysym_t> bound(record.begin() + static_cast<long>(at + size),
                                          record.begin() + static_cast<long>(at + 2 * size));
    at += 2 * size;
    // A keymap set anew since (setxkbmap) is left alone. The server fills the other columns of
    // a row as it likes, so the keys are compared by their first keysym.
    bool stillBound = true;
    for (uint32_t i = 0; i < count && stillBound; ++i) {
      const std::vector<xcb_keysym_t> row = mapping.row(static_cast<xcb_keycode_t>(first + i));
      stillBound = !row.empty() && row[0] == bound[size_t{i} * per];
    }
    if (!stillBound) continue;
    xcb_change_keyboard_mapping(c, static_cast<uint8_t>(count), static_cast<xcb_keycode_t>(first),
                                static_cast<uint8_t>(per), before.data());
    sent = true;
  }
  return sent;
}

bool SpareKeyBindings::restore(xcb_connection_t* c) const {
  if (!original_) return false;
  for (const auto& [index, span] : changed_) {
    const std::vector<xcb_keysym_t> rows = rowsOf(*original_, span.first, span.last);
    xcb_change_keyboard_mapping(c, static_cast<uint8_t>(span.last - span.first + 1), span.first,
                                original_->keysymsPerKeycode(), rows.data());
  }
  return !changed_.empty();
}

}  // namespace halvorine::x11
