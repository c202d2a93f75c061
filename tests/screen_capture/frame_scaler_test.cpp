// The scaler against what area averaging gives: thin lines survive every factor, the ink of a
// picture is kept, and small text comes out of the JPEG about as well as the reference's own.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "screen_capture/frame_scaler.h"
#include "screen_capture/strip_jpeg_encoder.h"

namespace halvorine {
namespace {

using Bytes = std::vector<uint8_t>;

// A picture in the capture's layout (blue, green, red, unused), black on white.
struct Picture {
  int width = 0, height = 0;
  Bytes bgrx;

  Picture(int w, int h) : width(w), height(h), bgrx(static_cast<size_t>(w) * h * 4, 255) {}
  void ink(int x, int y) {
    uint8_t* p = &bgrx[(static_cast<size_t>(y) * width + x) * 4];
    p[0] = p[1] = p[2] = 0;
  }
  int value(int x, int y, int channel) const {
    return bgrx[(static_cast<size_t>(y) * width + x) * 4 + channel];
  }
  Frame frame() const {
    return Frame{.pixels = bgrx.data(), .width = width, .height = height, .bytesPerRow = width * 4};
  }
};

Picture copyOf(const Frame& f) {
  Picture p(static_cast<int>(f.width), static_cast<int>(f.height));
  for (int64_t y = 0; y < f.height; ++y) {
    std::copy(f.pixels + y * f.bytesPerRow, f.pixels + y * f.bytesPerRow + f.width * 4,
              p.bgrx.begin() + y * f.width * 4);
  }
  return p;
}

// 1-pixel black lines every 7 rows (or columns), the first at `phase`.
Picture lines(int width, int height, int phase, bool rows) {
  Picture p(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      if ((rows ? y : x) % 7 == phase) p.ink(x, y);
    }
  }
  return p;
}

// Lines of small text: glyphs of 1-pixel strokes in cells of 6x10 pixels, as a terminal or a
// table in a small font shows them.
Picture smallText(int width, int height) {
  Picture p(width, height);
  uint32_t s = 12345;
  for (int top = 4; top + 10 <= height; top += 12) {
    for (int left = 4; left + 6 <= width - 4; left += 6) {
      s = s * 1664525 + 1013904223;
      const uint32_t glyph = s;
      // A few strokes from a 5x7 grid: a horizontal bar, a vertical bar and a diagonal dot.
      const int bar = 1 + (glyph >> 8) % 6, column = (glyph >> 12) % 5;
      for (int x = 0; x < 5; ++x) {
        if ((glyph >> x) & 1) p.ink(left + x, top + bar);
      }
      for (int y = 1; y < 8; ++y) {
        if ((glyph >> (16 + y)) & 1) p.ink(left + column, top + y);
      }
      if ((glyph >> 30) & 1) p.ink(left + (glyph >> 24) % 5, top + 8);
    }
  }
  return p;
}

// The exact area average of each channel, in floating point: the reference.
std::vector<double> areaAverage(const Picture& p, int width, int height) {
  std::vector<double> out(static_cast<size_t>(width) * height * 3, 0.0);
  const double sx = static_cast<double>(p.width) / width,
               sy = static_cast<double>(p.height) / height;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      double sum[3] = {0, 0, 0};
      for (int v = static_cast<int>(std::floor(y * sy)); v < std::ceil((y + 1) * sy); ++v) {
        const double wy = std::min((y + 1) * sy, v + 1.0) - std::max(y * sy, double(v));
        for (int u = static_cast<int>(std::floor(x * sx)); u < std::ceil((x + 1) * sx); ++u) {
          const double wx = std::min((x + 1) * sx, u + 1.0) - std::max(x * sx, double(u));
          for (int c = 0; c < 3; ++c) sum[c] += wx * wy * p.value(u, v, c);
        }
      }
      for (int c = 0; c < 3; ++c)
        out[(static_cast<size_t>(y) * width + x) * 3 + c] = sum[c] / (sx * sy);
    }
  }
  return out;
}

Picture decode(const Bytes& jpeg) {
  tjhandle h = tjInitDecompress();
  int width = 0, height = 0, sub = 0, cs = 0;
  EXPECT_EQ(tjDecompressHeader3(h, jpeg.data(), jpeg.size(), &width, &height, &sub, &cs), 0);
  Picture p(width, height);
  EXPECT_EQ(tjDecompress2(h, jpeg.data(), jpeg.size(), p.bgrx.data(), width, width * 4, height,
                          TJPF_BGRX, 0),
            0);
  tjDestroy(h);
  return p;
}

// Scaled as the capture path scales and encodes: each band filled just before it is encoded.
Bytes scaleAndEncode(const Picture& p, PixelSize size, double quality) {
  FrameScaler scaler;
  StripJpegEncoder encoder;
  std::optional<std::vector<RowRange>> scaledChanged;
  const std::optional<Frame> frame =
      scaler.prepareChanged(p.frame(), size, std::nullopt, scaledChanged);
  EXPECT_TRUE(frame);
  Bytes jpeg;
  EXPECT_TRUE(encoder.encodeChangedInto(*frame, quality, std::nullopt, jpeg, &scaler, nullptr));
  return jpeg;
}

