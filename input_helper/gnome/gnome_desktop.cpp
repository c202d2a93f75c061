#include "gnome/gnome_desktop.h"

#include <algorithm>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gnome/layout_keymap.h"
#include "linux_desktop/evdev_keys.h"

namespace halvorine::gnome {

namespace {

using linux_desktop::codePointsOf;
using linux_desktop::evdevKeyForVirtualKey;
namespace evdev = linux_desktop::evdev;

// The modifier keys a key press holds, each as the left key of its kind, in pressing order.
constexpr std::pair<uint64_t, uint32_t> modifierKeys[] = {
    {maskShift, evdev::leftShift},
    {maskControl, evdev::leftCtrl},
    {maskAlternate, evdev::leftAlt},
    {maskCommand, evdev::leftMeta},
};

// Tapped before the first key of a session (see keyboardReady): a code that no keymap gives a key
// and that X11, with its keycodes up to 255, cannot carry, so that no client acts on it.
constexpr uint32_t warmUpKey = 0x288;

class GnomeDesktop final : public Desktop {
 public:
  GnomeDesktop(MutterSession& session, std::shared_ptr<PointerPosition> position)
      : session_(session), position_(std::move(position)) {}

  // Mutter tells no client where the pointer is (its streams do, but only while they run): the
  // position this process last set stands for it.
  std::optional<Point> pointerLocation() override { return position_->get(); }

  uint32_t mainDisplayId() override {
    const Monitor* main = monitors() ? mainMonitor(*monitors_) : nullptr;
    return main != nullptr ? main->displayId : 0;
  }

  Rect displayBounds(uint32_t displayId) override {
    if (!monitors()) return Rect::null();
    for (const Monitor& m : *monitors_) {
      if (m.displayId == displayId) return m.bounds;
    }
    return Rect::null();
  }

  bool movePointer(Point to) override { return moveTo(to); }

  bool pressButton(MouseButton b, Point at, bool down) override {
    return moveTo(at) && session_.button(buttonCode(b), down);
  }

  bool click(MouseButton b, Point at) override {
    return moveTo(at) && session_.button(buttonCode(b), true) &&
           session_.button(buttonCode(b), false);
  }

  bool turnWheel(int32_t delta) override {
    // One wheel click scrolls about 40 pixels; Mutter's positive steps scroll down.
    const int64_t magnitude = delta > 0 ? int64_t{delta} : -int64_t{delta};
    const auto steps = static_cast<int32_t>((magnitude + 39) / 40);
    if (!ready()) return false;
    return steps == 0 || session_.wheelSteps(delta > 0 ? -steps : steps);
  }

  bool pressKey(uint16_t keyCode, uint64_t modifiers, bool down) override {
    const std::optional<uint32_t> key = evdevKeyForVirtualKey(keyCode);
    if (!key || !keyboardReady()) return false;
    if (down) {
      for (const auto& [mask, modifierKey] : modifierKeys) {
        if ((modifiers & mask) != 0 && !press(modifierKey)) return false;
      }
      return press(*key);
    }
    if (!release(*key)) return false;
    for (auto it = std::rbegin(modifierKeys); it != std::rend(modifierKeys); ++it) {
      if ((modifiers & it->first) != 0 && !release(it->second)) return false;
    }
    return true;
  }

  bool canTypeAll(const std::vector<std::string>& characters) override {
    if (!keyboardReady()) return false;
    for (const std::string& character : characters) {
      for (const char32_t cp : codePointsOf(character)) {
        if (!keymap_.types(keysymForCodePoint(cp))) return false;
      }
    }
    return true;
  }

  // The whole character goes on the down half: each code point as its keysym, pressed and
  // released; Mutter picks the key and adds Shift or AltGr itself.
  bool typeCharacter(std::string_view character, bool down) override {
    if (!keyboardReady()) return false;
    if (!down) return true;
    const std::u32string codePoints = codePointsOf(character);
    for (size_t i = 0; i < codePoints.size(); ++i) {
      // A carriage return with its line feed is one line break: one Return.
      if (codePoints[i] == U'\n' && i > 0 && codePoints[i - 1] == U'\r') continue;
      const uint32_t sym = keysymForCodePoint(codePoints[i]);
      if (!session_.keysym(sym, true) || !session_.keysym(sym, false)) return false;
    }
    return true;
  }

  void pause(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }

  void finishRequest() override {
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) session_.key(*it, false);
    held_.clear();
    // Mutter takes a connection's calls in the order sent. A round trip after every request
    // would set the pace of pipelined requests; one at least every few milliseconds keeps Mutter
    // as close behind the answers, and a process that ends its session first waits until Mutter
    // has handed everything on (settle).
    const auto now = std::chrono::steady_clock::now();
    if (now - lastSync_ >= syncInterval) {
      session_.sync();
      lastSync_ = std::chrono::steady_clock::now();
    } else {
      session_.flush();
    }
    monitors_.reset();
    sessionChecked_ = false;
    keymapChecked_ = false;
  }

