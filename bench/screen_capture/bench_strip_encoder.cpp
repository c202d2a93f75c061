// The JPEG encode of a frame, on a photograph-like picture with a terminal of text on it, in one
// run with the measurements interleaved round by round:
//  - the single-stream TurboJPEG encode (the floor of today's capture) against the band encoder
//    encoding every band, at full size (1920x1080, quality 88) and at the defaults (1280x720,
//    quality 60), for several band heights;
//  - a frame in which one terminal line (640x16 pixels) changed, only its bands encoded again,
//    against encoding the whole frame;
//  - scaling the whole frame (in wall and CPU time: the machine may be loaded) against libyuv's
//    ARGB box filter, and scaling only the rows such a line reaches against scaling the whole
//    frame.
// Every output is checked: the band encoder's bytes decode with TurboJPEG to the pixels of the
// single-stream encode, and a re-encode of changed bands equals encoding every band.
#include <sys/resource.h>
#include <time.h>
#include <turbojpeg.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include "libyuv/scale_argb.h"
#include "screen_capture/frame_scaler.h"
#include "screen_capture/jpeg_encoder.h"
#include "screen_capture/row_ranges.h"
#include "screen_capture/strip_jpeg_encoder.h"
#include "synthetic_image.h"

using halvorine::Frame;
using halvorine::JpegEncoder;
using halvorine::RowRange;
using halvorine::StripJpegEncoder;
using halvorine::testing::SyntheticImage;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