double psnr(const Picture& got, const std::vector<double>& want) {
  double squares = 0;
  for (int y = 0; y < got.height; ++y) {
    for (int x = 0; x < got.width; ++x) {
      for (int c = 0; c < 3; ++c) {
        const double d =
            got.value(x, y, c) - want[(static_cast<size_t>(y) * got.width + x) * 3 + c];
        squares += d * d;
      }
    }
  }
  const double mse = squares / (static_cast<double>(got.width) * got.height * 3);
  return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

// How much darker than white a frame row (or column) is, on average over its pixels.
double darkness(const Picture& p, int index, bool rows) {
  double sum = 0;
  const int n = rows ? p.width : p.height;
  for (int i = 0; i < n; ++i) {
    for (int c = 0; c < 3; ++c) sum += 255 - (rows ? p.value(i, index, c) : p.value(index, i, c));
  }
  return sum / (n * 3.0);
}

struct Factor {
  const char* name;
  int width, height;  // from 960x540
};

// Down by 1.5 (the default width on a 1920-pixel screen), by whole factors odd and even, and by
// 2.5.
const Factor factors[] = {
    {"1.5", 640, 360}, {"2", 480, 270}, {"2.5", 384, 216},
    {"3", 320, 180},   {"4", 240, 135}, {"5", 192, 108},
};

// Every frame row whose source rows hold a line is clearly darker than white, in the scaled
// frame and in its JPEG, for lines across and down, at every phase; and the frame holds the ink
// of the picture (area averaging keeps it, a filter that samples points does not).
TEST(FrameScaler, KeepsEveryThinLineAtEveryFactor) {
  for (const Factor& f : factors) {
    for (const bool rows : {true, false}) {
      for (int phase = 0; phase < 7; ++phase) {
        SCOPED_TRACE(std::string("factor ") + f.name + (rows ? ", rows" : ", columns") +
                     ", phase " + std::to_string(phase));
        const Picture source = lines(960, 540, phase, rows);
        const PixelSize size{f.width, f.height};
        FrameScaler scaler;
        const Picture scaled = copyOf(scaler.scale(source.frame(), size).value());
        const Picture jpeg = decode(scaleAndEncode(source, size, 0.6));
        const int from = rows ? source.height : source.width;
        const int to = rows ? f.height : f.width;
        double sourceInk = 0, scaledInk = 0;
        for (int i = 0; i < from; ++i) sourceInk += darkness(source, i, rows);
        for (int i = 0; i < to; ++i) {
          scaledInk += darkness(scaled, i, rows);
          // Source rows [i * from / to, (i + 1) * from / to) lie under frame row i.
          bool line = false;
          for (int r = i * from / to; r * to < (i + 1) * from; ++r) line = line || r % 7 == phase;
          if (!line) continue;
          EXPECT_GE(darkness(scaled, i, rows), 40) << "frame row " << i;
          EXPECT_GE(darkness(jpeg, i, rows), 25) << "frame row " << i << " in the JPEG";
        }
        EXPECT_NEAR(scaledInk * from / to, sourceInk, sourceInk * 0.01);
      }
    }
  }
}

// Weights that add up to one: flat colours stay exactly what they were, at any pair of sizes.
TEST(FrameScaler, KeepsFlatColoursExactly) {
  const PixelSize sizes[] = {{640, 360}, {333, 250}, {1920, 1080}, {7, 1000}, {2, 2}, {1, 1}};
  for (const PixelSize& size : sizes) {
    Picture source(1000, 999);
    for (size_t i = 0; i < source.bgrx.size(); i += 4) {
      source.bgrx[i] = 17, source.bgrx[i + 1] = 128, source.bgrx[i + 2] = 254;
    }
    FrameScaler scaler;
    const Picture scaled = copyOf(scaler.scale(source.frame(), size).value());
    SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
    for (size_t i = 0; i < scaled.bgrx.size(); i += 4) {
      ASSERT_EQ(scaled.bgrx[i], 17) << i;
      ASSERT_EQ(scaled.bgrx[i + 1], 128) << i;
      ASSERT_EQ(scaled.bgrx[i + 2], 254) << i;
    }
  }
}

// Small text scaled and encoded reaches, against the exact area average, about the PSNR of that
// average's own JPEG at the same quality, and the scaled frame itself is that average to within
// rounding.
TEST(FrameScaler, ScalesSmallTextAsAreaAveragingDoes) {
  const Picture source = smallText(960, 540);
  for (const Factor& f : factors) {
    for (const double quality : {0.6, 0.88}) {
      SCOPED_TRACE(std::string("factor ") + f.name + ", quality " + std::to_string(quality));
      const PixelSize size{f.width, f.height};
      const std::vector<double> reference = areaAverage(source, f.width, f.height);
      Picture rounded(f.width, f.height);
      for (size_t i = 0; i < reference.size(); ++i) {
        rounded.bgrx[i / 3 * 4 + i % 3] = static_cast<uint8_t>(std::lround(reference[i]));
      }
      FrameScaler scaler;
      const Picture scaled = copyOf(scaler.scale(source.frame(), size).value());
      EXPECT_GT(psnr(scaled, reference), 50);
      const double own =
          psnr(decode(StripJpegEncoder().encode(rounded.frame(), quality).value()), reference);
      const double got = psnr(decode(scaleAndEncode(source, size, quality)), reference);
      EXPECT_GT(got, own - 8) << "own JPEG of the reference " << own << " dB";
    }
  }
}

}  // namespace
}  // namespace halvorine
