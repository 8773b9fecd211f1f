// Built with AVX and without FMA, like the element-wise kernels.

#include "tavrin/common/logging.h"
#include "tavrin/functional/shape.h"
#include "tavrin/functional/vector_math.h"
#include "tavrin/tensors/cpu/normalization_kernels.h"

namespace tavrin {
namespace cpu {

namespace fn = functional;

namespace {

template <typename T>
T loadAt(const float* p) {
  if constexpr(LaneCount<T>::value == 1)
    return *p;
  else
    return T::load(p);
}
template <typename T>
void storeAt(float* p, const T& v) {
  if constexpr(LaneCount<T>::value == 1)
    *p = v;
  else
    v.store(p);
}

// The lanes of v one after the other: max as the scalar maximum, sums from 0 in lane order.
template <typename T>
float laneMax(const T& v) {
  constexpr int N = LaneCount<T>::value;
  if constexpr(N == 1) {
    return v;
  } else {
    alignas(32) float lanes[N];
    v.store(lanes);
    float m = lanes[0];
    for(int l = 1; l < N; ++l)
      m = fn::max(m, lanes[l]);
    return m;
  }
}
template <typename T>
float laneSum(const T& v) {
  constexpr int N = LaneCount<T>::value;
  if constexpr(N == 1) {
    return 0.f + v;
  } else {
    alignas(32) float lanes[N];
    v.store(lanes);
    float s = 0.f;
    for(int l = 0; l < N; ++l)
      s = s + lanes[l];
    return s;
  }
}

template <typename T>
float rowMax(const float* x, int vectors) {
  constexpr int N = LaneCount<T>::value;
  if constexpr(N == 1) {
    float m = x[0];
    for(int k = 1; k < vectors; ++k)
      m = fn::max(m, x[k]);
    return m;
  } else {
    T m = loadAt<T>(x);
    for(int v = 1; v < vectors; ++v)
      m = fn::max(m, loadAt<T>(x + v * N));  // m where m > v, else v
    return laneMax(m);
  }
}

// exp of a score minus its row's maximum. Below -104 the float exponential is 0 anyway; the
// library's expf gets there through its slow underflow path, which every masked position of a
// padded row would take.
template <typename T>
T expBelowMax(const T& d) {
  if constexpr(LaneCount<T>::value == 1)
    return d < -104.f ? 0.f : fn::exp(d);
  else
    return fn::exp(d);
}

template <typename T, bool Log>
void softmaxRows(float* out, const float* in, int rows, int cols) {
  constexpr int N = LaneCount<T>::value;
  const int vectors = cols / N;
  for(int r = 0; r < rows; ++r) {
    const float* x = in + static_cast<std::ptrdiff_t>(r) * cols;
    float* y = out + static_cast<std::ptrdiff_t>(r) * cols;
    const T m(rowMax<T>(x, vectors));
    T sum(0.f);
    for(int v = 0; v < vectors; ++v) {
      const T d = loadAt<T>(x + v * N) - m;
      if constexpr(Log) {
        storeAt(y + v * N, d);
        sum = sum + expBelowMax(d);
      } else {
        const T e = expBelowMax(d);
        storeAt(y + v * N, e);
        sum = sum + e;
      }
    }
    const float s = laneSum(sum);
    if constexpr(Log) {
      const T l(laneMax(fn::log(T(s))));  // every lane holds log(s)
      for(int v = 0; v < vectors; ++v)
        storeAt(y + v * N, loadAt<T>(y + v * N) - l);
    } else {
      const T divisor(s);
      for(int v = 0; v < vectors; ++v)
        storeAt(y + v * N, loadAt<T>(y + v * N) / divisor);
    }
  }
}

template <bool Log>
void softmaxAnyWidth(FloatTensor out, FloatTensor in) {
  // The views' rank limit holds here too.
  const fn::Shape view(*out.shape);
  (void)fn::Shape(*in.shape);
  const int cols = out.shape->dim(-1);
  if(cols <= 0 || view.elementCount == 0)
    return;
  const int rows = static_cast<int>(view.elementCount / cols);
  if(cols % 8 == 0)
    softmaxRows<float32x8, Log>(out.data, in.data, rows, cols);
  else if(cols % 4 == 0)
    softmaxRows<float32x4, Log>(out.data, in.data, rows, cols);
  else
    softmaxRows<float, Log>(out.data, in.data, rows, cols);
}

}  // namespace

void softmaxKernel(FloatTensor out, FloatTensor in) {
  softmaxAnyWidth<false>(out, in);
}

void logSoftmaxKernel(FloatTensor out, FloatTensor in) {
  softmaxAnyWidth<true>(out, in);
}

void layerNormalizationKernel(FloatTensor out, FloatTensor in, FloatTensor gamma, const FloatTensor* beta, float eps) {
  const int cols = in.shape->dim(-1);
  const int elements = in.shape->elements();
  if(cols <= 0 || elements <= 0)
    return;
  const int rows = elements / cols;
  const bool gammaPerColumn = gamma.shape->dim(-1) > 1;
  const bool betaPerColumn = beta && beta->shape->dim(-1) > 1;
  // Guards against reading past a per-column gamma or beta shorter than a row.
  ABORT_IF(gammaPerColumn && gamma.shape->elements() < cols,
           "Layer normalisation: gamma {} is shorter than a row of {}", *gamma.shape, cols);
  ABORT_IF(betaPerColumn && beta->shape->elements() < cols, "Layer normalisation: beta {} is shorter than a row of {}",
           *beta->shape, cols);
  const float* g = gamma.data;
  const float* b = beta ? beta->data : nullptr;
  const float r = 1.f / static_cast<float>(cols);
  const int wide = cols - cols % 8;

  for(int row = 0; row < rows; ++row) {
    const float* x = in.data + static_cast<std::ptrdiff_t>(row) * cols;
    float* y = out.data + static_cast<std::ptrdiff_t>(row) * cols;

    // Eight partial sums, then the tail: the order of these two sums is free.
    float32x8 partial(0.f);
    for(int j = 0; j < wide; j += 8)
      partial = partial + float32x8::load(x + j);
    float sum = laneSum(partial);
    for(int j = wide; j < cols; ++j)
      sum += x[j];
    const float mean = r * sum;

    const float32x8 meanV(mean);
    partial = float32x8(0.f);
    for(int j = 0; j < wide; j += 8) {
      const float32x8 d = float32x8::load(x + j) - meanV;
      partial = partial + d * d;
    }
    float squares = laneSum(partial);
    for(int j = wide; j < cols; ++j) {
      const float d = x[j] - mean;
      squares += d * d;
    }
    const float var = r * squares;
    const float sigma = fn::sqrt(var + eps);
    const float inv = 1.f / sigma;

    // The same operations on every element whichever width runs them.
    const float32x8 invV(inv);
    for(int j = 0; j < wide; j += 8) {
      const float32x8 gj = gammaPerColumn ? float32x8::load(g + j) : float32x8(g[0]);
      float32x8 v = ((float32x8::load(x + j) - meanV) * invV) * gj;
      if(b)
        v = v + (betaPerColumn ? float32x8::load(b + j) : float32x8(b[0]));
      v.store(y + j);
    }
    for(int j = wide; j < cols; ++j) {
      float v = ((x[j] - mean) * inv) * g[gammaPerColumn ? j : 0];
      if(b)
        v = v + b[betaPerColumn ? j : 0];
      y[j] = v;
    }
  }
}

}  // namespace cpu
}  // namespace tavrin
