#include "kde/kde_desktop.h"

#include <wayland-client.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kde/kde_layouts.h"
#include "kde/protocols/fake-input-client.h"
#include "linux_desktop/evdev_keys.h"
#include "linux_desktop/layout_keys.h"

namespace halvorine::kde {

namespace {

namespace evdev = linux_desktop::evdev;

constexpr uint32_t released = 0;
constexpr uint32_t pressed = 1;

// The modifier keys of a key tap, in the order they are pressed.
std::vector<uint32_t> modifierKeys(uint64_t flags) {
  std::vector<uint32_t> keys;
  if ((flags & maskShift) != 0) keys.push_back(evdev::leftShift);
  if ((flags & maskControl) != 0) keys.push_back(evdev::leftCtrl);
  if ((flags & maskAlternate) != 0) keys.push_back(evdev::leftAlt);
  if ((flags & maskCommand) != 0) keys.push_back(evdev::leftMeta);
  return keys;
}

class KdeDesktop final : public Desktop {
 public:
  KdeDesktop(Connection& connection, std::shared_ptr<PointerPosition> position)
      : connection_(connection), position_(std::move(position)) {}

  // What this process last set stands for the pointer's position; an action at the position read
  // here sends no motion: it happens where the pointer is.
  std::optional<Point> pointerLocation() override {
    readBack_ = position_->get();
    return readBack_;
  }

  uint32_t mainDisplayId() override {
    const Output* main = mainOutput(outputs());
    return main != nullptr ? main->displayId : 0;
  }

  Rect displayBounds(uint32_t displayId) override {
    for (const Output& output : outputs()) {
      if (output.displayId == displayId) return output.bounds;
    }
    return Rect::null();
  }

  bool movePointer(Point to) override { return moveTo(to); }

  bool pressButton(MouseButton b, Point at, bool down) override {
    return moveTo(at) && button(buttonCode(b), down);
  }

  bool click(MouseButton b, Point at) override {
    return moveTo(at) && button(buttonCode(b), true) && button(buttonCode(b), false);
  }

  bool turnWheel(int32_t delta) override {
    // One step per 40 units, rounded up; scrolling up is negative on the Wayland axis.
    const int64_t magnitude = delta > 0 ? int64_t{delta} : -int64_t{delta};
    const int64_t steps = (magnitude + 39) / 40;
    org_kde_kwin_fake_input* input = connection_.fakeInput();
    if (input == nullptr) return false;
    // KWin passes the value on without a discrete step count; clients (Xwayland, toolkits) count
    // one wheel click per 10 units of a scroll without one.
    const double value = static_cast<double>(delta > 0 ? -steps : steps) * 10.0;
    sentMoreThanMotion_ = true;
    org_kde_kwin_fake_input_axis(input, WL_POINTER_AXIS_VERTICAL_SCROLL,
                                 wl_fixed_from_double(value));
    return connection_.flush();
  }

  bool pressKey(uint16_t keyCode, uint64_t modifiers, bool down) override {
    const std::optional<uint32_t> key = linux_desktop::evdevKeyForVirtualKey(keyCode);
    if (!key) return false;
    org_kde_kwin_fake_input* input = connection_.fakeInput();
    if (input == nullptr) return false;
    if (down) {
      for (const uint32_t m : modifierKeys(modifiers)) {
        if (std::find(held_.begin(), held_.end(), m) != held_.end()) continue;
        sendKey(input, m, true);
        held_.push_back(m);
        requestModifiers_.push_back(m);
      }
      sendKey(input, *key, true);
      held_.push_back(*key);
    } else {
      sendKey(input, *key, false);
      std::erase(held_, *key);
      releaseModifiers(input);
    }
    return connection_.flush();
  }

  // The whole character goes on the down half.
  bool typeCharacter(std::string_view character, bool down) override {
    const std::optional<std::vector<linux_desktop::KeyStroke>> strokes = strokesFor(character);
    if (!strokes) return false;
    org_kde_kwin_fake_input* input = connection_.fakeInput();
    if (input == nullptr) return false;
    if (!down) return true;
    for (const linux_desktop::KeyStroke& stroke : *strokes) {
      for (const uint32_t m : stroke.modifierKeys) sendKey(input, m, true);
      sendKey(input, stroke.key, true);
      sendKey(input, stroke.key, false);
      for (auto m = stroke.modifierKeys.rbegin(); m != stroke.modifierKeys.rend(); ++m) {
        sendKey(input, *m, false);
      }
    }
    return connection_.flush();
  }

  bool canTypeAll(const std::vector<std::string>& characters) override {
    return std::all_of(characters.begin(), characters.end(),
                       [&](const std::string& c) { return strokesFor(c).has_value(); });
  }

  void pause(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }

  void finishRequest() override {
    // Keys still down go up, and KWin has handled everything sent but motion: a stream of moves
    // waits for no round trip (KWin takes requests in order; the module confirms what is left
    // before the process ends).
    if (!held_.empty() && connection_.connected()) {
      if (org_kde_kwin_fake_input* input = connection_.fakeInput()) {
        for (auto k = held_.rbegin(); k != held_.rend(); ++k) sendKey(input, *k, false);
      }
    }
    held_.clear();
    requestModifiers_.clear();
    if (sentMoreThanMotion_ && connection_.connected()) connection_.roundtrip();
    sentMoreThanMotion_ = false;
    readBack_.reset();
    here_.reset();
    outputs_.reset();
    activeLayout_.reset();
  }

 private:
  static uint32_t buttonCode(MouseButton b) {
    return b == MouseButton::right ? evdev::buttonRight : evdev::buttonLeft;
  }

