#pragma once

// Checks of capture answers that the end-to-end tests of every backend share.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "capture_pictures.h"
#include "screen_capture/screen_capture.h"

namespace halvorine::testing {

// The answer's frame; an empty picture when it carries none.
inline Picture pictureOf(const nlohmann::json& a) {
  if (!a.contains("frameBase64")) return {};
  return decodeJpeg(base64Decode(a.at("frameBase64").get<std::string>()));
}

// The answer's frame decodes at its stated size and byte count and shows the test picture from
// desktop pixel (left, top).
inline void expectPicture(const nlohmann::json& a, int left, int top, double minimumPsnr) {
  const Picture p = decodeJpeg(base64Decode(a.at("frameBase64").get<std::string>()));
  ASSERT_EQ(p.width, a.at("frameWidth").get<int>());
  ASSERT_EQ(p.height, a.at("frameHeight").get<int>());
  EXPECT_EQ(base64Decode(a.at("frameBase64").get<std::string>()).size(),
            a.at("frameBytes").get<size_t>());
  const double match = psnr(p, left, top);
  EXPECT_GE(match, minimumPsnr);
  // The picture is where it should be, not a few pixels off.
  EXPECT_GT(match, psnr(p, left + 5, top + 3) + 3);
}

// Asks until the answer's frame shows the test picture from desktop pixel (left, top): the
// compositor shows a new window at a later frame. The last answer, after 100 attempts at most.
template <typename Ask>
nlohmann::json askUntilPictureShown(Ask ask, const nlohmann::json& request, int left, int top) {
  nlohmann::json answer;
  for (int attempt = 0; attempt < 100; ++attempt) {
    answer = ask(request);
    if (answer.value("ok", false) && answer.contains("frameBase64") &&
        psnr(pictureOf(answer), left, top) >= 30) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return answer;
}

// Each maxWidth case gives the frame size the capture logic scales a source of width x height
// to, in the answer and in the picture.
template <typename Ask>
void expectSizesFollowMaxWidth(Ask ask, int64_t width, int64_t height) {
  for (const auto& m : maxWidthCases) {
    nlohmann::json sized = {{"type", "capture_frame"}};
    if (m) sized["maxWidth"] = *m;
    SCOPED_TRACE(sized.dump());
    const nlohmann::json s = ask(sized);
    ASSERT_EQ(s.value("ok", false), true) << s.dump().substr(0, 300);
    const PixelSize want = captureSize(width, height, m);
    EXPECT_EQ(s["frameWidth"], want.width);
    EXPECT_EQ(s["frameHeight"], want.height);
    const Picture p = pictureOf(s);
    EXPECT_EQ(p.width, want.width);
    EXPECT_EQ(p.height, want.height);
  }
}

}  // namespace halvorine::testing
