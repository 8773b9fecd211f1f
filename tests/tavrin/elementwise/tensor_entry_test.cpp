/*
 * Exercises the tensor-level entry points: element-wise calls, the accumulating and zeroing sums,
 * softmax and layer normalization. Each test allocates from a Workspace of its own, runs an entry
 * point and reads the result back as a plain vector. A refused call is caught by abortMessage,
 * which turns the fatal check into text to compare, while an empty text means the call ran.
 * Outputs are filled with a known value before a call that should be refused, so that an early
 * write would show.
 */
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

// The output is not set before the call, so the expected values hold only if Element writes its
// result and does not add to what is there.
TEST(TensorEntry, ElementOverwritesAndKeepsNoReference) {
  qn::test::Workspace w;
  TensorPtr out = w.make(Shape{2, 8});
  TensorPtr a = w.make<float>(Shape{2, 8}, std::vector<float>(16, 1.5f));
  TensorPtr b = w.make<float>(Shape{1, 8}, std::vector<float>{0, 1, 2, 3, 4, 5, 6, 7});
  // b has a single row, which is reused for both rows of the output: element 9 is row 1, column 1,
  // so 1.5 + 1 = 2.5. These sums are exact in float32, which allows the equality check.
  cpu::Element(fn::Plus{}, out, a, b);
  const auto v = values(out);
  for(int i = 0; i < 16; ++i)
    EXPECT_EQ(v[i], 1.5f + float(i % 8));
  // A count of one means that the local handle is again the sole owner, so the call left no tensor
  // behind in a longer-lived object.
  EXPECT_EQ(out.useCount(), 1u);
  EXPECT_EQ(a.useCount(), 1u);
}

TEST(TensorEntry, OnlyFloat32Outputs) {
  qn::test::Workspace w;
  for(ElementType type : {ElementType::float16, ElementType::int32}) {
    TensorPtr out = w.make(Shape{2, 4}, type), x = w.make(Shape{2, 4});
    // The fill is by bytes because the output is not float32; the pattern then serves as the mark
    // that must survive the refusal.
    std::memset(out->data(), 0x5A, out->memory()->size());
    x->set(1.f);
    const std::string message = abortMessage([&] { cpu::Element(fn::Exp{}, out, x); });
    EXPECT_EQ(message, "Unsupported type for element-wise operation: " + tavrin::typeName(type));
    EXPECT_EQ(static_cast<unsigned char*>(out->data())[0], 0x5A);  // nothing written
  }
}

// The walk takes its bounds from the output and reads every input as float32 through its own
// strides: an input that does not broadcast to the output, or holds another type, is refused
// before anything is read or written.
TEST(TensorEntry, InputsBroadcastToTheOutputAndHoldFloat32) {
  qn::test::Workspace w;
  struct Case {
    Shape out, a, b;
    ElementType bType;
    std::string message;  // empty: runs
  };
  // Axes are matched from the last one backwards, and an input axis must equal the output's or be
  // 1. So 2x3 cannot feed an output of shape 3, yet 1x1x2x3 can feed 2x3, since its surplus
  // leading axes are 1. A zero-sized axis does not stretch to 4, but an output with no elements is
  // itself valid.
  const Case cases[] = {
      {{4, 3},
       {4, 3},
       {2, 3},
       ElementType::float32,
       "Element-wise input shape=2x3 size=6 does not broadcast to the output shape=4x3 size=12"},
      {{2, 3},
       {4, 3},
       {2, 3},
       ElementType::float32,
       "Element-wise input shape=4x3 size=12 does not broadcast to the output shape=2x3 size=6"},
      {{3},
       {2, 3},
       {3},
       ElementType::float32,
       "Element-wise input shape=2x3 size=6 does not broadcast to the output shape=3 size=3"},
      {{2, 16},
       {2, 16},
       {2, 8},
       ElementType::float32,
       "Element-wise input shape=2x8 size=16 does not broadcast to the output shape=2x16 size=32"},
      {{4, 3},
       {4, 3},
       {0, 3},
       ElementType::float32,
       "Element-wise input shape=0x3 size=0 does not broadcast to the output shape=4x3 size=12"},
      {{2, 4}, {2, 4}, {2, 4}, ElementType::int32, "Unsupported type for element-wise operation: int32"},
      {{2, 4}, {2, 4}, {1, 4}, ElementType::float16, "Unsupported type for element-wise operation: float16"},
      {{2, 3}, {3}, {2, 1}, ElementType::float32, ""},
      {{2, 3}, {1, 1, 2, 3}, {1, 3}, ElementType::float32, ""},
      {{0, 3}, {1, 3}, {0, 1}, ElementType::float32, ""},
  };
  for(const Case& k : cases) {
    SCOPED_TRACE(k.out.toString() + " " + k.a.toString() + " " + k.b.toString());
    TensorPtr out = w.make(k.out), a = w.make(k.a), b = w.make(k.b, k.bType);
    if(k.out.elements() > 0)
      out->set(-7.f);
    a->set(1.f);
    // All-zero bytes read as 0 in float32, float16 and int32 alike, so one fill serves each bType.
    // With a set to 1, a call that runs yields 1 everywhere.
    std::memset(b->data(), 0, b->memory()->size());
    EXPECT_EQ(abortMessage([&] { cpu::Element(fn::Plus{}, out, a, b); }), k.message);
    if(k.out.elements() > 0) {
      // A refused call must leave the -7 fill in the whole output, not just in its first element.
      EXPECT_EQ(values(out), std::vector<float>(k.out.elements(), k.message.empty() ? 1.f : -7.f));
    }
  }
}

