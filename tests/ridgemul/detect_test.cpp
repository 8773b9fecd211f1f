/*
 * Checks how a processor level is worked out from CPUID registers, capped by RIDGEMUL_CPUID and
 * turned into a table of kernels. Detection reads a fake register source, so the level rules are
 * tested on any machine, while the pointer comparisons depend on the real processor. The
 * environment tests change a variable shared by the whole process, so they save it first and
 * restore it at the end. The last group calls entries that have no kernel and counts the
 * exceptions.
 */
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/cpuid.h"
#include "ridgemul/kernel_table.h"
#include "tests/ridgemul/support.h"
#include "tests/support/capture_stderr.h"

namespace {

using platform::CpuidRegisters;
using ridgemul::CpuLevel;

constexpr std::uint32_t bit(int n) {
  return std::uint32_t{1} << n;
}

// Bits of leaf 1: the first is looked up in edx, the other two in ecx.
constexpr std::uint32_t kSse2 = bit(26), kSsse3 = bit(9), kOsxsave = bit(27);
// Bits of leaf 7: the first three belong to ebx, kVnni to ecx.
constexpr std::uint32_t kAvx2 = bit(5), kAvx512f = bit(16), kAvx512bw = bit(30), kVnni = bit(11);

// Answers from plain fields and logs each leaf asked for. It returns leaf 1 and leaf 7 even when
// highest is lower, so respecting the highest leaf is left entirely to the detection code under
// test.
class FakeCpuid : public platform::CpuidSource {
public:
  std::uint32_t highest = 0;
  CpuidRegisters leaf1, leaf7;
  std::uint64_t xcr0Value = 0;
  // Mutable because cpuid is const in the interface but still has to record the call.
  mutable std::vector<std::uint32_t> asked;

