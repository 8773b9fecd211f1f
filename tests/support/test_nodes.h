#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tavrin/common/logging.h"
#include "tavrin/graph/expression_graph.h"
#include "tavrin/graph/node.h"
#include "tavrin/tensors/tensor.h"

namespace qn::test {

/// A test-only operator: the element-wise sum of its float32 children of equal size, plus a
/// constant, in plain loops. Its attributes take part in hash and equality; a forced hash makes
/// collisions on demand, and `fail` makes its forward step a fatal check.
class SumNodeOp : public tavrin::NaryNodeOp {
public:
  SumNodeOp(const std::vector<tavrin::NodePtr>& nodes, float addend = 0.f, std::uint64_t forcedHash = 0,
            bool fail = false)
      : NaryNodeOp(nodes), addend_(addend), forcedHash_(forcedHash), fail_(fail) {}

  tavrin::NodeOps forwardOps() override {
    return {[this]() {
      ABORT_IF(fail_, "Test node {} fails on purpose", getId());
      float* out = val()->data<float>();
      const int n = val()->size();
      for(int i = 0; i < n; ++i)
        out[i] = addend_;
      for(auto& c : children()) {
        const float* in = c->val()->data<float>();
        for(int i = 0; i < n; ++i)
          out[i] += in[i];
      }
    }};
  }

  std::string type() override { return "testSum"; }

  std::uint64_t hash() override {
    if(forcedHash_ != 0)
      return forcedHash_;
    std::uint64_t seed = NaryNodeOp::hash();
    tavrin::hashCombine(seed, addend_);
    return seed;
  }

  bool equal(tavrin::NodePtr node) override {
    if(!NaryNodeOp::equal(node))
      return false;
    auto* other = dynamic_cast<SumNodeOp*>(node.get());
    return other != nullptr && other->addend_ == addend_;
  }

private:
  float addend_;
  std::uint64_t forcedHash_;
  bool fail_;
};

/// Builds and registers a SumNodeOp on the graph of the first child.
inline tavrin::NodePtr sum(const std::vector<tavrin::NodePtr>& nodes, float addend = 0.f, std::uint64_t forcedHash = 0,
                           bool fail = false) {
  auto graph = nodes.front()->graph();
  return graph->add(tavrin::NodePtr(new SumNodeOp(nodes, addend, forcedHash, fail)));
}

}  // namespace qn::test
