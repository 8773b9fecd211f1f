#pragma once

// Packed single-precision vectors. Intrinsics: include only from units built with AVX (and
// without FMA); the public headers of the element-wise kernels never include this.

#include <immintrin.h>

namespace tavrin {

/// Four packed floats in one 128-bit register, lane 0 at the lowest address.
struct float32x4 {
  __m128 f;

  static constexpr int lanes = 4;

  float32x4() = default;
  float32x4(const __m128& v) : f(v) {}
  /// Every lane set to x.
  float32x4(float x) : f(_mm_set1_ps(x)) {}
  operator const __m128&() const { return f; }

  /// Unaligned load of four consecutive floats.
  static float32x4 load(const float* p) { return _mm_loadu_ps(p); }
  /// Unaligned store of the four lanes.
  void store(float* p) const { _mm_storeu_ps(p, f); }
  float operator[](int i) const {
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, f);
    return lanes[i];
  }
};

/// Eight packed floats in one 256-bit AVX register, lane 0 at the lowest address.
struct float32x8 {
  __m256 f;

  static constexpr int lanes = 8;

  float32x8() = default;
  float32x8(const __m256& v) : f(v) {}
  /// Every lane set to x.
  float32x8(float x) : f(_mm256_set1_ps(x)) {}
  operator const __m256&() const { return f; }

  static float32x8 load(const float* p) { return _mm256_loadu_ps(p); }
  void store(float* p) const { _mm256_storeu_ps(p, f); }
  float operator[](int i) const {
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, f);
    return lanes[i];
  }
};

/// Lanes per element of a view type: 1 for float.
template <typename T>
struct LaneCount {
  static constexpr int value = T::lanes;
};
template <>
struct LaneCount<float> {
  static constexpr int value = 1;
};

// Lane-wise arithmetic, each operation rounded on its own.
inline float32x4 operator+(const float32x4& a, const float32x4& b) {
  return _mm_add_ps(a, b);
}
inline float32x4 operator-(const float32x4& a, const float32x4& b) {
  return _mm_sub_ps(a, b);
}
inline float32x4 operator*(const float32x4& a, const float32x4& b) {
  return _mm_mul_ps(a, b);
}
inline float32x4 operator/(const float32x4& a, const float32x4& b) {
  return _mm_div_ps(a, b);
}
/// 0 - x: both zeros give +0.
inline float32x4 operator-(const float32x4& x) {
  return _mm_sub_ps(_mm_setzero_ps(), x);
}

inline float32x8 operator+(const float32x8& a, const float32x8& b) {
  return _mm256_add_ps(a, b);
}
inline float32x8 operator-(const float32x8& a, const float32x8& b) {
  return _mm256_sub_ps(a, b);
}
inline float32x8 operator*(const float32x8& a, const float32x8& b) {
  return _mm256_mul_ps(a, b);
}
inline float32x8 operator/(const float32x8& a, const float32x8& b) {
  return _mm256_div_ps(a, b);
}
inline float32x8 operator-(const float32x8& x) {
  return _mm256_sub_ps(_mm256_setzero_ps(), x);
}

// A captured float meets a vector in every lane.
inline float32x4 operator+(float a, const float32x4& b) {
  return float32x4(a) + b;
}
inline float32x4 operator+(const float32x4& a, float b) {
  return a + float32x4(b);
}
inline float32x4 operator-(float a, const float32x4& b) {
  return float32x4(a) - b;
}
inline float32x4 operator-(const float32x4& a, float b) {
  return a - float32x4(b);
}
inline float32x4 operator*(float a, const float32x4& b) {
  return float32x4(a) * b;
}
inline float32x4 operator*(const float32x4& a, float b) {
  return a * float32x4(b);
}
inline float32x4 operator/(float a, const float32x4& b) {
  return float32x4(a) / b;
}
inline float32x4 operator/(const float32x4& a, float b) {
  return a / float32x4(b);
}

inline float32x8 operator+(float a, const float32x8& b) {
  return float32x8(a) + b;
}
inline float32x8 operator+(const float32x8& a, float b) {
  return a + float32x8(b);
}
inline float32x8 operator-(float a, const float32x8& b) {
  return float32x8(a) - b;
}
inline float32x8 operator-(const float32x8& a, float b) {
  return a - float32x8(b);
}
inline float32x8 operator*(float a, const float32x8& b) {
  return float32x8(a) * b;
}
inline float32x8 operator*(const float32x8& a, float b) {
  return a * float32x8(b);
}
inline float32x8 operator/(float a, const float32x8& b) {
  return float32x8(a) / b;
}
inline float32x8 operator/(const float32x8& a, float b) {
  return a / float32x8(b);
}

}  // namespace tavrin
