#include "screen_capture/area_scale.h"

#include <algorithm>
#include <cstring>

#include "libyuv/scale_argb.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define HALVORINE_AVX2 1
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace halvorine {

namespace {

// Weights are fractions of kOne. The vertical pass sums exactly and keeps 7 bits below each
// channel's value in 16 bits (at most 255 << 7, so that signed 16-bit multiplies take it); the
// horizontal pass keeps 5 (or, with many taps, all) and rounds at the end. The SIMD and the plain
// loops do the same integer arithmetic, so their pixels are the same.
constexpr int kWeightBits = 14;
constexpr int32_t kOne = 1 << kWeightBits;
constexpr int kVerticalShift = kWeightBits - 7;
constexpr int kHorizontalShift = 5;
constexpr int kExactShift = kWeightBits + 7;

}  // namespace

AreaScale::Axis AreaScale::axis(int64_t from, int64_t to) {
  // In units of 1/to of a source pixel, scaled pixel i covers [i * from, (i + 1) * from) and
  // source pixel k covers [k * to, (k + 1) * to). The weights are the rounded running sums of the
  // overlaps, differenced, so that they add up to kOne exactly.
  Axis a;
  a.first.resize(static_cast<size_t>(to));
  a.count.resize(static_cast<size_t>(to));
  int64_t widest = 1;
  for (int64_t i = 0; i < to; ++i) {
    const int64_t first = i * from / to;
    const int64_t last = ((i + 1) * from - 1) / to;
    a.first[static_cast<size_t>(i)] = static_cast<int32_t>(first);
    a.count[static_cast<size_t>(i)] = static_cast<int32_t>(last - first + 1);
    widest = std::max(widest, last - first + 1);
  }
  a.stride = static_cast<int>((widest + 1) / 2 * 2);
  a.weights.assign(static_cast<size_t>(to) * static_cast<size_t>(a.stride), 0);
  for (int64_t i = 0; i < to; ++i) {
    const int64_t begin = i * from, end = (i + 1) * from;
    int64_t covered = 0, given = 0;
    for (int32_t t = 0; t < a.count[static_cast<size_t>(i)]; ++t) {
      const int64_t k = a.first[static_cast<size_t>(i)] + t;
      covered += std::min(end, (k + 1) * to) - std::max(begin, k * to);
      const int64_t upTo = (covered * kOne + from / 2) / from;
      a.weights[static_cast<size_t>(i) * static_cast<size_t>(a.stride) + static_cast<size_t>(t)] =
          static_cast<int16_t>(upTo - given);
      given = upTo;
    }
  }
  return a;
}

bool AreaScale::libyuvIsExact(PixelSize source, PixelSize size) {
  return source.width == 2 * size.width && source.height == 2 * size.height;
}

void AreaScale::prepare(PixelSize source, PixelSize size) {
  if (preparedFor(source, size)) return;
  libyuv_ = libyuvIsExact(source, size);
  source_ = source;
  size_ = size;
  if (libyuv_) {
    rows_ = columns_ = {};
    columnTaps_.clear();
    return;
  }
  rows_ = axis(source.height, size.height);
  columns_ = axis(source.width, size.width);
  // Each weight four times, once for each channel, as the horizontal pass multiplies them.
  columnTaps_.resize(columns_.weights.size() * 4);
  for (size_t t = 0; t < columns_.weights.size(); ++t) {
    std::fill_n(columnTaps_.begin() + static_cast<std::ptrdiff_t>(t / 2 * 8 + t % 2 * 4), 4,
                columns_.weights[t]);
  }
}

namespace {

#if defined(__SSE2__)
// Bytes [x, bytes) of the vertical pass, 16 at a time, for `Pairs` pairs of rows (0: `pairs`),
// the row pointers and weights held in registers: two rows at once, their bytes interleaved,
// times the two weights, summed in pairs exactly. Returns where it stopped.
template <int Pairs>
int64_t verticalPairs(const uint8_t* const* rows, const int16_t* weights, int count, int pairs,
                      int64_t bytes, int16_t* out) {
  constexpr int kMaxPairs = 8;
  const int n = Pairs > 0 ? Pairs : pairs;
  const uint8_t* first[kMaxPairs];
  const uint8_t* second[kMaxPairs];
  __m128i w[kMaxPairs];
  for (int q = 0; q < n; ++q) {
    first[q] = rows[2 * q];
    second[q] = rows[2 * q + 1 < count ? 2 * q + 1 : 2 * q];
    const uint32_t pair = static_cast<uint16_t>(weights[2 * q]) |
                          static_cast<uint32_t>(static_cast<uint16_t>(weights[2 * q + 1])) << 16;
    w[q] = _mm_set1_epi32(static_cast<int>(pair));
  }
  const __m128i zero = _mm_setzero_si128();
  const __m128i half = _mm_set1_epi32(1 << (kVerticalShift - 1));
  int64_t x = 0;
  for (; x + 16 <= bytes; x += 16) {
    __m128i acc0 = half, acc1 = half, acc2 = half, acc3 = half;
    for (int q = 0; q < n; ++q) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(first[q] + x));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(second[q] + x));
      const __m128i lo = _mm_unpacklo_epi8(a, b), hi = _mm_unpackhi_epi8(a, b);
      acc0 = _mm_add_epi32(acc0, _mm_madd_epi16(_mm_unpacklo_epi8(lo, zero), w[q]));
      acc1 = _mm_add_epi32(acc1, _mm_madd_epi16(_mm_unpackhi_epi8(lo, zero), w[q]));
      acc2 = _mm_add_epi32(acc2, _mm_madd_epi16(_mm_unpacklo_epi8(hi, zero), w[q]));
      acc3 = _mm_add_epi32(acc3, _mm_madd_epi16(_mm_unpackhi_epi8(hi, zero), w[q]));
    }
    acc0 = _mm_srai_epi32(acc0, kVerticalShift);
    acc1 = _mm_srai_epi32(acc1, kVerticalShift);
    acc2 = _mm_srai_epi32(acc2, kVerticalShift);
    acc3 = _mm_srai_epi32(acc3, kVerticalShift);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_packs_epi32(acc0, acc1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x + 8), _mm_packs_epi32(acc2, acc3));
  }
  return x;
}
#endif

