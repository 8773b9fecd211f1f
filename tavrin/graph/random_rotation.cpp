// The random rotation initialiser, in a library of its own so that only binaries using it link
// the rotation library.
#include <faiss/VectorTransform.h>

#include "tavrin/graph/node_initializers.h"

namespace tavrin {
namespace inits {

std::shared_ptr<NodeInitializer> randomRotation(std::int32_t seed) {
  auto body = [seed](TensorPtr t) {
    const int rows = t->shape()[-2];
    const int cols = t->shape()[-1];
    faiss::RandomRotationMatrix rotation(cols, rows);
    rotation.init(seed);
    t->set(rotation.A.data(), rotation.A.data() + rotation.A.size());
  };
  return fromLambda(std::move(body), ElementType::float32);
}

}  // namespace inits
}  // namespace tavrin
