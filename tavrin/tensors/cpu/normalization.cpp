// Built with AVX and without FMA, like the element-wise kernels.

#include "tavrin/common/logging.h"
#include "tavrin/functional/shape.h"
#include "tavrin/functional/vector_math.h"
#include "tavrin/tensors/cpu/library_exp.h"
#include "tavrin/tensors/cpu/normalization_kernels.h"

#include <algorithm>
#include <cmath>
#include <limits>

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

// The rows whose length 4 does not divide: every element gets the library's expf, as one float
// at a time would give it, and the rest runs on 8 lanes with the same result per element: the
// maximum, the differences, the division or the subtraction of the log. The sum keeps its order.

// The maximum as the fold m = fn::max(m, x[k]) from x[0] gives it: x[0] when that is NaN (which
// then becomes every difference, even where x is minus infinity), later NaN passed over. Of a +0
// and a -0 the lanes may keep either, which changes only differences of zeros: their exponential
// is 1 either way, and the log form subtracts from them the log of a sum of at least 2.
float foldedRowMax(const float* x, int cols) {
  if(std::isnan(x[0]))
    return x[0];
  float32x8 lanes(-std::numeric_limits<float>::infinity());
  int k = 0;
  for(; k + 8 <= cols; k += 8)
    lanes = _mm256_max_ps(float32x8::load(x + k), lanes);  // x where x > m, so never NaN
  float m = laneMax(lanes);
  for(; k < cols; ++k)
    m = fn::max(m, x[k]);
  return m;
}

// y[k] = x[k] - m for k < n.
void subtractFrom(float* y, const float* x, float m, int n) {
  const float32x8 mv(m);
  int k = 0;
  for(; k + 8 <= n; k += 8)
    (float32x8::load(x + k) - mv).store(y + k);
  for(; k < n; ++k)
    y[k] = x[k] - m;
}

void libraryExp(float* y, const float* x, int n, bool fused) {
  if(fused) {
    fusedLibraryExp(y, x, n);
  } else {
    for(int k = 0; k < n; ++k)
      y[k] = expBelowMax(x[k]);
  }
}