#if defined(HALVORINE_AVX2)
// The same two passes 32 bytes (four pixels) at a time, for processors with AVX2, which do the
// same arithmetic in lanes twice as wide.
template <int Pairs>
__attribute__((target("avx2"))) int64_t verticalPairsAvx2(const uint8_t* const* rows,
                                                          const int16_t* weights, int count,
                                                          int pairs, int64_t bytes, int16_t* out) {
  constexpr int kMaxPairs = 8;
  const int n = Pairs > 0 ? Pairs : pairs;
  const uint8_t* first[kMaxPairs];
  const uint8_t* second[kMaxPairs];
  __m256i w[kMaxPairs];
  for (int q = 0; q < n; ++q) {
    first[q] = rows[2 * q];
    second[q] = rows[2 * q + 1 < count ? 2 * q + 1 : 2 * q];
    const uint32_t pair = static_cast<uint16_t>(weights[2 * q]) |
                          static_cast<uint32_t>(static_cast<uint16_t>(weights[2 * q + 1])) << 16;
    w[q] = _mm256_set1_epi32(static_cast<int>(pair));
  }
  const __m256i zero = _mm256_setzero_si256();
  const __m256i half = _mm256_set1_epi32(1 << (kVerticalShift - 1));
  int64_t x = 0;
  for (; x + 32 <= bytes; x += 32) {
    __m256i acc0 = half, acc1 = half, acc2 = half, acc3 = half;
    for (int q = 0; q < n; ++q) {
      const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(first[q] + x));
      const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(second[q] + x));
      const __m256i lo = _mm256_unpacklo_epi8(a, b), hi = _mm256_unpackhi_epi8(a, b);
      acc0 = _mm256_add_epi32(acc0, _mm256_madd_epi16(_mm256_unpacklo_epi8(lo, zero), w[q]));
      acc1 = _mm256_add_epi32(acc1, _mm256_madd_epi16(_mm256_unpackhi_epi8(lo, zero), w[q]));
      acc2 = _mm256_add_epi32(acc2, _mm256_madd_epi16(_mm256_unpacklo_epi8(hi, zero), w[q]));
      acc3 = _mm256_add_epi32(acc3, _mm256_madd_epi16(_mm256_unpackhi_epi8(hi, zero), w[q]));
    }
    // Each 128-bit lane did its 16 bytes: bytes 0-7 and 8-15 of the lane, in order.
    const __m256i p0 = _mm256_packs_epi32(_mm256_srai_epi32(acc0, kVerticalShift),
                                          _mm256_srai_epi32(acc1, kVerticalShift));
    const __m256i p1 = _mm256_packs_epi32(_mm256_srai_epi32(acc2, kVerticalShift),
                                          _mm256_srai_epi32(acc3, kVerticalShift));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x),
                        _mm256_permute2x128_si256(p0, p1, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x + 16),
                        _mm256_permute2x128_si256(p0, p1, 0x31));
  }
  return x;
}

