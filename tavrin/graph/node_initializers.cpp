/*
 * Builds the initializers that give parameter and constant tensors their first values. The
 * factories capture their arguments in a lambda and pass it to fromLambda; nothing is computed
 * until apply runs. Without a working type the lambda writes straight into the target. With one,
 * LambdaInitConvert::apply fills a target of that type in place and sends others through a
 * temporary and a CopyCast, so setAllocator must have been called, and the allocator still be
 * alive, before a target of a different type is filled.
 */
#include "tavrin/graph/node_initializers.h"

#include <cmath>
#include <vector>

#include "tavrin/common/logging.h"
#include "tavrin/functional/functors.h"
#include "tavrin/graph/word2vec_reader.h"
#include "tavrin/tensors/allocator.h"
#include "tavrin/tensors/backend.h"
#include "tavrin/tensors/cpu/element.h"
#include "tavrin/tensors/tensor_operators.h"

namespace tavrin {
namespace inits {

void LambdaInitConvert::apply(TensorPtr t) {
  if(t->type() == intermediateType_) {
    lambda_(t);
    return;
  }
  // The strong pointer keeps the allocator alive until the temporary is freed. Targets of the
  // working type returned above, so they need no allocator.
  auto allocator = allocator_.lock();
  ABORT_IF(!allocator, "Allocator in LambdaInitConvert has not been set or expired");

  // Sized by the working type, not the target's: a 2 × 3 float16 target with a float32 body needs
  // room for six four-byte values.
  const std::uint64_t bytes = requiredBytes(t->shape(), intermediateType_);
  auto memory = allocator->alloc(bytes);
  // Same shape and backend as the target, so a body that reads dimensions or draws from the
  // backend's random generator works unchanged on the temporary.
  auto temp = TensorPtr(new TensorBase(memory, t->shape(), intermediateType_, t->getBackend()));
  // The temporary goes back to the workspace even when the body or the conversion fails.
  try {
    lambda_(temp);
    cpu::CopyCast(t, temp);
  } catch(...) {
    allocator->free(memory);
    throw;
  }
  allocator->free(memory);
}

std::shared_ptr<NodeInitializer> fromLambda(std::function<void(TensorPtr)>&& func) {
  return std::make_shared<LambdaInit>(std::move(func));
}

std::shared_ptr<NodeInitializer> fromLambda(std::function<void(TensorPtr)>&& func, ElementType intermediateType) {
  return std::make_shared<LambdaInitConvert>(std::move(func), intermediateType);
}

// No working type here: set(v) runs on the target itself, so no allocator is needed.
std::shared_ptr<NodeInitializer> fromValue(float v) {
  return fromLambda([v](TensorPtr t) { t->set(v); });
}

std::shared_ptr<NodeInitializer> eye(float val) {
  auto body = [val](TensorPtr t) {
    // The rank is tested first, so axis -2 is read only when there are two axes.
    ABORT_IF(t->shape().size() != 2 || t->shape()[-1] != t->shape()[-2],
             "eye(val) is defined only for quadratic tensors, shape is {}", t->shape());
    std::vector<float> values(t->size(), 0.f);
    const int cols = t->shape()[-1];
    // Diagonal entries lie one row plus one element apart: for 3 × 3 the step is 4, which writes
    // elements 0, 4 and 8.
    for(int i = 0; i < cols; ++i)
      values[static_cast<std::size_t>(i) * (t->shape()[0] + 1)] = val;
    t->set(values.data(), values.data() + values.size());
  };
  return fromLambda(std::move(body), ElementType::float32);
}

std::shared_ptr<NodeInitializer> glorotUniform(bool fanIn, bool fanOut, float scalingFactor) {
  auto body = [fanIn, fanOut, scalingFactor](TensorPtr t) {
    // Only the last two axes count; leading dimensions do not change the scale.
    const int rows = t->shape()[-2];
    const int cols = t->shape()[-1];
    // Used when both flags are equal, so passing both means the same as passing neither. A 300 ×
    // 300 matrix gets sqrt(6 / 600) = 0.1.
    float scale = std::sqrt(6.f / static_cast<float>(rows + cols));
    // A single flag counts one side only. For a square matrix this changes nothing, since 6 / (n +
    // n) equals 3 / n.
    if(fanIn && !fanOut)
      scale = std::sqrt(3.f / static_cast<float>(rows));
    if(!fanIn && fanOut)
      scale = std::sqrt(3.f / static_cast<float>(cols));
    scale *= scalingFactor;
    t->getBackend()->getRandomGenerator()->uniform(t, -scale, scale);
  };
  return fromLambda(std::move(body), ElementType::float32);
}

std::shared_ptr<NodeInitializer> glorotNormal(bool fanIn, bool fanOut, float scalingFactor) {
  auto body = [fanIn, fanOut, scalingFactor](TensorPtr t) {
    const int rows = t->shape()[-2];
    const int cols = t->shape()[-1];
    // Matches the variance of glorotUniform: uniform values in [-s, s] have variance s² / 3, and a
    // third of 6 / (rows + cols) is 2 / (rows + cols). A 100 × 100 matrix gets deviation 0.1.
    float scale = std::sqrt(2.f / static_cast<float>(rows + cols));
    if(fanIn && !fanOut)
      scale = std::sqrt(1.f / static_cast<float>(rows));
    if(!fanIn && fanOut)
      scale = std::sqrt(1.f / static_cast<float>(cols));
    scale *= scalingFactor;
    t->getBackend()->getRandomGenerator()->normal(t, 0.f, scale);
  };
  return fromLambda(std::move(body), ElementType::float32);
}

std::shared_ptr<NodeInitializer> uniform(float a, float b) {
  return fromLambda([a, b](TensorPtr t) { t->getBackend()->getRandomGenerator()->uniform(t, a, b); },
                    ElementType::float32);
}

std::shared_ptr<NodeInitializer> normal(float mean, float stddev) {
  return fromLambda([mean, stddev](TensorPtr t) { t->getBackend()->getRandomGenerator()->normal(t, mean, stddev); },
                    ElementType::float32);
}

std::shared_ptr<NodeInitializer> bernoulli(float prob, float scale, float shift) {
  // The tensor as first argument selects the in-place overload, not this factory.
  return fromLambda([prob, scale, shift](TensorPtr t) { bernoulli(t, prob, scale, shift); }, ElementType::float32);
}

void bernoulli(TensorPtr tensor, float prob, float scale, float shift) {
  // The tensor first holds its own random draws, which the mask functor then replaces in place, so
  // no second buffer is needed.
  tensor->getBackend()->getRandomGenerator()->uniform(tensor, 0.f, 1.f);
  cpu::Element(functional::BernoulliMask{prob, scale, shift}, tensor);
}

void dropout(TensorPtr tensor, float dropProb) {
  // A drop probability of 0.2 keeps 0.8 of the elements and scales them by 1 / 0.8 = 1.25, which
  // keeps the mask's mean at 1.
  const float keepProb = 1.f - dropProb;
  // Nothing kept: 0 · 1/0 would make every element NaN.
  bernoulli(tensor, keepProb, keepProb > 0.f ? 1.f / keepProb : 0.f, 0.f);
}

std::shared_ptr<NodeInitializer> dropout(float dropProb) {
  return fromLambda([dropProb](TensorPtr t) { dropout(t, dropProb); }, ElementType::float32);
}

std::shared_ptr<NodeInitializer> gumbel(float eps) {
  auto body = [eps](TensorPtr t) {
    // The margin keeps u off 0 and 1, where -log(-log(u)) becomes infinite.
    t->getBackend()->getRandomGenerator()->uniform(t, 0.f + eps, 1.f - eps);
    cpu::Element(functional::Gumbel{}, t);
  };
  return fromLambda(std::move(body), ElementType::float32);
}

namespace {

// Left without a definition, so an element type that has no specialisation below fails to build
// instead of getting a wrong working type.
template <typename T>
constexpr ElementType typeOf();
template <>
constexpr ElementType typeOf<float>() {
  return ElementType::float32;
}
template <>
constexpr ElementType typeOf<float16>() {
  return ElementType::float16;
}
template <>
constexpr ElementType typeOf<std::uint32_t>() {
  return ElementType::uint32;
}

}  // namespace

template <typename T>
std::shared_ptr<NodeInitializer> fromVector(const std::vector<T>& v) {
  // The lambda holds its own copy, so the caller's vector may be gone by the time the initializer
  // is applied.
  return fromLambda([v](TensorPtr t) { t->set(v.data(), v.data() + v.size()); }, typeOf<T>());
}

template <typename T>
std::shared_ptr<NodeInitializer> fromVector(std::vector<T>&& v) {
  return fromLambda([v = std::move(v)](TensorPtr t) { t->set(v.data(), v.data() + v.size()); }, typeOf<T>());
}

// The templates are defined in this source file, so other callers can link only against the types
// instantiated here. A further type also needs a typeOf specialisation.
template std::shared_ptr<NodeInitializer> fromVector<float>(const std::vector<float>&);
template std::shared_ptr<NodeInitializer> fromVector<float16>(const std::vector<float16>&);
template std::shared_ptr<NodeInitializer> fromVector<std::uint32_t>(const std::vector<std::uint32_t>&);
template std::shared_ptr<NodeInitializer> fromVector<float>(std::vector<float>&&);
template std::shared_ptr<NodeInitializer> fromVector<float16>(std::vector<float16>&&);
template std::shared_ptr<NodeInitializer> fromVector<std::uint32_t>(std::vector<std::uint32_t>&&);

std::shared_ptr<NodeInitializer> fromSparseVector(const std::vector<std::size_t>& indices,
                                                  const std::vector<float>& values) {
  auto body = [indices, values](TensorPtr t) {
    // Must come before setSparse, because it writes the whole tensor and would erase the sparse
    // values.
    t->set(1e-6);
    t->setSparse(indices, values);
  };
  return fromLambda(std::move(body), ElementType::float32);
}

namespace {

// These overloads let range use one loop for three types, with float16 going through its own
// helpers.
bool rangeLess(float a, float b) {
  return a < b;
}
bool rangeLess(std::uint32_t a, std::uint32_t b) {
  return a < b;
}
bool rangeLess(float16 a, float16 b) {
  return float16Less(a, b);
}
float rangeAdd(float a, float b) {
  return a + b;
}
std::uint32_t rangeAdd(std::uint32_t a, std::uint32_t b) {
  return a + b;  // wraps modulo 2^32
}
float16 rangeAdd(float16 a, float16 b) {
  return float16AddTruncated(a, b);
}

}  // namespace

template <typename T>
std::shared_ptr<NodeInitializer> range(T begin, T end, T step) {
  // range(0, 5, 2) yields 0, 2, 4 and needs a target of three elements. Values come from repeated
  // addition, so rounding errors add up along the way.
  auto body = [begin, end, step](TensorPtr t) {
    const std::size_t n = t->size();
    std::vector<T> values;
    values.reserve(n);
    // One value past the size already settles the mismatch, so a step that never reaches end
    // (zero, backwards, or stuck below end after rounding) ends here too.
    for(T x = begin; rangeLess(x, end) && values.size() <= n; x = rangeAdd(x, step))
      values.push_back(x);
    ABORT_IF(values.size() != n, "range does not match constant shape");
    t->set(values.data(), values.data() + values.size());
  };
  return fromLambda(std::move(body), typeOf<T>());
}

template std::shared_ptr<NodeInitializer> range<float>(float, float, float);
template std::shared_ptr<NodeInitializer> range<float16>(float16, float16, float16);
template std::shared_ptr<NodeInitializer> range<std::uint32_t>(std::uint32_t, std::uint32_t, std::uint32_t);

std::shared_ptr<NodeInitializer> fromTensor(TensorPtr source) {
  // With the source's type as working type, copyFrom sees matching types and CopyCast does any
  // conversion. The source is read on apply, not now.
  const ElementType type = source->type();
  return fromLambda([source](TensorPtr t) { t->copyFrom(source); }, type);
}

std::shared_ptr<NodeInitializer> fromItem(const io::Item& item) {
  io::Item copy = item;
  // Parameters always own their values: an item referring to memory elsewhere is copied here,
  // bounded by the size its shape and type imply.
  if(copy.mapped) {
    // The bytes must be taken before ptr is cleared below.
    copy.bytes.assign(copy.ptr, copy.ptr + copy.size());
    copy.ptr = nullptr;
    copy.mapped = false;
  }
  // Read before the item is moved: inside the call, the order of evaluating the arguments is
  // unspecified.
  const ElementType type = copy.type;
  return fromLambda([item = std::move(copy)](TensorPtr t) { t->set(item); }, type);
}

namespace {

// One position's row: the sines of the frequencies, then their cosines.
void positionRow(int p, int dimEmb, float* row) {
  // Width 6 gives 3 timescales and frequencies 1, 1/100 and 1/10000, with sines in elements 0 to 2
  // and cosines in 3 to 5.
  const float numTimescales = static_cast<float>(dimEmb) * 0.5f;
  const float logTimescaleIncrement = std::log(10000.f) / (numTimescales - 1.f);
  const int half = static_cast<int>(numTimescales);
  for(int i = 0; static_cast<float>(i) < numTimescales; ++i) {
    const float v = std::exp(static_cast<float>(i) * -logTimescaleIncrement) * static_cast<float>(p);
    row[i] = std::sin(v);
    row[half + i] = std::cos(v);
  }
}

// A decoder asks for one new position at every step, and every graph of a thread for the same
// rows: the first positions of the last width are kept per thread, the rest computed each time.
constexpr int kKeptPositions = 1024;

// Between calls values holds rows × dimEmb floats, for positions 0 to rows - 1 without gaps.
struct KeptPositions {
  int dimEmb = 0;
  int rows = 0;
  std::vector<float> values;
};

}  // namespace

std::shared_ptr<NodeInitializer> sinusoidalPositionEmbeddings(int start) {
  auto body = [start](TensorPtr t) {
    const int dimEmb = t->shape()[-1];
    // Width 2 divides by zero below (every value NaN); narrower rows have no frequency at all.
    ABORT_IF(dimEmb < 3, "Position embeddings need rows of at least 3 values, shape is {}", t->shape());
    const int dimWords = static_cast<int>(t->size()) / dimEmb;
    const auto width = static_cast<std::size_t>(dimEmb);

    // Subtracting avoids the overflow that start + dimWords could have for a large start. From
    // start 1000, 24 rows still fit and 25 do not. Negative starts are computed afresh below.
    if(start >= 0 && dimWords <= kKeptPositions - start) {
      thread_local KeptPositions kept;
      if(kept.dimEmb != dimEmb) {
        kept.dimEmb = dimEmb;
        kept.rows = 0;
        kept.values.clear();
      }
      if(kept.rows < start + dimWords) {
        // Resizing keeps the finished rows, and only the new ones are computed. With 10 rows kept,
        // start 20 and one word fill rows 10 to 20, which leaves no gap.
        kept.values.resize(width * static_cast<std::size_t>(start + dimWords), 0.f);
        for(int p = kept.rows; p < start + dimWords; ++p)
          positionRow(p, dimEmb, kept.values.data() + static_cast<std::size_t>(p) * width);
        kept.rows = start + dimWords;
      }
      // Taken after the resize, which may move the buffer.
      const float* first = kept.values.data() + static_cast<std::size_t>(start) * width;
      t->set(first, first + width * static_cast<std::size_t>(dimWords));
      return;
    }

    std::vector<float> values(width * static_cast<std::size_t>(dimWords), 0.f);
    for(int p = start; p < start + dimWords; ++p)
      positionRow(p, dimEmb, values.data() + static_cast<std::size_t>(p - start) * width);
    t->set(values.data(), values.data() + values.size());
  };
  return fromLambda(std::move(body), ElementType::float32);
}

std::shared_ptr<NodeInitializer> fromWord2vec(const std::string& fileName, int dimVoc, int dimEmb, bool normalize) {
  return fromLambda([fileName, dimVoc, dimEmb, normalize](TensorPtr t) {
    auto embs = Word2VecReader().read(fileName, dimVoc, dimEmb);
    if(normalize) {
      // One norm over the whole matrix, not per row.
      float sumSquares = 0.f;
      for(float v : embs)
        sumSquares += v * v;
      const float norm = std::sqrt(sumSquares);
      // An all-zero matrix stays as it is, since 0 / 0 would make it NaN. Values 3 and 4 have norm
      // 5 and become 0.6 and 0.8.
      if(norm != 0.f)
        for(float& v : embs)
          v = v / norm;
    }
    t->set(embs.data(), embs.data() + embs.size());
  });
}

}  // namespace inits
}  // namespace tavrin
