#pragma once

#include <cstdint>
#include <vector>

#include "platform/capture_platform.h"

namespace halvorine {

// Scaling by area averaging: each scaled pixel is the mean of the source area it covers, a pixel
// that it covers in part weighted by that part. Every source row and column counts, so a line one
// pixel wide shows at any factor (a filter that samples points, as libyuv's ARGB scaler does at
// most factors, loses such lines between its samples). Each scaled row depends only on the source
// rows under it: rows scaled one range at a time are those of a whole scale.
class AreaScale {
 public:
  // Sets up the weights for scaling `source` to `size` (both at least 1x1, at most 32767 wide
  // and high); kept until the sizes change.
  void prepare(PixelSize source, PixelSize size);
  bool preparedFor(PixelSize source, PixelSize size) const {
    return source == source_ && size == size_;
  }

  // Scales rows [begin, end) of the prepared size from `source` (of the prepared source size)
  // into `scaled`, a buffer of size.width * 4 bytes per row. Callable from several threads at
  // once. False when libyuv fails.
  bool scaleRows(const Frame& source, int64_t begin, int64_t end, uint8_t* scaled) const;

  // Whether libyuv's box filter averages exactly the area for these sizes (a half both ways:
  // its quarter rounds twice and loses ink), where it is faster; scaleRows() then uses it.
  static bool libyuvIsExact(PixelSize source, PixelSize size);

 private:
  // One axis: for each scaled pixel, the first source pixel it covers and `stride` weights (the
  // last ones 0), which add up to kOne.
  struct Axis {
    std::vector<int32_t> first;
    std::vector<int32_t> count;
    std::vector<int16_t> weights;
    int stride = 0;
  };
  static Axis axis(int64_t from, int64_t to);

  PixelSize source_{};
  PixelSize size_{};
  bool libyuv_ = false;
  Axis rows_;
  Axis columns_;
  // The column weights as the horizontal pass multiplies them.
  std::vector<int16_t> columnTaps_;
};

}  // namespace halvorine