// Two rows (or one, with a second weight of 0): the row of the larger weight times 128 and the
// difference of the other, times 128 and rounded to nearest by a multiply-high with twice the
// smaller weight (at most kOne / 2, so it fits). Since the weights add up to kOne this is exactly
// the rounded weighted sum above, with half the work.
__attribute__((target("avx2"))) int64_t verticalTwoRowsAvx2(const uint8_t* const* rows,
                                                            const int16_t* weights, int count,
                                                            int64_t bytes, int16_t* out) {
  const bool firstLarger = count == 1 || weights[0] >= weights[1];
  const uint8_t* base = firstLarger ? rows[0] : rows[1];
  const uint8_t* other = count == 1 ? rows[0] : firstLarger ? rows[1] : rows[0];
  const __m256i w =
      _mm256_set1_epi16(static_cast<int16_t>(2 * (firstLarger ? weights[1] : weights[0])));
  int64_t x = 0;
  for (; x + 16 <= bytes; x += 16) {
    const __m256i a =
        _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(base + x)));
    const __m256i b =
        _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(other + x)));
    const __m256i d = _mm256_mulhrs_epi16(_mm256_slli_epi16(_mm256_sub_epi16(b, a), 7), w);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x),
                        _mm256_add_epi16(_mm256_slli_epi16(a, 7), d));
  }
  return x;
}

template <int Pairs>
__attribute__((target("avx2"))) int64_t horizontalPairsAvx2(const int16_t* in, const int32_t* first,
                                                            const int16_t* taps, int64_t width,
                                                            uint8_t* out) {
  constexpr int n = Pairs;
  const __m256i round = _mm256_set1_epi16(1 << (kHorizontalShift - 1));
  int64_t i = 0;
  for (; i + 4 <= width; i += 4) {
    // Pixels i and i + 2 in the lanes of one sum, i + 1 and i + 3 in the other.
    const int16_t* p0 = in + static_cast<int64_t>(first[i]) * 4;
    const int16_t* p1 = in + static_cast<int64_t>(first[i + 1]) * 4;
    const int16_t* p2 = in + static_cast<int64_t>(first[i + 2]) * 4;
    const int16_t* p3 = in + static_cast<int64_t>(first[i + 3]) * 4;
    const int16_t* w = taps + i * n * 8;
    __m256i even = _mm256_setzero_si256(), odd = _mm256_setzero_si256();
    for (int q = 0; q < n; ++q) {
      const __m256i v0 = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(p2 + 8 * q),
                                             reinterpret_cast<const __m128i*>(p0 + 8 * q));
      const __m256i m0 = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(w + 16 * n + 8 * q),
                                             reinterpret_cast<const __m128i*>(w + 8 * q));
      even = _mm256_add_epi16(even, _mm256_mulhi_epi16(v0, m0));
      const __m256i v1 = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(p3 + 8 * q),
                                             reinterpret_cast<const __m128i*>(p1 + 8 * q));
      const __m256i m1 = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(w + 24 * n + 8 * q),
                                             reinterpret_cast<const __m128i*>(w + 8 * n + 8 * q));
      odd = _mm256_add_epi16(odd, _mm256_mulhi_epi16(v1, m1));
    }
    // Lane 0: pixels i and i + 1, lane 1: i + 2 and i + 3.
    __m256i s =
        _mm256_add_epi16(_mm256_unpacklo_epi64(even, odd), _mm256_unpackhi_epi64(even, odd));
    s = _mm256_srai_epi16(_mm256_add_epi16(s, round), kHorizontalShift);
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(s, s), 0x08);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i * 4), _mm256_castsi256_si128(packed));
  }
  return i;
}

// Asked once, at start; the detection is run first, since the order of static initialisers
// across libraries is not fixed.
const bool haveAvx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2") != 0);
#endif

