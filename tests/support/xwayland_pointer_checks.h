#pragma once

// The pointer cases that the end-to-end tests of every Wayland backend check through an X window
// under the compositor's Xwayland.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "input_cases.h"
#include "x_event_recorder.h"
#include "xwayland_events.h"

namespace halvorine::testing {

// Takes events until the last motion is to `at`, or 5 s have passed.
inline std::vector<RecordedEvent> eventsUntilMotionTo(XEventRecorder& r, std::pair<int, int> at) {
  return takeUntil(r, [&](const std::vector<RecordedEvent>& e) {
    return !motions(e).empty() && motions(e).back() == at;
  });
}

// The window sees the pointer move, to `at` last.
inline void expectLastMotionTo(XEventRecorder& r, std::pair<int, int> at) {
  const auto seen = motions(eventsUntilMotionTo(r, at));
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), at);
}

// A pointer request, the position its answer tells, and the last motion the window sees
// (nullopt where the request sends none).
struct MoveCase {
  nlohmann::json request;
  double answerX, answerY;
  std::optional<std::pair<int, int>> seen;
};

// Asks each move case: an applied answer with its position, and the window's last motion.
template <typename Ask>
void expectMoveCases(Ask ask, XEventRecorder& recorder, const std::vector<MoveCase>& cases) {
  for (const MoveCase& c : cases) {
    SCOPED_TRACE(c.request.dump());
    const nlohmann::json answer = ask(c.request);
    EXPECT_EQ(answer["ok"], true);
    EXPECT_EQ(answer["applied"], true);
    EXPECT_EQ(answer["x"].get<double>(), c.answerX);
    EXPECT_EQ(answer["y"].get<double>(), c.answerY);
    if (c.seen) {
      ASSERT_NO_FATAL_FAILURE(expectLastMotionTo(recorder, *c.seen));
    }
  }
}

// (+button, x, y) for presses and (-button, x, y) for releases.
using Buttons = std::vector<std::tuple<int, int, int>>;

inline Buttons buttons(const std::vector<RecordedEvent>& events) {
  Buttons result;
  for (const RecordedEvent& e : events) {
    if (e.type == XCB_BUTTON_PRESS) result.emplace_back(e.detail, e.rootX, e.rootY);
    if (e.type == XCB_BUTTON_RELEASE) result.emplace_back(-e.detail, e.rootX, e.rootY);
  }
  return result;
}

// A click request after the pointer was moved to (300, 310), and the buttons the window sees;
// the cases end with the right button released at (340, 350).
struct ClickCase {
  nlohmann::json request;
  Buttons expected;
};

inline std::vector<ClickCase> clickCases() {
  return {
      {{{"type", "mouse_click"}}, {{1, 300, 310}, {-1, 300, 310}}},
      {{{"type", "mouse_click"}, {"button", "right"}}, {{3, 300, 310}, {-3, 300, 310}}},
      {{{"type", "mouse_click"}, {"x", 320}, {"y", 330}}, {{1, 320, 330}, {-1, 320, 330}}},
      {{{"type", "mouse_down"}, {"x", 340}, {"y", 350}, {"button", "right"}}, {{3, 340, 350}}},
      {{{"type", "mouse_up"}, {"button", "right"}}, {{-3, 340, 350}}},
  };
}

// Asks each click case and checks the buttons the window sees; `more` checks the rest of a
// backend's own (the answer, the events taken).
template <typename Ask, typename More>
void expectClickCases(Ask ask, XEventRecorder& recorder, More more) {
  for (const ClickCase& c : clickCases()) {
    SCOPED_TRACE(c.request.dump());
    const nlohmann::json answer = ask(c.request);
    EXPECT_EQ(answer["ok"], true);
    const auto events = takeUntil(recorder, [&](const std::vector<RecordedEvent>& e) {
      return buttons(e).size() >= c.expected.size();
    });
    EXPECT_EQ(buttons(events), c.expected);
    more(c, answer, events);
  }
}

template <typename Ask>
void expectClickCases(Ask ask, XEventRecorder& recorder) {
  expectClickCases(
      ask, recorder,
      [](const ClickCase&, const nlohmann::json&, const std::vector<RecordedEvent>&) {});
}

// Asks each wheel case with the pointer at (x, y) and checks the wheel clicks the window sees.
template <typename Ask>
void expectWheelCases(Ask ask, XEventRecorder& recorder, int x, int y) {
  for (const WheelCase& c : wheelCases()) {
    SCOPED_TRACE(c.dy.dump());
    EXPECT_EQ(
        ask({{"type", "scroll"}, {"dy", c.dy}}),
        (nlohmann::json{{"ok", true}, {"applied", true}, {"trusted", true}, {"type", "scroll"}}));
    Buttons expected;
    for (int i = 0; i < c.clicks; ++i) {
      expected.emplace_back(c.button, x, y);
      expected.emplace_back(-c.button, x, y);
    }
    EXPECT_EQ(buttons(takeUntil(recorder,
                                [&](const std::vector<RecordedEvent>& e) {
                                  return buttons(e).size() >= expected.size();
                                })),
              expected);
  }
}

}  // namespace halvorine::testing