template <bool Log>
void softmaxRowsNarrow(float* out, const float* in, int rows, int cols) {
  const bool fused = fusedLibraryExpAvailable();
  constexpr int kBlock = 256;
  alignas(32) float block[kBlock];
  for(int r = 0; r < rows; ++r) {
    const float* x = in + static_cast<std::ptrdiff_t>(r) * cols;
    float* y = out + static_cast<std::ptrdiff_t>(r) * cols;
    const float m = foldedRowMax(x, cols);
    float sum = 0.f;
    for(int j = 0; j < cols; j += kBlock) {
      const int n = std::min(kBlock, cols - j);
      subtractFrom(y + j, x + j, m, n);
      // The log form keeps the differences and sums their exponentials.
      float* e = Log ? block : y + j;
      libraryExp(e, y + j, n, fused);
      for(int k = 0; k < n; ++k)
        sum = sum + e[k];
    }
    const float s = 0.f + sum;
    int k = 0;
    if constexpr(Log) {
      const float l = fn::log(s);
      const float32x8 lv(l);
      for(; k + 8 <= cols; k += 8)
        (float32x8::load(y + k) - lv).store(y + k);
      for(; k < cols; ++k)
        y[k] = y[k] - l;
    } else {
      const float32x8 sv(s);
      for(; k + 8 <= cols; k += 8)
        (float32x8::load(y + k) / sv).store(y + k);
      for(; k < cols; ++k)
        y[k] = y[k] / s;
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
  // Attention's softmax: one float at a time at every width, so that columns appended with an
  // exponential of 0 (the masked padding of a batch's longer sentences) leave every result as
  // it was, bit for bit. The log form serves the output layer, whose widths do not depend on
  // the batch, and keeps the lanes.
  if(!Log)
    softmaxRowsNarrow<Log>(out.data, in.data, rows, cols);
  else if(cols % 8 == 0)
    softmaxRows<float32x8, Log>(out.data, in.data, rows, cols);
  else if(cols % 4 == 0)
    softmaxRows<float32x4, Log>(out.data, in.data, rows, cols);
  else
    softmaxRowsNarrow<Log>(out.data, in.data, rows, cols);
}

// The mean of a row and sqrt(variance + eps), the variance around that mean; r = 1 / cols. The
// forward and the backward share it, so the backward's normalised values are the forward's.
void rowMoments(const float* x, int cols, float r, float eps, float& mean, float& sigma) {
  const int wide = cols - cols % 8;
  // Eight partial sums, then the tail: the order of these two sums is free.
  float32x8 partial(0.f);
  for(int j = 0; j < wide; j += 8)
    partial = partial + float32x8::load(x + j);
  float sum = laneSum(partial);
  for(int j = wide; j < cols; ++j)
    sum += x[j];
  mean = r * sum;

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
  sigma = fn::sqrt(r * squares + eps);
}

template <bool Log>
void softmaxGradRows(FloatTensor grad, FloatTensor adj, FloatTensor val) {
  const int cols = grad.shape->dim(-1);
  const int elements = grad.shape->elements();
  ABORT_IF(adj.shape->elements() != elements || val.shape->elements() != elements,
           "Softmax gradient {} does not match its adjoint {} and value {}", *grad.shape, *adj.shape, *val.shape);
  if(cols <= 0 || elements <= 0)
    return;
  const int rows = elements / cols;
  for(int r = 0; r < rows; ++r) {
    const std::ptrdiff_t base = static_cast<std::ptrdiff_t>(r) * cols;
    float* g = grad.data + base;
    const float* a = adj.data + base;
    const float* v = val.data + base;
    float s = 0.f;
    if constexpr(Log) {
      for(int k = 0; k < cols; ++k)
        s = s + a[k];
      for(int k = 0; k < cols; ++k)
        g[k] = (a[k] - fn::exp(v[k]) * s) + g[k];
    } else {
      for(int k = 0; k < cols; ++k)
        s = s + v[k] * a[k];
      for(int k = 0; k < cols; ++k)
        g[k] = (a[k] - s) * v[k] + g[k];
    }
  }
}

}  // namespace

void softmaxKernel(FloatTensor out, FloatTensor in) {
  softmaxAnyWidth<false>(out, in);
}

void logSoftmaxKernel(FloatTensor out, FloatTensor in) {
  softmaxAnyWidth<true>(out, in);
}

void logSoftmaxRowsKernel(float* out, const float* in, int rows, int cols) {
  const Shape shape{rows, cols};
  logSoftmaxKernel({out, &shape}, {const_cast<float*>(in), &shape});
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
    float mean, sigma;
    rowMoments(x, cols, r, eps, mean, sigma);
    const float32x8 meanV(mean);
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

void softmaxGradKernel(FloatTensor grad, FloatTensor adj, FloatTensor val) {
  softmaxGradRows<false>(grad, adj, val);
}

void logSoftmaxGradKernel(FloatTensor grad, FloatTensor adj, FloatTensor val) {
  softmaxGradRows<true>(grad, adj, val);
}

void layerNormalizationGradKernel(FloatTensor gradX, FloatTensor gradGamma, const FloatTensor* gradBeta,
                                  FloatTensor adj, FloatTensor x, FloatTensor gamma, const FloatTensor* beta,
                                  float eps) {
  const int cols = x.shape->dim(-1);
  const int elements = x.shape->elements();
  ABORT_IF(gradX.shape->elements() != elements || adj.shape->elements() != elements,
           "Layer normalisation gradient {} or adjoint {} does not match the input {}", *gradX.shape, *adj.shape,
           *x.shape);
  ABORT_IF(beta && !gradBeta, "Layer normalisation with a beta needs a beta gradient");
  if(cols <= 0 || elements <= 0)
    return;
  const int rows = elements / cols;
  const bool gammaPerColumn = gamma.shape->dim(-1) > 1;
  const bool betaPerColumn = beta && beta->shape->dim(-1) > 1;
  ABORT_IF(gammaPerColumn && (gamma.shape->elements() < cols || gradGamma.shape->elements() < cols),
           "Layer normalisation: gamma {} or its gradient {} is shorter than a row of {}", *gamma.shape,
           *gradGamma.shape, cols);
  ABORT_IF(betaPerColumn && gradBeta->shape->elements() < cols,
           "Layer normalisation: the beta gradient {} is shorter than a row of {}", *gradBeta->shape, cols);
  const float* g = gamma.data;
  float* gg = gradGamma.data;
  float* gb = beta ? gradBeta->data : nullptr;
  const float r = 1.f / static_cast<float>(cols);
  const float n = static_cast<float>(cols);

  for(int row = 0; row < rows; ++row) {
    const std::ptrdiff_t base = static_cast<std::ptrdiff_t>(row) * cols;
    const float* xr = x.data + base;
    const float* a = adj.data + base;
    float* gx = gradX.data + base;
    float mean, sigma;
    rowMoments(xr, cols, r, eps, mean, sigma);
    // The normalised values from the row's own mean and deviation, as the forward formed them;
    // dividing the output by gamma instead fails where gamma is 0.
    const float inv = 1.f / sigma;
    const float s = 1.f / (n * sigma);
    // The sums run over the gradient reaching the normalised values, adj * gamma, so that a
    // per-column gamma weighs each column's share.
    float sumG = 0.f, sumGX = 0.f;
    for(int j = 0; j < cols; ++j) {
      const float xhat = (xr[j] - mean) * inv;
      const float gj = a[j] * g[gammaPerColumn ? j : 0];
      sumG += gj;
      sumGX += gj * xhat;
    }
    for(int j = 0; j < cols; ++j) {
      const float xhat = (xr[j] - mean) * inv;
      const float gj = a[j] * g[gammaPerColumn ? j : 0];
      gx[j] += ((n * gj - sumG) - xhat * sumGX) * s;
      gg[gammaPerColumn ? j : 0] += xhat * a[j];
      if(gb)
        gb[betaPerColumn ? j : 0] += a[j];
    }
  }
}

}  // namespace cpu
}  // namespace tavrin