// One row of the weighted sum of `count` source rows, each channel as value << 7.
void verticalPass(const uint8_t* const* rows, const int16_t* weights, int count, int64_t bytes,
                  int16_t* out) {
  int64_t x = 0;
  [[maybe_unused]] const int pairs = (count + 1) / 2;
#if defined(HALVORINE_AVX2)
  if (haveAvx2) {
    switch (pairs) {
      case 1:
        x = verticalTwoRowsAvx2(rows, weights, count, bytes, out);
        break;
      case 2:
        x = verticalPairsAvx2<2>(rows, weights, count, pairs, bytes, out);
        break;
      case 3:
        x = verticalPairsAvx2<3>(rows, weights, count, pairs, bytes, out);
        break;
      default:
        if (pairs <= 8) x = verticalPairsAvx2<0>(rows, weights, count, pairs, bytes, out);
        break;
    }
  }
#endif
#if defined(__SSE2__)
  if (x == 0) {
    switch (pairs) {
      case 1:
        x = verticalPairs<1>(rows, weights, count, pairs, bytes, out);
        break;
      case 2:
        x = verticalPairs<2>(rows, weights, count, pairs, bytes, out);
        break;
      case 3:
        x = verticalPairs<3>(rows, weights, count, pairs, bytes, out);
        break;
      default:
        if (pairs <= 8) x = verticalPairs<0>(rows, weights, count, pairs, bytes, out);
        break;
    }
  }
#endif
  for (; x < bytes; ++x) {
    int32_t acc = 1 << (kVerticalShift - 1);
    for (int t = 0; t < count; ++t) acc += weights[t] * rows[t][x];
    out[x] = static_cast<int16_t>(acc >> kVerticalShift);
  }
}

#if defined(__SSE2__)
// Pixels [0, width) of the horizontal pass, two at a time, for `Pairs` pairs of taps. Returns
// where it stopped.
template <int Pairs>
int64_t horizontalPairs(const int16_t* in, const int32_t* first, const int16_t* taps, int64_t width,
                        uint8_t* out) {
  constexpr int n = Pairs;
  const __m128i round = _mm_set1_epi16(1 << (kHorizontalShift - 1));
  auto sum = [&](int64_t pixel) {
    const int16_t* p = in + static_cast<int64_t>(first[pixel]) * 4;
    const int16_t* w = taps + pixel * n * 8;
    __m128i s = _mm_setzero_si128();
    for (int q = 0; q < n; ++q) {
      // Two pixels, the first's channels times the first weight, the second's times the second.
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8 * q));
      const __m128i m = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + 8 * q));
      s = _mm_add_epi16(s, _mm_mulhi_epi16(v, m));
    }
    return s;
  };
  int64_t i = 0;
  for (; i + 2 <= width; i += 2) {
    const __m128i a = sum(i), b = sum(i + 1);
    __m128i s = _mm_add_epi16(_mm_unpacklo_epi64(a, b), _mm_unpackhi_epi64(a, b));
    s = _mm_srai_epi16(_mm_add_epi16(s, round), kHorizontalShift);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i * 4), _mm_packus_epi16(s, s));
  }
  return i;
}
#endif

// One scaled row from the vertical pass's row: each channel the sum over the pixel's `stride`
// taps of value << 7 times the weight, rounded to a byte at the end; with up to 6 taps, of each
// product's top 16 bits only (value << 5, rounded down), which 16-bit lanes do twice as fast.
// `taps` holds, for each scaled pixel and each pair of its taps, the first tap's weight four times
// and the second's four times. The row is padded past its end so that the zero weights read
// something.
void horizontalPass(const int16_t* in, const int32_t* first, const int16_t* taps, int stride,
                    int64_t width, uint8_t* out) {
  const int pairs = stride / 2;
  int64_t i = 0;
  if (pairs > 3) {
    // Many taps: the products rounded down would lose up to one part in 32 each, which adds up;
    // these are summed exactly instead (in 32 bits, rarer and slower).
#if defined(__SSE2__)
    const __m128i round = _mm_set1_epi32(1 << (kExactShift - 1));
    for (; i < width; ++i) {
      const int16_t* p = in + static_cast<int64_t>(first[i]) * 4;
      const int16_t* w = taps + i * pairs * 8;
      __m128i acc = round;
      for (int q = 0; q < pairs; ++q) {
        // Two pixels: their channels interleaved, times the two weights, summed in pairs.
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8 * q));
        const __m128i m = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + 8 * q));
        acc = _mm_add_epi32(acc, _mm_madd_epi16(_mm_unpacklo_epi16(v, _mm_unpackhi_epi64(v, v)),
                                                _mm_unpacklo_epi16(m, _mm_unpackhi_epi64(m, m))));
      }
      const __m128i r = _mm_srai_epi32(acc, kExactShift);
      const __m128i packed = _mm_packus_epi16(_mm_packs_epi32(r, r), r);
      const int32_t pixel = _mm_cvtsi128_si32(packed);
      std::memcpy(out + i * 4, &pixel, 4);
    }