  void sendKey(org_kde_kwin_fake_input* input, uint32_t key, bool down) {
    sentMoreThanMotion_ = true;
    org_kde_kwin_fake_input_keyboard_key(input, key, down ? pressed : released);
  }

  void releaseModifiers(org_kde_kwin_fake_input* input) {
    for (auto m = requestModifiers_.rbegin(); m != requestModifiers_.rend(); ++m) {
      sendKey(input, *m, false);
      std::erase(held_, *m);
    }
    requestModifiers_.clear();
  }

  // The strokes that type each code point of the character in KWin's active layout; nullopt when
  // one of them has none (a CR LF pair is one Return).
  std::optional<std::vector<linux_desktop::KeyStroke>> strokesFor(std::string_view character) {
    const KeyboardState* keyboard = connection_.keyboard();
    if (keyboard == nullptr) return std::nullopt;
    if (!layout_ || keymapSerial_ != keyboard->keymapSerial ||
        generation_ != connection_.generation()) {
      layout_ = linux_desktop::LayoutKeys::fromKeymapText(keyboard->keymap);
      keymapSerial_ = keyboard->keymapSerial;
      generation_ = connection_.generation();
    }
    if (!layout_) return std::nullopt;
    // The active layout as KWin's layout service tells it, asked once per request; without the
    // service (one layout only) as wl_keyboard last told it.
    if (!activeLayout_) activeLayout_ = layouts_.index().value_or(keyboard->layout);
    layout_->setState(*activeLayout_, keyboard->lockedModifiers);
    const std::u32string codePoints =
        character == "\r\n" ? std::u32string(1, U'\r') : linux_desktop::codePointsOf(character);
    std::vector<linux_desktop::KeyStroke> strokes;
    for (const char32_t cp : codePoints) {
      std::optional<linux_desktop::KeyStroke> stroke = layout_->strokeFor(cp);
      if (!stroke) return std::nullopt;
      strokes.push_back(std::move(*stroke));
    }
    return strokes;
  }

  const std::vector<Output>& outputs() {
    // Once per request, as KWin last told them: the connection reads what KWin has sent without
    // waiting (outputs that come and go are announced by events), so that a stream of moves
    // costs no round trip for them.
    if (!outputs_) {
      outputs_ = connection_.get() != nullptr ? connection_.outputs() : std::vector<Output>{};
    }
    return *outputs_;
  }

  bool button(uint32_t code, bool down) {
    org_kde_kwin_fake_input* input = connection_.fakeInput();
    if (input == nullptr) return false;
    sentMoreThanMotion_ = true;
    org_kde_kwin_fake_input_button(input, code, down ? pressed : released);
    return connection_.flush();
  }

  bool moveTo(Point to) {
    org_kde_kwin_fake_input* input = connection_.fakeInput();
    if (input == nullptr) return false;
    // Where the pointer already is (read back, or moved to by this request), nothing is sent.
    if ((readBack_ && *readBack_ == to) || (here_ && *here_ == to)) return true;
    if (readBack_) {
      // A target computed from the read-back position is a relative move: the pointer goes by
      // the difference from wherever the user has put it since.
      const double dx = std::clamp(to.x - readBack_->x, -8e6, 8e6);
      const double dy = std::clamp(to.y - readBack_->y, -8e6, 8e6);
      if (std::isnan(dx) || std::isnan(dy)) return false;
      org_kde_kwin_fake_input_pointer_motion(input, wl_fixed_from_double(dx),
                                             wl_fixed_from_double(dy));
      const Point from = position_->get();
      position_->set(Point{from.x + dx, from.y + dy});
    } else {
      const Rect box = layoutBounds(outputs());
      if (box.isEmpty() || std::isnan(to.x) || std::isnan(to.y)) return false;
      // Whole pixels inside the layout: KWin keeps the pointer on an output itself, but a
      // position past the layout's last pixel is no pixel at all.
      const double x = std::round(std::clamp(to.x, box.x, box.x + box.width - 1));
      const double y = std::round(std::clamp(to.y, box.y, box.y + box.height - 1));
      org_kde_kwin_fake_input_pointer_motion_absolute(input, wl_fixed_from_double(x),
                                                      wl_fixed_from_double(y));
      position_->set(to);
    }
    if (!connection_.flush()) return false;
    here_ = to;
    return true;
  }

  Connection& connection_;
  std::shared_ptr<PointerPosition> position_;
  std::optional<linux_desktop::LayoutKeys> layout_;
  ActiveLayout layouts_;
  std::optional<uint32_t> activeLayout_;
  uint64_t keymapSerial_ = 0;
  uint64_t generation_ = 0;
  // Keys down now, and the modifiers a key tap pressed, in the order they went down.
  std::vector<uint32_t> held_;
  std::vector<uint32_t> requestModifiers_;
  // For this request only: the position pointerLocation() gave, the one this request moved to,
  // and the outputs.
  std::optional<Point> readBack_;
  std::optional<Point> here_;
  std::optional<std::vector<Output>> outputs_;
  bool sentMoreThanMotion_ = false;
};

class KdeAccessibility final : public Accessibility {
 public:
  explicit KdeAccessibility(Connection& connection) : connection_(connection) {}
  bool isTrusted(bool) override { return connection_.fakeInput() != nullptr; }

 private:
  Connection& connection_;
};

}  // namespace

std::unique_ptr<Accessibility> makeKdeAccessibility(Connection& connection) {
  return std::make_unique<KdeAccessibility>(connection);
}

std::unique_ptr<Desktop> makeKdeDesktop(Connection& connection,
                                        std::shared_ptr<PointerPosition> position) {
  return std::make_unique<KdeDesktop>(connection, std::move(position));
}

}  // namespace halvorine::kde
