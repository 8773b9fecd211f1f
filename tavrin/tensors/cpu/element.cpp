// The element-wise walks and the broadcasting aggregate, instantiated for every functor. Built
// with AVX and without FMA: the 8-lane loops use 256-bit registers, and every product and sum is
// rounded on its own.

#include "tavrin/common/logging.h"
#include "tavrin/functional/functors.inl"
#include "tavrin/functional/shape.h"
#include "tavrin/tensors/cpu/element_kernels.h"

#include <type_traits>
#include <utility>
#include <vector>

namespace tavrin {
namespace cpu {

namespace {

using functional::Array;

template <typename F, typename = void>
struct ReadsOutput : std::false_type {};
template <typename F>
struct ReadsOutput<F, std::void_t<decltype(F::readsOutput)>> : std::bool_constant<F::readsOutput> {};

// Functors whose 8-lane form gives each lane the bits of their one-float form: plain arithmetic
// in the same order, the minimum (the same comparison either way) and those that apply their
// one-float function lane by lane. Not the maximum, negation or ReLU (zeros' signs and NaN differ)
// nor the polynomial exp, log, sigmoid and tanh.
template <typename F>
struct LaneExact : std::false_type {};
#define TAVRIN_LANE_EXACT(F) \
  template <>                \
  struct LaneExact<functional::F> : std::true_type {};
TAVRIN_LANE_EXACT(Plus)
TAVRIN_LANE_EXACT(Minus)
TAVRIN_LANE_EXACT(Mult)
TAVRIN_LANE_EXACT(Div)
TAVRIN_LANE_EXACT(Square)
TAVRIN_LANE_EXACT(ScalarAdd)
TAVRIN_LANE_EXACT(ScalarMult)
TAVRIN_LANE_EXACT(Minimum)
TAVRIN_LANE_EXACT(Sum3)
TAVRIN_LANE_EXACT(AddToOutput)
TAVRIN_LANE_EXACT(HighwayMix)
TAVRIN_LANE_EXACT(Abs)
TAVRIN_LANE_EXACT(Clip)
TAVRIN_LANE_EXACT(ClipGradient)
TAVRIN_LANE_EXACT(Cmp)
TAVRIN_LANE_EXACT(PReLU)
TAVRIN_LANE_EXACT(LogAddExp)
TAVRIN_LANE_EXACT(BernoulliMask)
#undef TAVRIN_LANE_EXACT

/// A tensor seen as a rank-4 array of T (float or a vector of floats).
template <typename T>
struct View {
  static constexpr int W = LaneCount<T>::value;
  float* data;
  functional::Shape shape;

  explicit View(const FloatTensor& t) : data(t.data), shape(*t.shape, W) {}

