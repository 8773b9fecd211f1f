// Pre-trained embedding files: the header, indexed rows, random rows, refused files, compression,
// and the initialiser's whole-matrix normalisation.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tavrin/graph/node_initializers.h"
#include "tavrin/graph/word2vec_reader.h"
#include "tests/support/fatal.h"
#include "tests/support/run_process.h"
#include "tests/tavrin/graph/graph_test_util.h"
#include "tests/tavrin/io/io_test_util.h"

namespace {

using qn::test::fatalMessage;
namespace inits = tavrin::inits;

// expectRows compares against this with ==, which is exact because both sides hold the same
// constant; no real vector in these files comes near it.
const float kRandom = 1e30f;  // stands for "a random value" in the expectations

// Writes the text to a temporary directory and reads it back with stderr captured. The values are
// returned as a vector of their own, so nothing refers to the directory once the function ends.
std::vector<float> readText(const std::string& text, int dimVoc, int dimEmb) {
  qn::test::TempDir dir;
  const std::string file = dir / "vectors.txt";
  qn::test::writeFile(file, text);
  qn::test::CaptureStderr quiet;
  return tavrin::Word2VecReader().read(file, dimVoc, dimEmb);
}

// The size check returns from this helper before any index could run past the shorter vector. A
// random cell is only required to be finite and non-zero, so a row that was left unfilled at zero
// still fails.
void expectRows(const std::vector<float>& got, const std::vector<float>& expected) {
  ASSERT_EQ(got.size(), expected.size());
  for(std::size_t i = 0; i < got.size(); ++i) {
    if(expected[i] == kRandom)
      EXPECT_TRUE(std::isfinite(got[i]) && got[i] != 0.f) << i << ": " << got[i];
    else
      EXPECT_EQ(got[i], expected[i]) << i;
  }
}

TEST(Word2VecReader, Files) {
  const float r = kRandom;
  struct Case {
    const char* name;
    std::string text;
    int dimVoc, dimEmb;
    std::vector<float> expected;
  };
  // Expected values are the whole dimVoc x dimEmb matrix in row order. In the first case the
  // single row has index 1, so floats 2 and 3 come from the file and rows 0 and 2 are random. The
  // header's count binds nothing: 1000 is accepted for two rows.
  const Case cases[] = {
      {"one row of three", "1 2\n1 0.5 -0.5\n", 3, 2, {r, r, 0.5f, -0.5f, r, r}},
      {"spaced header, CRLF", "1000  2 \r\n0 1 2\r\n1 3 4\r\n", 2, 2, {1, 2, 3, 4}},
      {"index past the vocabulary and negative", "3 2\n2 1 1\n-1 5 5\n0 7 8\n", 2, 2, {7, 8, r, r}},
      {"blank lines", "2 2\n\n1 3 4\n  \n0 1 2\n", 2, 2, {1, 2, 3, 4}},
      {"trailing characters after a number", "2 2x\n0 1.5abc 2\n", 1, 2, {1.5f, 2}},
      {"header only", "5 3\n", 1, 3, {r, r, r}},
  };
  for(const Case& k : cases) {
    SCOPED_TRACE(k.name);
    expectRows(readText(k.text, k.dimVoc, k.dimEmb), k.expected);
  }
}

// Every refusal names the file and the line. A repeated index, a value too many or too few and
// a non-finite value would each put vectors under the wrong words or poison the matrix.
TEST(Word2VecReader, BadFiles) {
  struct Case {
    std::string text;
    int dimEmb;
    std::string message;
  };
  const Case cases[] = {
      {"", 2, "line 1: expected the header 'count length', found 0 fields"},
      {"1000\n0 1 2\n", 2, "line 1: expected the header 'count length', found 1 fields"},
      {"1000 2 3\n", 2, "line 1: expected the header 'count length', found 3 fields"},
      {"1000 300\n", 256, "line 1: vectors of length 300, expected 256"},
      {"1000 two\n", 2, "line 1: 'two' is not a number"},
      {"1 2\nzero 1 2\n", 2, "line 2: 'zero' is not a number"},
      {"1 2\n0 1 2\n1 1 -\n", 2, "line 3: '-' is not a number"},
      {"1 2\n99999999999 1 2\n", 2, "line 2: '99999999999' is out of range"},
      {"1 2\n0 1e50 2\n", 2, "line 2: '1e50' is out of range"},
      {"3 2\n0 1 1\n0 9 9\n1 2 2\n", 2, "line 3: index 0 already given on line 2"},
      {"3 2\n1 2 2\n\n2 3 3\n1 4 4\n", 2, "line 5: index 1 already given on line 2"},
      {"3 2\n0 1 1 7\n1 2 2\n", 2, "line 2: a vector of length 3, expected 2"},
      {"3 2\n0 1 1\n1 2\n2 3 3\n", 2, "line 3: a vector of length 1, expected 2"},
      {"3 2\n0\n", 2, "line 2: a vector of length 0, expected 2"},
      {"3 2\n9 1\n", 2, "line 2: a vector of length 1, expected 2"},  // even a row past the vocabulary
      {"3 2\n0 nan 1\n", 2, "line 2: 'nan' is not a finite number"},
      {"3 2\n0 1 -inf\n", 2, "line 2: '-inf' is not a finite number"},
      {"3 2\n1 2 2\n2 INFINITY 3\n", 2, "line 3: 'INFINITY' is not a finite number"},
  };
  for(const Case& k : cases) {
    SCOPED_TRACE(k.text);
    qn::test::TempDir dir;
    const std::string file = dir / "vectors.txt";
    qn::test::writeFile(file, k.text);
    // The message is compared in full, so the prefix is built from the path of this case's own
    // temporary directory.
    EXPECT_EQ(fatalMessage([&] { tavrin::Word2VecReader().read(file, 3, k.dimEmb); }),
              "Embedding file " + file + ", " + k.message);
  }
}

TEST(Word2VecReader, RandomRowsFollowTheScale) {
  // No row in the file: every value is drawn with deviation sqrt(2 / (dimVoc + dimEmb)).
  const auto v = readText("0 300\n", 200, 300);
  // Sums are kept in double because 60000 float terms would otherwise add visible rounding error.
  double sum = 0, squares = 0;
  for(float x : v) {
    sum += x;
    squares += static_cast<double>(x) * x;
  }
  const double n = static_cast<double>(v.size());
  // With deviation 0.0632 and 60000 values, the mean itself varies by about 0.00026, so 0.002
  // leaves wide room for an unseeded draw.
  EXPECT_NEAR(sum / n, 0.0, 0.002);
  EXPECT_NEAR(std::sqrt(squares / n), std::sqrt(2.0 / 500.0), 0.001);
  EXPECT_NE(readText("0 300\n", 2, 300), readText("0 300\n", 2, 300));  // freshly seeded each time
}

TEST(Word2VecReader, ReadsGzip) {
  qn::test::TempDir dir;
  const std::string file = dir / "vectors.txt";
  qn::test::writeFile(file, "2 2\n1 3 4\n0 1 2\n");
  // gzip replaces vectors.txt with vectors.txt.gz, so only the compressed name exists when the
  // reader opens it. The rows are also stored out of order, which shows that they are placed by
  // index.
  ASSERT_EQ(qn::test::runProcess({"gzip", file}), 0);
  qn::test::CaptureStderr quiet;
  EXPECT_EQ(tavrin::Word2VecReader().read(file + ".gz", 2, 2), (std::vector<float>{1, 2, 3, 4}));
}

TEST(FromWord2vec, NormalisesTheWholeMatrix) {
  struct Case {
    const char* name;
    std::string text;
    int dimVoc;
    bool normalize;
    std::vector<float> expected;
  };
  // The norm is taken over all values: 3 and 4 in different rows give 5, hence 0.6 and 0.8, where
  // a norm per row would give 1 and 1. An all-zero matrix has norm 0 and must not become NaN by
  // division.
  const Case cases[] = {
      {"one word", "1 2\n0 3 4\n", 1, true, {0.6f, 0.8f}},
      {"over rows, not per row", "2 2\n0 3 0\n1 0 4\n", 2, true, {0.6f, 0, 0, 0.8f}},
      {"zeros stay", "1 2\n0 0 0\n", 1, true, {0, 0}},
      {"as read", "1 2\n0 3 4\n", 1, false, {3, 4}},
  };
  for(const Case& k : cases) {
    SCOPED_TRACE(k.name);
    qn::test::TempDir dir;
    const std::string file = dir / "vectors.txt";
    qn::test::writeFile(file, k.text);
    auto graph = qn::test::cpuGraph(true);
    // The directory stays in scope until after forward(), so the file exists whenever the
    // initialiser opens it.
    auto p = graph->param("emb", {k.dimVoc, 2}, inits::fromWord2vec(file, k.dimVoc, 2, k.normalize));
    qn::test::CaptureStderr quiet;
    graph->forward();
    const auto got = qn::test::values(p->val());
    ASSERT_EQ(got.size(), k.expected.size());
    for(std::size_t i = 0; i < got.size(); ++i)
      EXPECT_FLOAT_EQ(got[i], k.expected[i]) << i;
  }

  // No conversion: the target must be float32 of dimVoc × dimEmb values.
  qn::test::TempDir dir;
  const std::string file = dir / "vectors.txt";
  qn::test::writeFile(file, "1 2\n0 3 4\n");
  EXPECT_EQ(fatalMessage([&] {
              auto graph = qn::test::cpuGraph(true);
              graph->param("emb", {1, 2}, inits::fromWord2vec(file, 1, 2), tavrin::ElementType::float16);
              graph->forward();
            }),
            "Requested type (float32) and underlying type (float16) do not match");
  // Here the parameter holds 2 x 2 values while the initialiser supplies 1 x 2. Only the start of
  // the message is pinned, by rfind at position 0.
  EXPECT_EQ(fatalMessage([&] {
              auto graph = qn::test::cpuGraph(true);
              graph->param("emb", {2, 2}, inits::fromWord2vec(file, 1, 2));
              graph->forward();
            }).rfind("Vector size (2)", 0),
            0u);
}

}  // namespace