template <typename F>
double timeMs(F&& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

Frame frameOf(const SyntheticImage& image) {
  return Frame{.pixels = image.pixels(),
               .width = image.width(),
               .height = image.height(),
               .bytesPerRow = image.bytesPerRow()};
}

std::optional<Bytes> decode(const Bytes& jpeg, int width, int height) {
  tjhandle h = tjInitDecompress();
  Bytes pixels(static_cast<size_t>(width) * height * 4);
  const bool ok = tjDecompress2(h, jpeg.data(), jpeg.size(), pixels.data(), width, width * 4,
                                height, TJPF_BGRX, TJFLAG_STOPONWARNING) == 0;
  tjDestroy(h);
  if (!ok) return std::nullopt;
  return pixels;
}

struct Config {
  const char* what;
  int width, height, quality;
};

struct Result {
  int64_t bandRows;
  std::vector<double> full, oneThread, line, lineFull;
};

bool failed = false;

void check(bool ok, const char* what) {
  if (!ok) {
    std::printf("CHECK FAILED: %s\n", what);
    failed = true;
  }
}

void runConfig(const Config& c, int rounds) {
  const double q = c.quality / 100.0;
  const int64_t bandHeights[] = {16, 32, 64, 128, 256};
  // Two pictures that differ everywhere, alternated so that every frame changes in full.
  const SyntheticImage pictures[] = {SyntheticImage(c.width, c.height, 1),
                                     SyntheticImage(c.width, c.height, 2)};
  SyntheticImage terminal(c.width, c.height, 3);
  JpegEncoder single;
  std::vector<Result> results;
  std::vector<std::unique_ptr<StripJpegEncoder>> full, oneThread, line;
  for (int64_t rows : bandHeights) {
    results.push_back({rows, {}, {}, {}, {}});
    full.push_back(std::make_unique<StripJpegEncoder>(rows));
    oneThread.push_back(std::make_unique<StripJpegEncoder>(rows, 1));
    line.push_back(std::make_unique<StripJpegEncoder>(rows));
    check(line.back()->encodeChanged(frameOf(terminal), q, std::nullopt).has_value(), "prime");
  }
  std::vector<double> singleMs;
  Bytes singleJpeg;
  for (int round = 0; round < rounds; ++round) {
    const SyntheticImage& picture = pictures[round % 2];
    const Frame frame = frameOf(picture);
    singleMs.push_back(timeMs([&] { singleJpeg = single.encode(frame, q).value_or(Bytes{}); }));
    // The line a terminal redraws: 640x16 at a place that moves every round, not always at the
    // start of a band.
    const int top = c.height / 4 + (round * 7 % (c.height / 32)) * 16 + round * 5 % 16;
    terminal.writeLine(c.width / 4, top, 640, round + 100);
    const std::vector<RowRange> changed = {{top, top + 16}};
    for (size_t i = 0; i < results.size(); ++i) {
      std::optional<Bytes> strips;
      results[i].full.push_back(timeMs([&] { strips = full[i]->encode(frame, q); }));
      results[i].oneThread.push_back(
          timeMs([&] { check(oneThread[i]->encode(frame, q) == strips, "threads"); }));
      std::optional<std::span<const uint8_t>> lineJpeg;
      results[i].line.push_back(
          timeMs([&] { lineJpeg = line[i]->encodeChanged(frameOf(terminal), q, changed); }));
      std::optional<Bytes> lineFull;
      results[i].lineFull.push_back(
          timeMs([&] { lineFull = full[i]->encode(frameOf(terminal), q); }));
      if (round < 2) {
        check(strips && decode(*strips, c.width, c.height) == decode(singleJpeg, c.width, c.height),
              "band encoder decodes to the single-stream pixels");
        check(lineJpeg && lineFull && Bytes(lineJpeg->begin(), lineJpeg->end()) == *lineFull,
              "changed bands give the bytes of a full encode");
      }
    }
  }
  const double floor = median(singleMs);
  std::printf(
      "\n%s %dx%d quality %d, median of %d rounds; single-stream encode %.2f ms (%zu bytes)\n",
      c.what, c.width, c.height, c.quality, rounds, floor, singleJpeg.size());
  std::printf("  %-9s %12s %8s %13s %14s %10s %12s\n", "band rows", "all bands ms", "/single",
              "(one thread)", "one line ms", "/single", "/all bands");
  for (const Result& r : results) {
    const double all = median(r.full), one = median(r.line), allLine = median(r.lineFull);
    std::printf("  %-9lld %12.2f %7.2fx %12.2f) %14.3f %9.3fx %11.3fx%s\n",
                static_cast<long long>(r.bandRows), all, all / floor, median(r.oneThread), one,
                one / floor, one / allLine,
                r.bandRows == StripJpegEncoder::kDefaultBandRows ? "  (default)" : "");
  }
}

// The CPU time of the calling thread: steadier than the clock on a machine that others load.
double threadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Scaling a screen to a frame size as a whole, against libyuv's ARGB box filter (what the capture
// used before: a box only at a half and a quarter, points elsewhere), and against rescaling only
// the rows a changed terminal line reaches into the kept scaled frame.
void runScaling(halvorine::PixelSize source, halvorine::PixelSize size, int rounds) {
  SyntheticImage screen(static_cast<int>(source.width), static_cast<int>(source.height), 4);
  halvorine::FrameScaler scaler;
  Bytes kept = [&] {
    const Frame f = scaler.scale(frameOf(screen), size).value();
    return Bytes(f.pixels, f.pixels + f.bytesPerRow * f.height);
  }();
  Bytes libyuvOut(kept.size());
  std::vector<double> whole, wholeCpu, libyuvMs, libyuvCpu, rows;
  size_t scaledRows = 0;
  for (int round = 0; round < rounds; ++round) {
    const int top = static_cast<int>(source.height) / 4 + (round * 7 % 33) * 16 + round * 5 % 16;
    screen.writeLine(static_cast<int>(source.width) / 4, top, 640, round + 200);
    const std::vector<RowRange> changed = {{top, top + 16}};
    std::optional<Frame> scaled;
    double cpu = threadCpuMs();
    whole.push_back(timeMs([&] { scaled = scaler.scale(frameOf(screen), size); }));
    wholeCpu.push_back(threadCpuMs() - cpu);
    cpu = threadCpuMs();
    libyuvMs.push_back(timeMs([&] {
      libyuv::ARGBScale(screen.pixels(), screen.bytesPerRow(), screen.width(), screen.height(),
                        libyuvOut.data(), static_cast<int>(size.width) * 4,
                        static_cast<int>(size.width), static_cast<int>(size.height),
                        libyuv::kFilterBox);
    }));
    libyuvCpu.push_back(threadCpuMs() - cpu);
    std::vector<RowRange> ranges;
    bool ok = false;
    rows.push_back(timeMs([&] {
      ranges = halvorine::scaledRowRanges(changed, source, size);
      ok = halvorine::scaleRows(frameOf(screen), size, ranges, kept.data());
    }));
    scaledRows = 0;
    for (const RowRange& r : ranges) scaledRows += static_cast<size_t>(r.end - r.begin);
    if (round < 2) {
      check(ok && scaled && std::equal(kept.begin(), kept.end(), scaled->pixels),
            "rescaled rows give the whole scale");
    }
  }
  std::printf(
      "\nscaling %lldx%lld to %lldx%lld, median of %d rounds: whole frame %.3f ms (CPU %.3f ms); "
      "libyuv's box filter %.3f ms (CPU %.3f ms; %.2fx of it in CPU); the %zu rows a 640x16 line "
      "reaches %.3f ms (%.3fx)\n",
      static_cast<long long>(source.width), static_cast<long long>(source.height),
      static_cast<long long>(size.width), static_cast<long long>(size.height), rounds,
      median(whole), median(wholeCpu), median(libyuvMs), median(libyuvCpu),
      median(wholeCpu) / median(libyuvCpu), scaledRows, median(rows), median(rows) / median(whole));
}

}  // namespace

int main() {
  const int rounds = 40;
  // Other work on the machine takes cores from the pool; the load shows how much.
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    char load[64] = {};
    if (std::fgets(load, sizeof load, f) != nullptr) std::printf("load average %s", load);
    std::fclose(f);
  }
  runConfig({"full size", 1920, 1080, 88}, rounds);
  runConfig({"defaults", 1280, 720, 60}, rounds);
  // The default width on a 1920x1080 screen (by 1.5), and on a 3840x2160 one (by 3).
  runScaling({1920, 1080}, {1280, 720}, rounds);
  runScaling({3840, 2160}, {1280, 720}, rounds);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("\npeak memory of the whole benchmark %.1f MiB\n", usage.ru_maxrss / 1024.0);
  return failed ? 1 : 0;
}