TEST(TensorEntry, AddSumsOverBroadcastAxes) {
  qn::test::Workspace w;
  TensorPtr grad = w.make<float>(Shape{1, 3}, std::vector<float>{10, 20, 30});
  TensorPtr adj = w.make<float>(Shape{2, 3}, std::vector<float>{1, 2, 3, 4, 5, 6});
  // Add keeps the old content and sums the adjoint over the axis where the output has size 1: 10 +
  // 1 + 4 = 15 in the first column.
  cpu::Add(fn::Identity{}, grad, adj);
  EXPECT_EQ(values(grad), (std::vector<float>{15, 27, 39}));
  // ZeroAndAdd drops the 15, 27, 39 left by the previous call, and the scale applies to the sum:
  // 0.5 * (1 + 4) = 2.5.
  cpu::ZeroAndAdd(fn::Identity{}, 0.5f, grad, adj);
  EXPECT_EQ(values(grad), (std::vector<float>{2.5f, 3.5f, 4.5f}));
  TensorPtr dot = w.make(Shape{2, 1});
  // With an output of one column the sum runs along each row, giving row-wise dot products: 1 + 4
  // + 9 = 14 and 16 + 25 + 36 = 77.
  cpu::ZeroAndAdd(fn::Product{}, dot, adj, adj);
  EXPECT_EQ(values(dot), (std::vector<float>{14, 77}));
  TensorPtr ints = w.make<std::int32_t>(Shape{2, 3}, std::vector<std::int32_t>{1, 2, 3, 4, 5, 6});
  EXPECT_EQ(abortMessage([&] { cpu::Add(fn::Identity{}, grad, ints); }),
            "Unsupported type for element-wise operation: int32");
  EXPECT_EQ(values(grad), (std::vector<float>{2.5f, 3.5f, 4.5f}));
}

TEST(TensorEntry, SoftmaxAndLayerNormalization) {
  qn::test::Workspace w;
  // Each row is constant, so softmax gives 1/4 whatever the constant is, and the two rows must
  // agree.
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
  // Every element equals its row's mean, so the normalized value is 0, gamma has nothing to scale
  // and only beta remains.
  cpu::LayerNormalization(out, in, gamma, beta, 1e-6f);
  for(float v : values(out))
    EXPECT_EQ(v, 0.5f);
  // A null beta means no bias is added, which leaves the plain 0.
  cpu::LayerNormalization(out, in, gamma, TensorPtr(), 1e-6f);
  for(float v : values(out))
    EXPECT_EQ(v, 0.f);
  TensorPtr ints = w.make(Shape{2, 4}, ElementType::int32);
  EXPECT_EQ(abortMessage([&] { cpu::Softmax(out, ints); }),
            "Requested type (float32) and underlying type (int32) do not match");
}

}  // namespace