  CpuidRegisters cpuid(std::uint32_t leaf, std::uint32_t) const override {
    asked.push_back(leaf);
    if(leaf == 0)
      return {highest, 0, 0, 0};
    if(leaf == 1)
      return leaf1;
    if(leaf == 7)
      return leaf7;
    return {};
  }
  std::uint64_t xcr0() const override {
    // The real XGETBV instruction faults when OSXSAVE is clear. Here the same mistake becomes a
    // test failure and the run goes on.
    if(!(leaf1.ecx & kOsxsave))
      ADD_FAILURE() << "XGETBV read although the OS does not report OSXSAVE";
    return xcr0Value;
  }
};

struct DetectionCase {
  const char* name;
  std::uint32_t highest, leaf1ecx, leaf1edx, leaf7ebx, leaf7ecx;
  std::uint64_t xcr0;
  CpuLevel expected;
};

constexpr std::uint32_t kAll7 = kAvx2 | kAvx512f | kAvx512bw;
constexpr std::uint32_t kAll1 = kSsse3 | kOsxsave;

// The xcr0 column says which register state the OS saves: 0x3 lacks the ymm bit, 0x7 has it, and
// 0xE7 adds the three AVX-512 bits. A feature bit without its state falls back, so full AVX-512
// bits with 0x7 give AVX2. In the last row the highest leaf has its top bit set and counts as no
// leaves at all, although it is large as an unsigned number.
const DetectionCase kDetectionCases[] = {
    {"vnni", 0xD, kAll1, kSse2, kAll7, kVnni, 0xE7, CpuLevel::AVX512VNNI},
    {"avx512bw", 0xD, kAll1, kSse2, kAll7, 0, 0xE7, CpuLevel::AVX512BW},
    {"avx2", 0xD, kAll1, kSse2, kAvx2, 0, 0x7, CpuLevel::AVX2},
    {"avx512 bits, OS saves no zmm state", 0xD, kAll1, kSse2, kAll7, kVnni, 0x7, CpuLevel::AVX2},
    {"avx2 bit, no OSXSAVE", 0xD, kSsse3, kSse2, kAll7, kVnni, 0xE7, CpuLevel::SSSE3},
    {"avx2 bit, OS saves no ymm state", 0xD, kAll1, kSse2, kAvx2, 0, 0x3, CpuLevel::SSSE3},
    {"vnni bit without byte/word instructions", 0xD, kAll1, kSse2, kAvx2 | kAvx512f, kVnni, 0xE7, CpuLevel::AVX2},
    {"sse2 and ssse3 only", 0xD, kSsse3, kSse2, 0, 0, 0, CpuLevel::SSSE3},
    {"sse2 only", 1, 0, kSse2, 0, 0, 0, CpuLevel::SSE2},
    {"none of the bits", 0xD, kOsxsave, 0, 0, 0, 0x7, CpuLevel::NONE},
    {"highest leaf 0", 0, kAll1, kSse2, kAll7, kVnni, 0xE7, CpuLevel::NONE},
    {"highest leaf negative as signed", 0x80000008u, kAll1, kSse2, kAll7, kVnni, 0xE7, CpuLevel::NONE},
};

TEST(Detection, LevelFromFakeRegisters) {
  for(const DetectionCase& c : kDetectionCases) {
    FakeCpuid fake;
    fake.highest = c.highest;
    fake.leaf1 = {0, 0, c.leaf1ecx, c.leaf1edx};
    fake.leaf7 = {0, c.leaf7ebx, c.leaf7ecx, 0};
    fake.xcr0Value = c.xcr0;
    EXPECT_EQ(ridgemul::cpuLevelFromCpuid(fake), c.expected) << c.name;
  }
}

TEST(Detection, HighestLeafBelowSevenNeverReadsLeafSeven) {
  FakeCpuid fake;
  fake.highest = 6;
  fake.leaf1 = {0, 0, kAll1, kSse2};
  // Leaf 7 is filled with every feature, so using it by mistake would raise the level above SSSE3.
  // The log then shows that it was not even asked for.
  fake.leaf7 = {0, kAll7, kVnni, 0};
  fake.xcr0Value = 0xE7;
  EXPECT_EQ(ridgemul::cpuLevelFromCpuid(fake), CpuLevel::SSSE3);
  for(std::uint32_t leaf : fake.asked)
    EXPECT_NE(leaf, 7u);
}

TEST(Detection, PickKernelFollowsTheLevel) {
  // The candidates are passed from the highest level down to NONE, each with its level's number as
  // value. Level 5 must pick the first argument and level 0 the last, so the result equals l.
  for(int l = 0; l <= 5; ++l)
    EXPECT_EQ(ridgemul::pickKernel(static_cast<CpuLevel>(l), 5, 4, 3, 2, 1, 0), l);
}

TEST(Detection, ProcessLevelIsTheCappedProcessorLevelAndStaysFixed) {
  const CpuLevel cap = ridgemul::cpuLevelFromEnvironment(), cpu = ridgemul::cpuLevelFromCpuid();
  EXPECT_EQ(ridgemul::detectCpuLevel(), cap < cpu ? cap : cpu);
  const CpuLevel before = ridgemul::detectCpuLevel();
  const char* saved = std::getenv("RIDGEMUL_CPUID");
  // Copied before setenv, which may invalidate the pointer from getenv. Afterwards the pointer
  // serves only to tell an unset variable from an empty one.
  const std::string savedValue = saved ? saved : "";
  ::setenv("RIDGEMUL_CPUID", "SSE2", 1);
  // Detection has already run in this process, so the new value must have no effect. On a
  // processor above SSE2 with no lower cap, reading the variable again would change the answer.
  EXPECT_EQ(ridgemul::detectCpuLevel(), before);
  EXPECT_EQ(ridgemul::registerElements16(), ridgemul::detail::registerElements16(before));
  saved ? ::setenv("RIDGEMUL_CPUID", savedValue.c_str(), 1) : ::unsetenv("RIDGEMUL_CPUID");
}

TEST(Detection, RegisterWidthsPerLevel) {
  struct {
    CpuLevel level;
    // Elements per register, or 0 where the level has no kernels of that width. A 256-bit AVX2
    // register holds 32 elements of 8 bits or 16 of 16 bits; SSE2 has 0 for 8 bits because its
    // 8-bit entries are stubs.
    std::uint32_t elements8, elements16;
  } const cases[] = {{CpuLevel::NONE, 0, 0},   {CpuLevel::SSE2, 0, 8},       {CpuLevel::SSSE3, 16, 8},
                     {CpuLevel::AVX2, 32, 16}, {CpuLevel::AVX512BW, 64, 32}, {CpuLevel::AVX512VNNI, 64, 32}};
  for(const auto& c : cases) {
    EXPECT_EQ(ridgemul::detail::registerElements8(c.level), c.elements8) << ridgemul::cpuLevelName(c.level);
    EXPECT_EQ(ridgemul::detail::registerElements16(c.level), c.elements16) << ridgemul::cpuLevelName(c.level);
  }
}

// Which family each level binds, by comparing the bound pointers (building a table of a family
// the processor lacks could already fault, so only levels up to the processor's are compared).
TEST(Detection, LevelsBindTheirFamiliesKernels) {
  // Taken from the processor without the environment's cap, so a low RIDGEMUL_CPUID does not
  // reduce what is compared.
  const CpuLevel cpu = ridgemul::cpuLevelFromCpuid();
  auto at = [](CpuLevel l) { return ridgemul::detail::kernelsForLevel(l); };
  if(cpu >= CpuLevel::SSSE3) {
    // 16-bit operations and statistics run their SSE2 kernels at SSSE3.
    EXPECT_EQ(at(CpuLevel::SSSE3).quantize16, at(CpuLevel::SSE2).quantize16);
    EXPECT_EQ(at(CpuLevel::SSSE3).multiply16Bias, at(CpuLevel::SSE2).multiply16Bias);
    EXPECT_EQ(at(CpuLevel::SSSE3).meanAndDeviation, at(CpuLevel::SSE2).meanAndDeviation);
    EXPECT_NE(at(CpuLevel::SSSE3).multiply8Scale, at(CpuLevel::SSE2).multiply8Scale);
  }
  if(cpu >= CpuLevel::AVX2) {
    EXPECT_NE(at(CpuLevel::AVX2).quantize16, at(CpuLevel::SSSE3).quantize16);
    EXPECT_NE(at(CpuLevel::AVX2).multiplyOffset8Bias, at(CpuLevel::SSSE3).multiplyOffset8Bias);
  }
  if(cpu >= CpuLevel::AVX512VNNI) {
    // Only the 8-bit products and the bias correction have kernels of their own at VNNI.
    const auto vnni = at(CpuLevel::AVX512VNNI), bw = at(CpuLevel::AVX512BW);
    EXPECT_EQ(vnni.quantize8, bw.quantize8);
    EXPECT_EQ(vnni.packQuantizedTransposed8, bw.packQuantizedTransposed8);
    EXPECT_EQ(vnni.multiply16Scale, bw.multiply16Scale);
    EXPECT_EQ(vnni.largestMagnitude, bw.largestMagnitude);
    EXPECT_NE(vnni.multiply8Scale, bw.multiply8Scale);
    EXPECT_NE(vnni.multiplyOffset8Bias, bw.multiplyOffset8Bias);
    EXPECT_NE(vnni.offsetBias8Scale, bw.offsetBias8Scale);
  }
}

struct EnvironmentCase {
  // No value means the variable is unset, which is silent; an empty string is a set value and is
  // reported.
  std::optional<const char*> value;
  CpuLevel expected;
  bool reported;
};

TEST(Environment, ValuesAndTheirMessages) {
  // Names match exactly, so lower case or a trailing space is unrecognized, and so is NONE. An
  // unrecognized value leaves the level uncapped. It is reported up to ten characters, the length
  // of AVX512VNNI: ABCDEFGHIJ gives a message, while the 11 characters of AVX512VNNIX are ignored
  // silently.
  const EnvironmentCase cases[] = {
      {std::nullopt, CpuLevel::AVX512VNNI, false},
      {"AVX512VNNI", CpuLevel::AVX512VNNI, false},
      {"AVX512BW", CpuLevel::AVX512BW, false},
      {"AVX2", CpuLevel::AVX2, false},
      {"SSSE3", CpuLevel::SSSE3, false},
      {"SSE2", CpuLevel::SSE2, false},
      {"avx2", CpuLevel::AVX512VNNI, true},
      {"", CpuLevel::AVX512VNNI, true},
      {"AVX2 ", CpuLevel::AVX512VNNI, true},
      {"SSE", CpuLevel::AVX512VNNI, true},
      {"NONE", CpuLevel::AVX512VNNI, true},
      {"ABCDEFGHIJ", CpuLevel::AVX512VNNI, true},
      {"AVX512VNNIX", CpuLevel::AVX512VNNI, false},
      {"SSE2SSE2SSE2", CpuLevel::AVX512VNNI, false},
  };
  const char* saved = std::getenv("RIDGEMUL_CPUID");
  const std::string savedValue = saved ? saved : "";
  for(const EnvironmentCase& c : cases) {
    c.value ? ::setenv("RIDGEMUL_CPUID", *c.value, 1) : ::unsetenv("RIDGEMUL_CPUID");
    const std::string shown = c.value ? *c.value : "(unset)";
    // A new capture for each case, so a message cannot be counted against the next value.
    qn::test::CaptureStderr err;
    EXPECT_EQ(ridgemul::cpuLevelFromEnvironment(), c.expected) << shown;
    const std::string expectedText = c.reported ? "Ignoring unrecognized RIDGEMUL_CPUID " + shown + "\n" : "";
    EXPECT_EQ(err.text(), expectedText) << shown;
  }
  saved ? ::setenv("RIDGEMUL_CPUID", savedValue.c_str(), 1) : ::unsetenv("RIDGEMUL_CPUID");
}

TEST(Environment, UnrecognisedValueIsReportedOnceAtStartUp) {
  char self[PATH_MAX] = {};
  // readlink writes no terminator. The zeroed buffer and the size reduced by one guarantee that
  // one follows the path.
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
  // Runs this same program with a filter that matches no test, so the output comes from start-up
  // alone. Standard error is joined to the pipe because the message goes there.
  const std::string command = std::string("RIDGEMUL_CPUID=avx2 '") + self + "' --gtest_filter=None.Matches 2>&1";
  FILE* child = ::popen(command.c_str(), "r");
  ASSERT_NE(child, nullptr);
  std::string output;
  char buffer[4096];
  for(std::size_t n; (n = std::fread(buffer, 1, sizeof(buffer), child)) > 0;)
    output.append(buffer, n);
  // The pipe is read to its end first; a child blocked on a full pipe would otherwise never exit.
  EXPECT_EQ(::pclose(child), 0) << output;
  const std::string line = "Ignoring unrecognized RIDGEMUL_CPUID avx2\n";
  std::size_t count = 0;
  for(std::size_t at = output.find(line); at != std::string::npos; at = output.find(line, at + 1))
    ++count;
  EXPECT_EQ(count, 1u) << output;
}

// Calls every entry of a table; returns how many threw UnsupportedCPU.
int countUnsupported(const ridgemul::detail::Kernels& k, bool call16) {
  // Aligned to 64 bytes, the width of the largest registers, and sized for the shapes passed
  // below.
  alignas(64) float f[64] = {}, out[64] = {};
  alignas(64) std::int8_t b8[4096] = {};
  alignas(64) std::uint8_t u8[4096] = {};
  alignas(64) std::int16_t b16[4096] = {};
  const std::uint32_t idx[8] = {};
  const ridgemul::OutputScale scale{1.0f, out};
  const ridgemul::OutputScaleBias bias{1.0f, f, out};
  int thrown = 0;
  // Counts only UnsupportedCPU. A call that returns adds nothing, so the caller's expected total
  // fails, and any other exception escapes and fails the test.
  auto attempt = [&](auto&& call) {
    try {
      call();
    } catch(const ridgemul::UnsupportedCPU& e) {
      EXPECT_STREQ(e.what(), "Integer matrix multiplication has not been efficiently implemented for your CPU.");
      ++thrown;
    }
  };
  // These 9 entries, statistics included, are skipped for SSE2, where they have real kernels. With
  // the 11 below they make the 20 expected at NONE.
  if(call16) {
    attempt([&] { k.quantize16(f, b16, 1, 64); });
    attempt([&] { k.pack16(f, b16, 1, 8, 8); });
    attempt([&] { k.packQuantizedTransposed16(b16, b16 + 64, 8, 8); });
    attempt([&] { k.packTransposed16(f, b16, 1, 8, 8); });
    attempt([&] { k.selectColumns16(b16, b16 + 64, 8, idx, idx + 8); });
    attempt([&] { k.largestMagnitude(f, f + 64); });
    attempt([&] { k.meanAndDeviation(f, f + 64, false); });
    attempt([&] { k.multiply16Scale(b16, b16, 1, 8, 8, scale); });
    attempt([&] { k.multiply16Bias(b16, b16, 1, 8, 8, bias); });
  }
  attempt([&] { k.quantize8(f, b8, 1, 64); });
  attempt([&] { k.quantizeOffset8(f, u8, 1, 64); });
  attempt([&] { k.pack8(f, b8, 1, 64, 8); });
  attempt([&] { k.packQuantizedTransposed8(b8, b8 + 512, 64, 8); });
  attempt([&] { k.packTransposed8(f, b8, 1, 64, 8); });
  attempt([&] { k.selectColumns8(b8, b8 + 512, 64, idx, idx + 8); });
  attempt([&] { k.multiply8Scale(b8, b8, 1, 64, 8, scale); });
  attempt([&] { k.multiply8Bias(b8, b8, 1, 64, 8, bias); });
  attempt([&] { k.multiplyOffset8Bias(u8, b8, 1, 64, 8, bias); });
  attempt([&] { k.offsetBias8Scale(b8, 64, 8, scale); });
  attempt([&] { k.offsetBias8Bias(b8, 64, 8, bias); });
  // Both output descriptors point at this one array, so a single check covers all the product and
  // bias calls.
  for(float v : out)
    EXPECT_EQ(v, 0.0f) << "an unsupported call wrote its output";
  return thrown;
}

TEST(Unsupported, EveryEntryThrowsAtLevelNone) {
  EXPECT_EQ(countUnsupported(ridgemul::detail::kernelsForLevel(CpuLevel::NONE), true), 20);
}

TEST(Unsupported, EveryEightBitEntryThrowsAtSse2) {
  // The SSE2 table's 16-bit kernels run on any x86-64; its 8-bit entries, offsetBias8 included,
  // must all be stubs.
  EXPECT_EQ(countUnsupported(ridgemul::detail::kernelsForLevel(CpuLevel::SSE2), false), 11);
}

TEST(Unsupported, IsARuntimeErrorWithItsMessage) {
  try {
    ridgemul::throwUnsupportedCPU();
    FAIL() << "no exception";
  } catch(const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Integer matrix multiplication has not been efficiently implemented for your CPU.");
  }
}

TEST(Unsupported, EntryPointsThrowWhereTheProcessHasNoKernel) {
  // The entry points use the level of the running process, so this can be checked only where that
  // level has no 8-bit kernels.
  if(qn::test::has8())
    GTEST_SKIP() << "this level has 8-bit kernels";
  alignas(64) float in[64] = {}, out[8] = {};
  alignas(64) std::int8_t b[512] = {};
  EXPECT_THROW(ridgemul::quantize8(in, b, 1.0f, 64), ridgemul::UnsupportedCPU);
  EXPECT_THROW(ridgemul::multiply8(b, b, 1, 64, 8, ridgemul::OutputScale{1.0f, out}), ridgemul::UnsupportedCPU);
  EXPECT_THROW(ridgemul::offsetBias8(b, 64, 8, ridgemul::OutputScale{1.0f, out}), ridgemul::UnsupportedCPU);
}

}  // namespace
