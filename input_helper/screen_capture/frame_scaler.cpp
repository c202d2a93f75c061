/*
 * Scales frames to a requested size by area averaging into a buffer reused between calls, and can
 * redo only the scaled rows that a change reaches. prepareChanged() resets the bookkeeping,
 * chooses the scaled row ranges to make (only those reached by the changed source rows when the
 * buffer still holds the previous frame at the same sizes, otherwise every row) and returns the
 * buffer as a frame. fill() then scales the parts of those ranges inside a band and counts them,
 * and scaleChanged() does both in one call. The buffer counts as kept only when the rows filled
 * equal the rows planned.
 */
#include "screen_capture/frame_scaler.h"

#include <algorithm>
#include <limits>

namespace halvorine {

namespace {

// The same bound AreaScale::prepare() requires of both sizes.
constexpr int64_t limit = 32767;

bool scalable(const Frame& frame, PixelSize size) {
  // The stride must hold width * 4 bytes and fit the int that libyuv takes.
  return frame.pixels != nullptr && frame.width >= 1 && frame.height >= 1 && frame.width <= limit &&
         frame.height <= limit && frame.bytesPerRow >= frame.width * 4 &&
         frame.bytesPerRow <= std::numeric_limits<int>::max() && size.width >= 1 &&
         size.height >= 1 && size.width <= limit && size.height <= limit;
}

}  // namespace

std::optional<Frame> FrameScaler::scale(const Frame& frame, PixelSize size) {
  std::optional<std::vector<RowRange>> ignored;
  return scaleChanged(frame, size, std::nullopt, ignored);
}

std::optional<Frame> FrameScaler::scaleChanged(
    const Frame& frame, PixelSize size, const std::optional<std::vector<RowRange>>& changedRows,
    std::optional<std::vector<RowRange>>& scaledChanged) {
  std::optional<Frame> scaled = prepareChanged(frame, size, changedRows, scaledChanged);
  // Unsetting kept_ makes the next call scale every row, since the buffer may be partly written.
  if (!scaled || !fill(0, size.height)) {
    kept_ = false;
    return std::nullopt;
  }
  return scaled;
}

std::optional<Frame> FrameScaler::prepareChanged(
    const Frame& frame, PixelSize size, const std::optional<std::vector<RowRange>>& changedRows,
    std::optional<std::vector<RowRange>>& scaledChanged) {
  scaledChanged.reset();
  // The buffer holds the previous frame only if every row that frame needed was scaled.
  const bool wasKept = kept_ && filledRows_.load() == plannedRows_;
  kept_ = false;
  toScale_.clear();
  plannedRows_ = 0;
  filledRows_ = 0;
  fillFailed_ = false;
  const PixelSize source{frame.width, frame.height};
  if (source == size) {
    // Not scaled: the rows that changed are the frame's own.
    if (changedRows) scaledChanged = scaledRowRanges(*changedRows, source, size);
    return frame;
  }
  if (!scalable(frame, size)) return std::nullopt;
  scaled_.resize(static_cast<size_t>(size.width) * static_cast<size_t>(size.height) * 4);
  area_.prepare(source, size);
  // Any mismatch in source or scaled size makes the kept rows useless, so everything is rescaled.
  if (changedRows && wasKept && keptSource_ == source && keptSize_ == size) {
    toScale_ = scaledRowRanges(*changedRows, source, size);
    scaledChanged = toScale_;
  } else {
    toScale_ = {{0, size.height}};
  }
  for (const RowRange& r : toScale_) plannedRows_ += r.end - r.begin;
  source_ = frame;
  size_ = size;
  kept_ = true;
  keptSource_ = source;
  keptSize_ = size;
  return Frame{.pixels = scaled_.data(),
               .width = size.width,
               .height = size.height,
               .bytesPerRow = size.width * 4};
}

bool FrameScaler::fill(int64_t top, int64_t rows) {
  // Zero rows planned means prepareChanged() returned the source frame unscaled or failed.
  if (plannedRows_ == 0) return true;
  int64_t filled = 0;
  bool ok = true;
  for (const RowRange& r : toScale_) {
    // For example, range [10, 50) with top 40 and rows 20 gives the piece [40, 50).
    const RowRange piece{std::max(r.begin, top), std::min(r.end, top + rows)};
    if (piece.begin >= piece.end) continue;
    ok = ok && area_.scaleRows(source_, piece.begin, piece.end, scaled_.data());
    filled += piece.end - piece.begin;
  }
  if (ok) {
    // Failed pieces are not counted, so a failure also leaves filledRows_ short of plannedRows_.
    filledRows_ += filled;
  } else {
    fillFailed_ = true;
  }
  return ok;
}

}  // namespace halvorine