#endif
    for (; i < width; ++i) {
      const int16_t* p = in + static_cast<int64_t>(first[i]) * 4;
      const int16_t* w = taps + i * pairs * 8;
      for (int c = 0; c < 4; ++c) {
        int32_t s = 1 << (kExactShift - 1);
        for (int t = 0; t < stride; ++t) s += p[t * 4 + c] * w[t / 2 * 8 + t % 2 * 4];
        out[i * 4 + c] = static_cast<uint8_t>(std::min(s >> kExactShift, 255));
      }
    }
    return;
  }
#if defined(HALVORINE_AVX2)
  if (haveAvx2) {
    switch (pairs) {
      case 1:
        i = horizontalPairsAvx2<1>(in, first, taps, width, out);
        break;
      case 2:
        i = horizontalPairsAvx2<2>(in, first, taps, width, out);
        break;
      default:
        i = horizontalPairsAvx2<3>(in, first, taps, width, out);
        break;
    }
  }
#endif
#if defined(__SSE2__)
  if (i == 0) {
    switch (pairs) {
      case 1:
        i = horizontalPairs<1>(in, first, taps, width, out);
        break;
      case 2:
        i = horizontalPairs<2>(in, first, taps, width, out);
        break;
      default:
        i = horizontalPairs<3>(in, first, taps, width, out);
        break;
    }
  }
#endif
  for (; i < width; ++i) {
    const int16_t* p = in + static_cast<int64_t>(first[i]) * 4;
    const int16_t* w = taps + i * pairs * 8;
    for (int c = 0; c < 4; ++c) {
      int32_t s = 1 << (kHorizontalShift - 1);
      for (int t = 0; t < stride; ++t) s += (p[t * 4 + c] * w[t / 2 * 8 + t % 2 * 4]) >> 16;
      out[i * 4 + c] = static_cast<uint8_t>(std::min(s >> kHorizontalShift, 255));
    }
  }
}

}  // namespace

bool AreaScale::scaleRows(const Frame& source, int64_t begin, int64_t end, uint8_t* scaled) const {
  begin = std::max<int64_t>(begin, 0);
  end = std::min(end, size_.height);
  if (begin >= end) return true;
  if (libyuv_) {
    return libyuv::ARGBScaleClip(source.pixels, static_cast<int>(source.bytesPerRow),
                                 static_cast<int>(source.width), static_cast<int>(source.height),
                                 scaled, static_cast<int>(size_.width) * 4,
                                 static_cast<int>(size_.width), static_cast<int>(size_.height), 0,
                                 static_cast<int>(begin), static_cast<int>(size_.width),
                                 static_cast<int>(end - begin), libyuv::kFilterBox) == 0;
  }
  const int64_t bytes = source_.width * 4;
  // The vertical pass's row, kept by each thread, with room for the zero-weighted pixels that
  // the horizontal pass reads past the end.
  thread_local std::vector<int16_t> row;
  const size_t needed = static_cast<size_t>(bytes + columns_.stride * 4);
  if (row.size() < needed) row.assign(needed, 0);
  std::vector<const uint8_t*> sources(static_cast<size_t>(rows_.stride));
  for (int64_t y = begin; y < end; ++y) {
    const int32_t first = rows_.first[static_cast<size_t>(y)];
    const int32_t count = rows_.count[static_cast<size_t>(y)];
    for (int32_t t = 0; t < count; ++t) {
      sources[static_cast<size_t>(t)] = source.pixels + (first + t) * source.bytesPerRow;
    }
    verticalPass(sources.data(), rows_.weights.data() + y * rows_.stride, count, bytes, row.data());
    horizontalPass(row.data(), columns_.first.data(), columnTaps_.data(), columns_.stride,
                   size_.width, scaled + y * size_.width * 4);
  }
  return true;
}

}  // namespace halvorine