  static T loadFrom(const float* p) {
    if constexpr(W == 1)
      return *p;
    else
      return T::load(p);
  }
  static void storeTo(float* p, const T& v) {
    if constexpr(W == 1)
      *p = v;
    else
      v.store(p);
  }
  T load(int i) const {
    if constexpr(W == 1)
      return data[i];
    else
      return T::load(data + static_cast<std::ptrdiff_t>(i) * W);
  }
  void store(int i, const T& v) const {
    if constexpr(W == 1)
      data[i] = v;
    else
      v.store(data + static_cast<std::ptrdiff_t>(i) * W);
  }
};

template <typename T, typename F, std::size_t K, std::size_t... I>
inline T applyAt(const F& f, const Array<View<T>, K>& views, const Array<int, K>& idx, std::index_sequence<I...>) {
  if constexpr(ReadsOutput<F>::value)
    return f(views[0].load(idx[0]), views[I + 1].load(idx[I + 1])...);
  else
    return f(views[I + 1].load(idx[I + 1])...);
}

// f of every argument but the first (the output's element, which f does not read).
template <typename T, typename F, typename... A>
inline T applySkipFirst(const F& f, const T&, const A&... inputs) {
  return f(inputs...);
}

// Eight elements from p on, or p's one element in every lane.
inline float32x8 lanesAt(const float* p, std::ptrdiff_t step) {
  return step ? float32x8::load(p) : float32x8(*p);
}

// The pointers and steps are separate locals (unrolled over the views by the index pack), so
// they stay in registers.
template <typename T, typename F, std::size_t K, std::size_t... I>
inline void innermost(const F& f, const Array<View<T>, K>& views, const Array<int, K>& idx, int n,
                      std::index_sequence<I...>) {
  constexpr int W = View<T>::W;
  float* p[K] = {(views[I].data + static_cast<std::ptrdiff_t>(idx[I]) * W)...};
  const std::ptrdiff_t step[K] = {(static_cast<std::ptrdiff_t>(views[I].shape.broadcastStrides[3]) * W)...};
  int i = 0;
  if constexpr(W == 1 && LaneExact<F>::value) {
    // A row the vector walks could not take (its length, or an input of one column): eight
    // elements at a time where every input runs along it or repeats one value, the rest below.
    bool alongRow = step[0] == 1;
    for(std::size_t k = 1; k < K; ++k)
      alongRow = alongRow && (step[k] == 0 || step[k] == 1);
    if(alongRow) {
      for(; i + 8 <= n; i += 8) {
        float32x8 value;
        if constexpr(ReadsOutput<F>::value)
          value = f(lanesAt(p[I], step[I])...);
        else
          value = applySkipFirst<float32x8>(f, lanesAt(p[I], step[I])...);
        value.store(p[0]);
        ((p[I] += 8 * step[I]), ...);
      }
    }
  }
  if constexpr(W > 1) {
    // Two independent elements per turn: the vector functions are long dependency chains, and
    // interleaving two keeps the arithmetic units busy. Both are read before either is written,
    // which only matters for an output that overlaps an input at an offset (never done).
    for(; i + 3 < n; i += 4) {
      T a, b, c, d;
      if constexpr(ReadsOutput<F>::value) {
        a = f(View<T>::loadFrom(p[I])...);
        b = f(View<T>::loadFrom(p[I] + step[I])...);
        c = f(View<T>::loadFrom(p[I] + 2 * step[I])...);
        d = f(View<T>::loadFrom(p[I] + 3 * step[I])...);
      } else {
        a = applySkipFirst<T>(f, View<T>::loadFrom(p[I])...);
        b = applySkipFirst<T>(f, View<T>::loadFrom(p[I] + step[I])...);
        c = applySkipFirst<T>(f, View<T>::loadFrom(p[I] + 2 * step[I])...);
        d = applySkipFirst<T>(f, View<T>::loadFrom(p[I] + 3 * step[I])...);
      }
      View<T>::storeTo(p[0], a);
      View<T>::storeTo(p[0] + step[0], b);
      View<T>::storeTo(p[0] + 2 * step[0], c);
      View<T>::storeTo(p[0] + 3 * step[0], d);
      ((p[I] += 4 * step[I]), ...);
    }
  }
  for(; i < n; ++i) {
    T value;
    if constexpr(ReadsOutput<F>::value)
      value = f(View<T>::loadFrom(p[I])...);
    else
      value = applySkipFirst<T>(f, View<T>::loadFrom(p[I])...);
    View<T>::storeTo(p[0], value);
    ((p[I] += step[I]), ...);
  }
}

// One level per dimension; bounds from the output view, every index stepped by its view's
// broadcast stride, so a dimension of 1 in an input repeats its slice. The innermost level walks
// pointers, the one loop that runs per element.
template <int D, typename T, typename F, std::size_t K>
void elementLevel(const F& f, const Array<View<T>, K>& views, Array<int, K> idx) {
  const int n = views[0].shape.dims[D];
  if constexpr(D < 3) {
    Array<int, K> step;
    for(std::size_t k = 0; k < K; ++k)
      step[k] = views[k].shape.broadcastStrides[D];
    for(int i = 0; i < n; ++i) {
      elementLevel<D + 1>(f, views, idx);
      for(std::size_t k = 0; k < K; ++k)
        idx[k] += step[k];
    }
  } else {
    innermost<T>(f, views, idx, n, std::make_index_sequence<K>());
  }
}

template <typename T, std::size_t K, std::size_t... I>
Array<View<T>, K> makeViews(const Array<FloatTensor, K>& tensors, std::index_sequence<I...>) {
  return Array<View<T>, K>{{View<T>(tensors[I])...}};
}

template <typename T, typename F, std::size_t K>
void elementWalk(const F& f, const Array<FloatTensor, K>& tensors) {
  // Views are built before anything is written, so a bad rank aborts with the output untouched.
  Array<View<T>, K> views = makeViews<T>(tensors, std::make_index_sequence<K>());
  Array<int, K> idx;
  idx.fill(0);
  elementLevel<0>(f, views, idx);
}

template <typename F, std::size_t K, std::size_t... I>
inline float applyInputs(const F& f, const Array<View<float>, K>& in, const Array<int, K>& idx,
                         std::index_sequence<I...>) {
  return f(in[I].data[idx[I]]...);
}

template <typename F, std::size_t K>
inline float applyInputs(const F& f, const Array<View<float>, K>& in, const Array<int, K>& idx) {
  return applyInputs(f, in, idx, std::make_index_sequence<K>());
}

// The reduction walk: each level starts at init and folds the next level's value in, so sums
// form innermost dimension first.
template <int D, typename F, typename Agg, std::size_t K>
float reduceLevel(const F& f, float init, const Agg& agg, const Array<View<float>, K>& views, const Array<int, K>& idx,
                  const Array<int, 4>& ratio, const Array<int, 4>& coords) {
  float acc = init;
  for(int i = 0; i < ratio[D]; ++i) {
    Array<int, K> next;
    for(std::size_t k = 0; k < K; ++k)
      next[k] = idx[k] + (coords[D] + i) * views[k].shape.broadcastStrides[D];
    float value;
    if constexpr(D < 3)
      value = reduceLevel<D + 1>(f, init, agg, views, next, ratio, coords);
    else
      value = applyInputs(f, views, next);
    acc = agg(acc, value);
  }
  return acc;
}

template <typename F, std::size_t K, std::size_t... I>
inline float applySame(const F& f, const Array<View<float>, K>& in, int i, std::index_sequence<I...>) {
  return f(in[I].data[i]...);
}

template <typename F, typename Agg, std::size_t K>
void aggregateLastAxis(const F& f, float init, const Agg& agg, const functional::Shape& full, View<float>& out,
                       const Array<View<float>, K>& in, float scale) {
  const int cols = full.dims[3];
  const int rows = static_cast<int>(full.elementCount / cols);
  bool contiguous = true;
  for(std::size_t k = 0; k < K; ++k)
    contiguous = contiguous && in[k].shape.elementCount == full.elementCount;
  for(int r = 0; r < rows; ++r) {
    const int c2 = r % full.dims[2];
    const int c1 = (r / full.dims[2]) % full.dims[1];
    const int c0 = (r / full.dims[2] / full.dims[1]) % full.dims[0];
    float a = init;
    if(contiguous) {
      const int base = r * cols;
      for(int j = 0; j < cols; ++j)
        a = agg(a, applySame(f, in, base + j, std::make_index_sequence<K>()));
    } else {
      for(int j = 0; j < cols; ++j) {
        Array<int, K> idx;
        for(std::size_t k = 0; k < K; ++k)
          idx[k] = in[k].shape.broadcastIndex(c0, c1, c2, j);
        a = agg(a, applyInputs(f, in, idx));
      }
    }
    const int o = out.shape.broadcastIndex(c0, c1, c2, 0);
    out.data[o] = agg(out.data[o], a * scale);
  }
}

template <typename F, typename Agg, std::size_t K>
void aggregateGeneral(const F& f, float init, const Agg& agg, const functional::Shape& full, View<float>& out,
                      const Array<View<float>, K>& in, float scale) {
  Array<int, 4> ratio;
  for(int k = 0; k < 4; ++k)
    ratio[k] = full.dims[k] / out.shape.dims[k];
  bool sameCount = out.shape.elementCount == full.elementCount;
  for(std::size_t k = 0; k < K; ++k)
    sameCount = sameCount && in[k].shape.elementCount == full.elementCount;
  const int count = static_cast<int>(out.shape.elementCount);
  for(int o = 0; o < count; ++o) {
    float value;
    if(sameCount) {
      value = applySame(f, in, o, std::make_index_sequence<K>());
    } else {
      const Array<int, 4> coords = out.shape.coordinates(o);
      Array<int, K> idx;
      idx.fill(0);
      value = reduceLevel<0>(f, init, agg, in, idx, ratio, coords);
    }
    out.data[o] = agg(out.data[o], value * scale);  // row-major from 0: element o is stored at o
  }
}

template <typename F, typename Agg, std::size_t K>
void aggregateSameShape(const F& f, const Agg& agg, View<float>& out, const Array<View<float>, K>& in, float scale) {
  bool broadcast = false;
  for(std::size_t k = 0; k < K; ++k)
    broadcast = broadcast || !in[k].shape.sameDims(out.shape);
  const int count = static_cast<int>(out.shape.elementCount);
  // The views are row-major from 0, so element j of every tensor of this shape is stored at j:
  // without broadcasting, one plain pass (the gradients of every same-shape node go here).
  if(!broadcast) {
    for(int j = 0; j < count; ++j)
      out.data[j] = agg(out.data[j], applySame(f, in, j, std::make_index_sequence<K>()) * scale);
    return;
  }
  for(int j = 0; j < count; ++j) {
    const Array<int, 4> c = out.shape.coordinates(j);
    Array<int, K> idx;
    for(std::size_t k = 0; k < K; ++k)
      idx[k] = in[k].shape.broadcastIndex(c);
    out.data[j] = agg(out.data[j], applyInputs(f, in, idx) * scale);
  }
}

// Every dimension of the input, right-aligned, is the output's or 1; dimensions beyond the
// output's rank count as 1 there.
void checkBroadcastsTo(const tavrin::Shape& in, const tavrin::Shape& out) {
  const int inRank = static_cast<int>(in.size());
  const int outRank = static_cast<int>(out.size());
  for(int axis = -1; axis >= -inRank; --axis) {
    const int d = in.dim(axis);
    const int o = axis >= -outRank ? out.dim(axis) : 1;
    ABORT_IF(d != o && d != 1, "Element-wise input {} does not broadcast to the output {}", in, out);
  }
}

// Calls visit(o, region) for every element o of the reduced shape, region holding the storage
// indices of the elements of x that fold onto it, in the fold's (row-major) order.
template <typename Visit>
void forEachRegion(const tavrin::Shape& xShape, const tavrin::Shape& yShape, Visit visit) {
  const functional::Shape xs(xShape), ys(yShape);
  ABORT_IF(yShape.size() > xShape.size(), "Reduced shape {} does not broadcast to {}", yShape, xShape);
  Array<int, 4> ratio;
  int regionSize = 1;
  for(int k = 0; k < 4; ++k) {
    ABORT_IF(ys.dims[k] != xs.dims[k] && ys.dims[k] != 1, "Reduced shape {} does not broadcast to {}", yShape, xShape);
    ratio[k] = ys.dims[k] == xs.dims[k] ? 1 : xs.dims[k];
    regionSize *= ratio[k];
  }
  if(xs.elementCount == 0 || ys.elementCount == 0)
    return;
  std::vector<int> region(static_cast<std::size_t>(regionSize));
  const int count = static_cast<int>(ys.elementCount);
  for(int o = 0; o < count; ++o) {
    const Array<int, 4> c = ys.coordinates(o);
    std::size_t r = 0;
    for(int i0 = 0; i0 < ratio[0]; ++i0)
      for(int i1 = 0; i1 < ratio[1]; ++i1)
        for(int i2 = 0; i2 < ratio[2]; ++i2)
          for(int i3 = 0; i3 < ratio[3]; ++i3)
            region[r++] = (c[0] + i0) * xs.strides[0] + (c[1] + i1) * xs.strides[1] + (c[2] + i2) * xs.strides[2]
                          + (c[3] + i3) * xs.strides[3];
    visit(o, region);
  }
}

void checkReductionGradShapes(const FloatTensor& gx, const FloatTensor& adj, const FloatTensor& x,
                              const FloatTensor* y) {
  ABORT_IF(gx.shape->elements() != x.shape->elements(), "Reduction gradient {} does not match its input {}", *gx.shape,
           *x.shape);
  ABORT_IF(y && y->shape->elements() != adj.shape->elements(), "Reduction value {} does not match its gradient {}",
           *y->shape, *adj.shape);
}

}  // namespace

template <typename F, std::size_t K>
void elementKernel(const F& f, const Array<FloatTensor, K>& tensors) {
  // The walk takes its bounds from the output alone and steps each input by its own strides, so
  // an input that does not broadcast to the output would be read past its end.
  for(std::size_t k = 1; k < K; ++k)
    checkBroadcastsTo(*tensors[k].shape, *tensors[0].shape);
  bool w8 = true, w4 = true;
  for(std::size_t k = 0; k < K; ++k) {
    const int last = tensors[k].shape->dim(-1);
    w8 = w8 && last % 8 == 0;
    w4 = w4 && last % 4 == 0;
  }
  if(w8)
    elementWalk<float32x8>(f, tensors);
  else if(w4)
    elementWalk<float32x4>(f, tensors);
  else
    elementWalk<float>(f, tensors);
}

template <typename F, typename Agg, std::size_t K>
void aggregateKernel(const F& f, float init, const Agg& agg, float scale, FloatTensor out,
                     const Array<FloatTensor, K>& inputs) {
  std::vector<tavrin::Shape> shapes;
  shapes.reserve(K + 1);
  shapes.push_back(*out.shape);
  for(std::size_t k = 0; k < K; ++k)
    shapes.push_back(*inputs[k].shape);
  const tavrin::Shape full = tavrin::Shape::broadcast(shapes);

  View<float> outView(out);
  const Array<View<float>, K> in = makeViews<float>(inputs, std::make_index_sequence<K>());
  const functional::Shape fullView(full);
  // Nothing to fold, and the paths below divide by dimensions.
  if(fullView.elementCount == 0 || outView.shape.elementCount == 0)
    return;
  for(std::size_t k = 0; k < K; ++k)
    if(in[k].shape.elementCount == 0)
      return;

  if(full.dim(-1) != 1 && out.shape->dim(-1) == 1)
    aggregateLastAxis(f, init, agg, fullView, outView, in, scale);
  else if(*out.shape != full)
    aggregateGeneral(f, init, agg, fullView, outView, in, scale);
  else
    aggregateSameShape(f, agg, outView, in, scale);
}

void prodReduceGradKernel(FloatTensor gx, FloatTensor adj, FloatTensor x) {
  checkReductionGradShapes(gx, adj, x, nullptr);
  std::vector<float> before;
  forEachRegion(*x.shape, *adj.shape, [&](int o, const std::vector<int>& region) {
    // The product of the others as the product of those before times those after: no division,
    // so a zero in the region needs no special case.
    before.resize(region.size());
    float p = 1.f;
    for(std::size_t j = 0; j < region.size(); ++j) {
      before[j] = p;
      p = p * x.data[region[j]];
    }
    float after = 1.f;
    for(std::size_t j = region.size(); j-- > 0;) {
      gx.data[region[j]] = (before[j] * after) * adj.data[o] + gx.data[region[j]];
      after = after * x.data[region[j]];
    }
  });
}

void minMaxReduceGradKernel(FloatTensor gx, FloatTensor adj, FloatTensor x, FloatTensor y, bool max) {
  checkReductionGradShapes(gx, adj, x, &y);
  forEachRegion(*x.shape, *adj.shape, [&](int o, const std::vector<int>& region) {
    // The element the forward fold returns: the maximum keeps the first of equal values, the
    // minimum takes the last. NaN equals nothing, so a NaN result passes nothing back.
    const float value = y.data[o];
    int picked = -1;
    for(std::size_t j = 0; j < region.size(); ++j) {
      if(x.data[region[j]] == value) {
        picked = region[j];
        if(max)
          break;
      }
    }
    if(picked >= 0)
      gx.data[picked] = adj.data[o] + gx.data[picked];
  });
}

// One instance per functor of the catalogue.
#define TAVRIN_ELEMENT(F, K) \
  template void elementKernel<functional::F, K>(const functional::F&, const Array<FloatTensor, K>&);
#define TAVRIN_AGGREGATE(F, A, K)                                                                                   \
  template void aggregateKernel<functional::F, functional::A, K>(const functional::F&, float, const functional::A&, \
                                                                 float, FloatTensor, const Array<FloatTensor, K>&);

TAVRIN_ELEMENT(Plus, 3)
TAVRIN_ELEMENT(Minus, 3)
TAVRIN_ELEMENT(Mult, 3)
TAVRIN_ELEMENT(Div, 3)
TAVRIN_ELEMENT(Neg, 2)
TAVRIN_ELEMENT(Square, 2)
TAVRIN_ELEMENT(ScalarAdd, 2)
TAVRIN_ELEMENT(ScalarMult, 2)
TAVRIN_ELEMENT(LogAddExp, 3)
TAVRIN_ELEMENT(Maximum, 3)
TAVRIN_ELEMENT(Minimum, 3)
TAVRIN_ELEMENT(Cmp, 3)
TAVRIN_ELEMENT(Sigmoid, 2)
TAVRIN_ELEMENT(Tanh, 2)
TAVRIN_ELEMENT(Tanh2, 3)
TAVRIN_ELEMENT(Tanh3, 4)
TAVRIN_ELEMENT(Sum3, 4)
TAVRIN_ELEMENT(AddToOutput, 2)
TAVRIN_ELEMENT(TanhInPlace, 1)
TAVRIN_ELEMENT(ReLU, 2)
TAVRIN_ELEMENT(PReLU, 2)
TAVRIN_ELEMENT(Swish, 2)
TAVRIN_ELEMENT(Clip, 2)
TAVRIN_ELEMENT(Abs, 2)
TAVRIN_ELEMENT(Log, 2)
TAVRIN_ELEMENT(Exp, 2)
TAVRIN_ELEMENT(Sin, 2)
TAVRIN_ELEMENT(Sqrt, 2)
TAVRIN_ELEMENT(SqrtInPlace, 1)
TAVRIN_ELEMENT(BernoulliMask, 1)
TAVRIN_ELEMENT(Gumbel, 1)
TAVRIN_ELEMENT(HighwayMix, 3)
TAVRIN_ELEMENT(HighwayGradIn1, 3)
TAVRIN_ELEMENT(HighwayGradIn2, 3)
TAVRIN_ELEMENT(HighwayGradGate, 5)

TAVRIN_AGGREGATE(Identity, AggPlus, 1)
TAVRIN_AGGREGATE(Product, AggPlus, 2)
TAVRIN_AGGREGATE(SumSquares, AggPlus, 1)
TAVRIN_AGGREGATE(Identity, AggMin, 1)
TAVRIN_AGGREGATE(Identity, AggMax, 1)
TAVRIN_AGGREGATE(Identity, AggProd, 1)
TAVRIN_AGGREGATE(Identity, AggLogAddExp, 1)

TAVRIN_ELEMENT(ClipGradient, 1)

TAVRIN_AGGREGATE(NegateGrad, AggPlus, 1)
TAVRIN_AGGREGATE(DivGrad1, AggPlus, 2)
TAVRIN_AGGREGATE(DivGrad2, AggPlus, 3)
TAVRIN_AGGREGATE(LogAddExpGrad1, AggPlus, 3)
TAVRIN_AGGREGATE(LogAddExpGrad2, AggPlus, 3)
TAVRIN_AGGREGATE(MaximumGrad1, AggPlus, 3)
TAVRIN_AGGREGATE(MaximumGrad2, AggPlus, 3)
TAVRIN_AGGREGATE(MinimumGrad1, AggPlus, 3)
TAVRIN_AGGREGATE(MinimumGrad2, AggPlus, 3)
TAVRIN_AGGREGATE(ScalarMultGrad, AggPlus, 1)
TAVRIN_AGGREGATE(ClipGrad, AggPlus, 2)
TAVRIN_AGGREGATE(SigmoidGrad, AggPlus, 2)
TAVRIN_AGGREGATE(TanhGrad, AggPlus, 2)
TAVRIN_AGGREGATE(ReLUGrad, AggPlus, 2)
TAVRIN_AGGREGATE(PReLUGrad, AggPlus, 2)
TAVRIN_AGGREGATE(SwishGrad, AggPlus, 3)
TAVRIN_AGGREGATE(RmsGrad, AggPlus, 3)
TAVRIN_AGGREGATE(MeanSqrGrad, AggPlus, 2)
TAVRIN_AGGREGATE(LogSumExpGrad, AggPlus, 3)
TAVRIN_AGGREGATE(LogGrad, AggPlus, 2)
TAVRIN_AGGREGATE(ExpGrad, AggPlus, 2)
TAVRIN_AGGREGATE(SinGrad, AggPlus, 2)
TAVRIN_AGGREGATE(SqrtGrad, AggPlus, 2)
TAVRIN_AGGREGATE(SquareGrad, AggPlus, 2)
TAVRIN_AGGREGATE(AbsGrad, AggPlus, 2)

}  // namespace cpu
}  // namespace tavrin
