#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tavrin/common/io_item.h"
#include "tavrin/common/types.h"
#include "tavrin/tensors/tensor.h"

namespace tavrin {

class Allocator;

namespace inits {

/// Fills the value of a parameter or constant node once. Holds the graph's workspace allocator
/// only weakly. Applied on the thread that owns the graph.
class NodeInitializer {
public:
  virtual ~NodeInitializer() = default;
  /// Fills the tensor.
  virtual void apply(TensorPtr t) = 0;
  /// Remembers the allocator that temporaries come from, without keeping it alive.
  void setAllocator(const std::shared_ptr<Allocator>& allocator) { allocator_ = allocator; }

protected:
  std::weak_ptr<Allocator> allocator_;
};

/// Runs its body straight on the target, whatever the target's element type.
class LambdaInit : public NodeInitializer {
public:
  explicit LambdaInit(std::function<void(TensorPtr)>&& lambda) : lambda_(std::move(lambda)) {}
  void apply(TensorPtr t) override { lambda_(t); }

private:
  std::function<void(TensorPtr)> lambda_;
};

/// Runs its body on a tensor of its working type: the target itself when the types agree, else a
/// temporary from the workspace allocator that is then converted into the target and freed.
class LambdaInitConvert : public NodeInitializer {
public:
  LambdaInitConvert(std::function<void(TensorPtr)>&& lambda, ElementType intermediateType)
      : lambda_(std::move(lambda)), intermediateType_(intermediateType) {}
  void apply(TensorPtr t) override;

private:
  std::function<void(TensorPtr)> lambda_;
  ElementType intermediateType_;
};

/// An initializer running the function on the target.
std::shared_ptr<NodeInitializer> fromLambda(std::function<void(TensorPtr)>&& func);
/// An initializer running the function on a tensor of the given working type.
std::shared_ptr<NodeInitializer> fromLambda(std::function<void(TensorPtr)>&& func, ElementType intermediateType);

/// Every element becomes v converted to the target's type.
std::shared_ptr<NodeInitializer> fromValue(float v);

/// val on the diagonal of a square matrix, 0 elsewhere.
std::shared_ptr<NodeInitializer> eye(float val = 1.f);

/// Uniform values in [-s, s], s from the fan-in and fan-out of the matrix.
std::shared_ptr<NodeInitializer> glorotUniform(bool fanIn = false, bool fanOut = false, float scalingFactor = 1.f);

/// Normal values of mean 0 and deviation s, s from the fan-in and fan-out of the matrix.
std::shared_ptr<NodeInitializer> glorotNormal(bool fanIn = false, bool fanOut = false, float scalingFactor = 1.f);

/// Uniform values between a and b.
std::shared_ptr<NodeInitializer> uniform(float a = 0.f, float b = 1.f);
/// Normal values of that mean and standard deviation.
std::shared_ptr<NodeInitializer> normal(float mean = 0.f, float stddev = 1.f);

/// Fills a float32 tensor in place: scale + shift where a uniform draw is below prob, else shift.
void bernoulli(TensorPtr tensor, float prob, float scale = 1.f, float shift = 0.f);
/// A mask of scale + shift where a uniform draw is below prob, else shift.
std::shared_ptr<NodeInitializer> bernoulli(float prob, float scale = 1.f, float shift = 0.f);
/// Fills a float32 tensor in place with a dropout mask: 1/(1-p) with probability 1-p, else 0
/// (all 0 for p = 1).
void dropout(TensorPtr tensor, float dropProb);
/// A dropout mask of drop probability dropProb.
std::shared_ptr<NodeInitializer> dropout(float dropProb);

/// Gumbel noise -log(-log(u)) with u uniform in [eps, 1 - eps].
std::shared_ptr<NodeInitializer> gumbel(float eps = 1e-5f);

/// The list's values in order; the target gets them through its type's conversion.
template <typename T>
std::shared_ptr<NodeInitializer> fromVector(const std::vector<T>& v);
template <typename T>
std::shared_ptr<NodeInitializer> fromVector(std::vector<T>&& v);

/// 1e-6 everywhere, then values[i] at indices[i]; fatal check for an index past the tensor or
/// fewer values than indices.
std::shared_ptr<NodeInitializer> fromSparseVector(const std::vector<std::size_t>& indices,
                                                  const std::vector<float>& values);

/// begin, begin + step, begin + 2·step, ... while below end, in T's own arithmetic (float16 adds
/// with truncation, uint32 wraps). The tensor must take exactly that many values: fatal check
/// "range does not match constant shape" otherwise, also for a step that never reaches end.
template <typename T>
std::shared_ptr<NodeInitializer> range(T begin, T end, T step = T(1));

/// A copy of the source tensor, converted to the target's type.
std::shared_ptr<NodeInitializer> fromTensor(TensorPtr t);

/// The data of a model item (copied into the initializer), converted to the target's type.
std::shared_ptr<NodeInitializer> fromItem(const io::Item& item);

/// Sine (first half of each row) and cosine (second half) position encodings from position
/// `start`. Fatal check for rows narrower than 3.
std::shared_ptr<NodeInitializer> sinusoidalPositionEmbeddings(int start);

/// Word embeddings of a dimVoc × dimEmb float32 tensor from a text file of indexed vectors (see
/// Word2VecReader), read when applied; with normalize the whole matrix is divided by its norm.
std::shared_ptr<NodeInitializer> fromWord2vec(const std::string& fileName, int dimVoc, int dimEmb,
                                              bool normalize = false);

/// A random rotation matrix of rows × cols values from the seed: the same seed gives the same
/// matrix. Defined in the library tavrin_rotation.
std::shared_ptr<NodeInitializer> randomRotation(std::int32_t seed = 1234);

}  // namespace inits
}  // namespace tavrin
