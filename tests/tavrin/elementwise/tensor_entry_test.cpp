#include "test_util.h"

#include "tavrin/tensors/cpu/element.h"
#include "tavrin/tensors/cpu/normalization.h"
#include "tests/tavrin/tensors/tensor_test_util.h"

namespace {

using namespace elementwise_test;
namespace fn = tavrin::functional;
namespace cpu = tavrin::cpu;
using tavrin::ElementType;
using tavrin::Shape;
using tavrin::TensorPtr;

std::vector<float> values(const TensorPtr& t) {
  std::vector<float> v;
  t->get(v);
  return v;
}

TEST(TensorEntry, ElementOverwritesAndKeepsNoReference) {
  qn::test::Workspace w;
  TensorPtr out = w.make(Shape{2, 8});
  TensorPtr a = w.make<float>(Shape{2, 8}, std::vector<float>(16, 1.5f));
  TensorPtr b = w.make<float>(Shape{1, 8}, std::vector<float>{0, 1, 2, 3, 4, 5, 6, 7});
  cpu::Element(fn::Plus{}, out, a, b);
  const auto v = values(out);
  for(int i = 0; i < 16; ++i)
    EXPECT_EQ(v[i], 1.5f + float(i % 8));
  EXPECT_EQ(out.useCount(), 1u);
  EXPECT_EQ(a.useCount(), 1u);
}

TEST(TensorEntry, OnlyFloat32Outputs) {
  qn::test::Workspace w;
  for(ElementType type : {ElementType::float16, ElementType::int32}) {
    TensorPtr out = w.make(Shape{2, 4}, type), x = w.make(Shape{2, 4});
    std::memset(out->data(), 0x5A, out->memory()->size());
    x->set(1.f);
    const std::string message = abortMessage([&] { cpu::Element(fn::Exp{}, out, x); });
    EXPECT_EQ(message, "Unsupported type for element-wise operation: " + tavrin::typeName(type));
    EXPECT_EQ(static_cast<unsigned char*>(out->data())[0], 0x5A);  // nothing written
  }
}

TEST(TensorEntry, AddSumsOverBroadcastAxes) {
  qn::test::Workspace w;
  TensorPtr grad = w.make<float>(Shape{1, 3}, std::vector<float>{10, 20, 30});
  TensorPtr adj = w.make<float>(Shape{2, 3}, std::vector<float>{1, 2, 3, 4, 5, 6});
  cpu::Add(fn::Identity{}, grad, adj);
  EXPECT_EQ(values(grad), (std::vector<float>{15, 27, 39}));
  cpu::ZeroAndAdd(fn::Identity{}, 0.5f, grad, adj);
  EXPECT_EQ(values(grad), (std::vector<float>{2.5f, 3.5f, 4.5f}));
  TensorPtr dot = w.make(Shape{2, 1});
  cpu::ZeroAndAdd(fn::Product{}, dot, adj, adj);
  EXPECT_EQ(values(dot), (std::vector<float>{14, 77}));
}

TEST(TensorEntry, SoftmaxAndLayerNormalization) {
  qn::test::Workspace w;
  TensorPtr in = w.make<float>(Shape{2, 4}, std::vector<float>{1, 1, 1, 1, 0, 0, 0, 0});
  TensorPtr out = w.make(Shape{2, 4});
  cpu::Softmax(out, in);
  for(float v : values(out))
    EXPECT_EQ(v, 0.25f);
  cpu::LogSoftmax(out, in);
  for(float v : values(out))
    EXPECT_NEAR(v, -std::log(4.0), 1e-6);
  TensorPtr gamma = w.make<float>(Shape{1}, std::vector<float>{2.f});
  TensorPtr beta = w.make<float>(Shape{1}, std::vector<float>{0.5f});
  cpu::LayerNormalization(out, in, gamma, beta, 1e-6f);
  for(float v : values(out))
    EXPECT_EQ(v, 0.5f);
  cpu::LayerNormalization(out, in, gamma, TensorPtr(), 1e-6f);
  for(float v : values(out))
    EXPECT_EQ(v, 0.f);
  TensorPtr ints = w.make(Shape{2, 4}, ElementType::int32);
  EXPECT_EQ(abortMessage([&] { cpu::Softmax(out, ints); }),
            "Requested type (float32) and underlying type (int32) do not match");
}

}  // namespace
