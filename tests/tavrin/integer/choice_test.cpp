// The road from the "gemm-precision" option text and the operand types to the
// product dot and affine build: float node, 8-bit or 16-bit chain (with its
// shift and multiplier source), or the exact message.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tavrin/common/options.h"
#include "tavrin/graph/expression_operators.h"
#include "tavrin/tensors/backend.h"
#include "tavrin/tensors/cpu/integer.h"
#include "tests/support/fatal.h"
#include "tests/tavrin/integer/integer_test_util.h"

namespace {

using tavrin::ElementType;
using tavrin::NodePtr;

// Checks which product node each pairing of option text and operand types leads to. Both tests
// walk the table of rows, and build makes a fresh graph for each cell, configures its backend from
// precisionOptions, builds one product and returns either the label from describe or the text of
// the abort. No graph is run forward, so node types, children and messages are compared, not
// numbers. The second test derives its expectations from the float32 columns of the same table, so
// changing a row changes both tests.
std::shared_ptr<tavrin::Options> precisionOptions(const std::string& precision, bool dump) {
  auto options = std::make_shared<tavrin::Options>();
  options->set("gemm-precision", precision);
  options->set("dump-quantmult", dump);
  options->set("clip-gemm", 0.f);
  options->set("use-legacy-batching", false);
  return options;
}

// What a product node is: "float dot", "int8 affine shifted alpha", "int16
// dot", ...
std::string describe(const NodePtr& y) {
  // Float products must leave here, because the lines below look at the children of child 0, which
  // a plain constant operand does not have.
  if(y->type() == "dot" || y->type() == "affine")
    return "float " + y->type();
  // The width is read from the value type of the prepared activations. Whatever is not int8 gets
  // the label int16.
  std::string s = y->child(0)->valueType() == ElementType::int8 ? "int8" : "int16";
  // Only the type "ridgemulDot" counts as a dot. A dot that was built as an affine node with a
  // made-up bias is therefore labelled affine, as the int8shiftAll rows expect.
  s += y->type() == "ridgemulDot" ? " dot" : " affine";
  // The cast names the 8-bit instantiation, so a dot or a 16-bit affine gives null here and never
  // gets the word "shifted". Child 2 is the bias, and its type tells a bias made without the
  // caller's from a real one.
  if(auto* affine = dynamic_cast<tavrin::cpu::integer::AffineNodeOp<257>*>(y.get()))
    if(affine->shifted())
      s += y->child(2)->type() == "prepareFakeBias" ? " shifted-fake-bias" : " shifted";
  // Child 1 of the prepared activations is their multiplier. The type "alphaNodeOp" means that it
  // is looked up in the model instead of measured.
  if(y->child(0)->child(1)->type() == "alphaNodeOp")
    s += " alpha";
  return s;
}

// Gives the label of the built node, or the abort text when building fails, so a row can hold
// either kind of expectation in the same column.
std::string build(const std::string& precision, ElementType typeA, ElementType typeB, bool affine) {
  auto graph = qn::test::cpuGraph();
  // "dump-quantmult" is not passed on as a precision. Such a row configures "float32" with the
  // dump flag on, and its expected labels equal those of int8shiftAll.
  const bool dump = precision == "dump-quantmult";
  graph->backend()->configure(precisionOptions(dump ? "float32" : precision, dump));
  // Depth 64 and 32 columns satisfy the size checks of both widths (depth a multiple of 64 or 32,
  // columns a multiple of 8), so a refusal comes from the types alone.
  auto a = graph->constant({2, 64}, tavrin::inits::fromValue(1.f), typeA);
  auto b = graph->param("W", {64, 32}, tavrin::inits::fromValue(0.f), typeB);
  auto bias = graph->param("b", {1, 32}, tavrin::inits::fromValue(0.f), ElementType::float32);
  std::string result;
  // The result is assigned only if the whole lambda completes. After an abort it is still empty,
  // which is how the return below tells failure from success.
  const std::string message =
      qn::test::fatalMessage([&] { result = describe(affine ? tavrin::affine(a, b, bias) : tavrin::dot(a, b)); });
  return result.empty() ? message : result;
}

// One precision text and weight type with the outcome for a dot and for an affine, each a label
// from describe or a complete error message. The weight type can override the precision: a
// ridgemul16 weight under "int8" gives "int16 dot".
struct Row {
  const char* precision;
  ElementType b;
  const char* dot;
  const char* affine;
};

// The text has float32 spelled out as the type of A, so it fits only the first test. The second
// test writes its own text for float16 and int32.
const char* const kCombination = "Combination of types A: float32 B: int8 not supported";
const char* const kPacked = "Packed GEMM is not available in this build";

// float32 activations against every weight type.
const Row kRows[] = {
    {"float32", ElementType::float32, "float dot", "float affine"},
    {"float32", ElementType::ridgemul8, "int8 dot", "int8 affine"},
    {"float32", ElementType::ridgemul16, "int16 dot", "int16 affine"},
    {"float32", ElementType::int8, kCombination, kCombination},
    {"float32", ElementType::packed16, kPacked, kPacked},
    {"int16", ElementType::float32, "int16 dot", "int16 affine"},
    {"int16", ElementType::ridgemul8, "int8 dot", "int8 affine"},
    {"int16", ElementType::ridgemul16, "int16 dot", "int16 affine"},
    {"int16", ElementType::int8, kCombination, kCombination},
    {"int16", ElementType::packed16, kPacked, kPacked},
    {"int8", ElementType::float32, "int8 dot", "int8 affine"},
    {"int8", ElementType::ridgemul8, "int8 dot", "int8 affine"},
    {"int8", ElementType::ridgemul16, "int16 dot", "int16 affine"},
    {"int8", ElementType::int8, kCombination, kCombination},
    {"int8", ElementType::packed16, kPacked, kPacked},
    {"int8Alpha", ElementType::float32, "int8 dot alpha", "int8 affine alpha"},
    {"int8Alpha", ElementType::ridgemul8, "int8 dot alpha", "int8 affine alpha"},
    {"int8Alpha", ElementType::ridgemul16, "int16 dot alpha", "int16 affine alpha"},
    {"int8Alpha", ElementType::int8, kCombination, kCombination},
    {"int8Alpha", ElementType::packed16, kPacked, kPacked},
    {"int8shift", ElementType::float32, "int8 dot", "int8 affine shifted"},
    {"int8shift", ElementType::ridgemul8, "int8 dot", "int8 affine shifted"},
    {"int8shift", ElementType::ridgemul16, "int16 dot", "int16 affine"},
    {"int8shift", ElementType::int8, kCombination, kCombination},
    {"int8shift", ElementType::packed16, kPacked, kPacked},
    {"int8shiftAlpha", ElementType::float32, "int8 dot alpha", "int8 affine shifted alpha"},
    {"int8shiftAlpha", ElementType::ridgemul8, "int8 dot alpha", "int8 affine shifted alpha"},
    {"int8shiftAlpha", ElementType::ridgemul16, "int16 dot alpha", "int16 affine alpha"},
    {"int8shiftAlpha", ElementType::int8, kCombination, kCombination},
    {"int8shiftAlpha", ElementType::packed16, kPacked, kPacked},
    {"int8shiftAll", ElementType::float32, "int8 affine shifted-fake-bias", "int8 affine shifted"},
    {"int8shiftAll", ElementType::ridgemul8, "int8 affine shifted-fake-bias", "int8 affine shifted"},
    {"int8shiftAll", ElementType::ridgemul16, "int16 dot", "int16 affine"},
    {"int8shiftAll", ElementType::int8, kCombination, kCombination},
    {"int8shiftAll", ElementType::packed16, kPacked, kPacked},
    {"int8shiftAlphaAll", ElementType::float32, "int8 affine shifted-fake-bias alpha", "int8 affine shifted alpha"},
    {"int8shiftAlphaAll", ElementType::ridgemul8, "int8 affine shifted-fake-bias alpha", "int8 affine shifted alpha"},
    {"int8shiftAlphaAll", ElementType::ridgemul16, "int16 dot alpha", "int16 affine alpha"},
    {"int8shiftAlphaAll", ElementType::int8, kCombination, kCombination},
    {"int8shiftAlphaAll", ElementType::packed16, kPacked, kPacked},
    {"dump-quantmult", ElementType::float32, "int8 affine shifted-fake-bias", "int8 affine shifted"},
    {"dump-quantmult", ElementType::ridgemul8, "int8 affine shifted-fake-bias", "int8 affine shifted"},
    {"dump-quantmult", ElementType::ridgemul16, "int16 dot", "int16 affine"},
    {"dump-quantmult", ElementType::int8, kCombination, kCombination},
    {"dump-quantmult", ElementType::packed16, kPacked, kPacked},
};

TEST(IntegerChoice, Float32Activations) {
  for(const Row& r : kRows) {
    // The streamed precision and weight type identify the failing row, since the loop goes on
    // after a mismatch.
    EXPECT_EQ(build(r.precision, ElementType::float32, r.b, false), r.dot) << r.precision << " dot B " << r.b;
    EXPECT_EQ(build(r.precision, ElementType::float32, r.b, true), r.affine) << r.precision << " affine B " << r.b;
  }
}

// float16 activations take the float products where the float32 ones do; the
// integer chains quantise float32 only. int32 activations are refused whatever
// the weight.
TEST(IntegerChoice, OtherActivations) {
  for(const Row& r : kRows)
    for(const bool affine : {false, true}) {
      // The outcome for float32 activations selects which of three answers float16 activations
      // must give.
      const std::string float32 = affine ? r.affine : r.dot;
      const std::string half = build(r.precision, ElementType::float16, r.b, affine);
      // rfind with position 0 is a test for a prefix. "int8 dot" goes to this branch and "float
      // dot" to the next, while the two error texts begin with "Combination" and "Packed" and fall
      // through to the last.
      if(float32.rfind("int", 0) == 0)
        EXPECT_EQ(half, "Combination of types A: float16 B: " + tavrin::typeName(r.b) + " not supported")
            << r.precision << " B " << r.b;
      else if(float32.rfind("float", 0) == 0)
        EXPECT_EQ(half, "Child 1 has different type (first: float16 != child: float32)") << r.precision;
      else
        EXPECT_EQ(half,
                  r.b == ElementType::packed16 ? kPacked : "Combination of types A: float16 B: int8 not supported");
      // The type of A is refused before the weight is looked at: even a packed16 weight gives the
      // combination text here and not the one about packed GEMM.
      EXPECT_EQ(build(r.precision, ElementType::int32, r.b, affine),
                "Combination of types A: int32 B: " + tavrin::typeName(r.b) + " not supported")
          << r.precision << " B " << r.b;
    }
}

}  // namespace