 private:
  static uint32_t buttonCode(MouseButton b) {
    return b == MouseButton::right ? evdev::buttonRight : evdev::buttonLeft;
  }

  // The session, checked once per request (isTrusted has normally made it already).
  bool ready() {
    if (!sessionChecked_) {
      sessionReady_ = session_.ensure();
      sessionChecked_ = true;
    }
    return sessionReady_;
  }

  // Before the first key of a session: Mutter makes the session's keyboard on its first key event,
  // and where the seat had no keyboard (none but a remote one's), only then gives the focused
  // client the keyboard again, with that first key already down, so that its press is lost. A
  // tap of a key no client acts on makes the keyboard; once the seat shows a keyboard and its
  // keymap to this process too, the focused client has it as well.
  bool keyboardReady() {
    if (!ready()) return false;
    if (keyboardGeneration_ == session_.generation() && keymapChecked_) return true;
    if (keyboardGeneration_ != session_.generation()) {
      if (!session_.key(warmUpKey, true) || !session_.key(warmUpKey, false) || !session_.sync()) {
        return false;
      }
      keyboardGeneration_ = session_.generation();
    }
    keymapChecked_ = keymap_.waitForKeyboard(std::chrono::milliseconds(1000));
    return keymapChecked_;
  }

  const std::optional<std::vector<Monitor>>& monitors() {
    // Read once per request, fresh: monitors come and go between requests.
    if (!monitors_) monitors_ = session_.monitors();
    return monitors_;
  }

  bool moveTo(Point to) {
    if (!ready() || !monitors()) return false;
    const Monitor* monitor = monitorAt(*monitors_, to);
    Point target = to;
    if (monitor == nullptr) {
      // A point outside every monitor goes to the nearest edge, as a pointer stops there; Mutter
      // may drop motion outside the stream it names.
      monitor = nearestMonitor(to);
      if (monitor == nullptr) return false;
      target = clampInto(monitor->bounds, to);
    }
    if (!session_.moveTo(*monitor, target)) return false;
    position_->set(to);
    return true;
  }

  static Point clampInto(const Rect& r, Point p) {
    return Point{std::clamp(p.x, r.x, r.x + r.width - 1), std::clamp(p.y, r.y, r.y + r.height - 1)};
  }

  // The monitor nearest to a point outside all of them.
  const Monitor* nearestMonitor(Point p) {
    const Monitor* best = nullptr;
    double bestDistance = 0;
    for (const Monitor& m : *monitors_) {
      const Point inside = clampInto(m.bounds, p);
      const double distance =
          (inside.x - p.x) * (inside.x - p.x) + (inside.y - p.y) * (inside.y - p.y);
      if (best == nullptr || distance < bestDistance) {
        best = &m;
        bestDistance = distance;
      }
    }
    return best;
  }

  bool press(uint32_t key) {
    if (!session_.key(key, true)) return false;
    if (std::find(held_.begin(), held_.end(), key) == held_.end()) held_.push_back(key);
    return true;
  }

  bool release(uint32_t key) {
    const auto it = std::find(held_.begin(), held_.end(), key);
    if (it != held_.end()) held_.erase(it);
    return session_.key(key, false);
  }

  MutterSession& session_;
  std::shared_ptr<PointerPosition> position_;
  LayoutKeymap keymap_;
  // Keys pressed and not yet released, in pressing order.
  std::vector<uint32_t> held_;
  std::optional<std::vector<Monitor>> monitors_;
  bool sessionChecked_ = false;
  std::chrono::steady_clock::time_point lastSync_;
  static constexpr std::chrono::milliseconds syncInterval{5};
  // The session whose keyboard has been made, and whether the keymap was read in this request.
  uint64_t keyboardGeneration_ = 0;
  bool keymapChecked_ = false;
  bool sessionReady_ = false;
};

// Trust on GNOME: a remote-desktop session can be had. GNOME asks no one for it.
class GnomeAccessibility final : public Accessibility {
 public:
  explicit GnomeAccessibility(MutterSession& session) : session_(session) {}
  bool isTrusted(bool) override { return session_.ensure(); }

 private:
  MutterSession& session_;
};

}  // namespace

std::unique_ptr<Accessibility> makeGnomeAccessibility(MutterSession& session) {
  return std::make_unique<GnomeAccessibility>(session);
}

std::unique_ptr<Desktop> makeGnomeDesktop(MutterSession& session,
                                          std::shared_ptr<PointerPosition> position) {
  return std::make_unique<GnomeDesktop>(session, std::move(position));
}

}  // namespace halvorine::gnome
