// The kernels' object code: AVX, and no fused multiply-add (a fused product and sum rounds once
// and would change results) but in the unit that replicates the library's fused expf.

#include "tavrin/tensors/cpu/avx_check.h"

#include "platform/cpuid.h"
#include "tests/support/capture_stderr.h"
#include "tests/support/run_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Member {
  std::vector<std::string> mnemonics;
  bool ymm = false;
};

// Instruction mnemonics of a library (the element-wise one by default), by archive member.
std::map<std::string, Member> disassembly(const char* archive = TAVRIN_ELEMENTWISE_ARCHIVE) {
  std::string text;
  EXPECT_EQ(qn::test::runProcess({"objdump", "-d", "--no-show-raw-insn", archive}, &text), 0);
  std::map<std::string, Member> members;
  std::istringstream lines(text);
  std::string line;
  Member* current = nullptr;
  while(std::getline(lines, line)) {
    const auto format = line.find(":     file format");
    if(format != std::string::npos) {
      current = &members[line.substr(0, format)];
      continue;
    }
    // "  1f0:\tvaddps %ymm1,%ymm0,%ymm0"
    const auto tab = line.find('\t');
    if(!current || tab == std::string::npos)
      continue;
    const auto end = line.find_first_of(" \t", tab + 1);
    current->mnemonics.push_back(line.substr(tab + 1, end == std::string::npos ? end : end - tab - 1));
    current->ymm = current->ymm || line.find("%ymm", tab) != std::string::npos;
  }
  return members;
}

bool fused(const std::string& mnemonic) {
  for(const char* prefix : {"vfmadd", "vfmsub", "vfnmadd", "vfnmsub"})
    if(mnemonic.rfind(prefix, 0) == 0)
      return true;
  return false;
}

TEST(ObjectCode, NoFusedMultiplyAdd) {
  const auto members = disassembly();
  ASSERT_EQ(members.count("element.cpp.o"), 1u);
  for(const auto& [name, member] : members) {
    EXPECT_FALSE(member.mnemonics.empty()) << name;
    if(name == "library_exp_fma.cpp.o")
      continue;
    for(const std::string& m : member.mnemonics)
      EXPECT_FALSE(fused(m)) << name << " contains " << m;
  }
  const auto& replica = members.at("library_exp_fma.cpp.o").mnemonics;
  EXPECT_TRUE(std::any_of(replica.begin(), replica.end(), fused));
  // The kernel units run 256-bit AVX; the start-up checks must run without it.
  for(const char* kernel : {"element.cpp.o", "normalization.cpp.o", "recurrent.cpp.o"})
    EXPECT_TRUE(members.at(kernel).ymm) << kernel;
  // The processor checks sit with the tensors, whose product dispatch asks them too.
  EXPECT_FALSE(disassembly(TAVRIN_TENSORS_ARCHIVE).at("avx_check.cpp.o").ymm);
  EXPECT_FALSE(members.at("library_exp.cpp.o").ymm);
  EXPECT_TRUE(fused("vfmadd231ps"));
}

// CPUID leaves 1 and 7 and XCR0 as a test chooses.
class FakeCpuid : public platform::CpuidSource {
public:
  FakeCpuid(std::uint32_t ecx1, std::uint64_t xcr0, std::uint32_t ebx7 = 0, std::uint32_t maxLeaf = 7)
      : ecx1_(ecx1), xcr0_(xcr0), ebx7_(ebx7), maxLeaf_(maxLeaf) {}
  platform::CpuidRegisters cpuid(std::uint32_t leaf, std::uint32_t) const override {
    platform::CpuidRegisters r;
    if(leaf == 0)
      r.eax = maxLeaf_;
    else if(leaf == 1)
      r.ecx = ecx1_;
    else if(leaf == 7 && leaf <= maxLeaf_)
      r.ebx = ebx7_;
    return r;
  }
  std::uint64_t xcr0() const override { return xcr0_; }

private:
  std::uint32_t ecx1_;
  std::uint64_t xcr0_;
  std::uint32_t ebx7_;
  std::uint32_t maxLeaf_;
};

TEST(AvxCheck, NeedsCpuAndOperatingSystem) {
  constexpr std::uint32_t osxsave = 1u << 27, avx = 1u << 28;
  struct Case {
    std::uint32_t ecx;
    std::uint64_t xcr0;
    bool runs;
  } cases[] = {
      {osxsave | avx, 0x7, true}, {osxsave | avx, 0x3, false}, {avx, 0x7, false}, {osxsave, 0x7, false}, {0, 0, false},
  };
  for(const Case& c : cases)
    EXPECT_EQ(tavrin::cpu::processorRunsAvx(FakeCpuid(c.ecx, c.xcr0)), c.runs) << std::hex << c.ecx << " " << c.xcr0;
  // This machine runs the tests' AVX code, so it must pass.
  EXPECT_TRUE(tavrin::cpu::processorRunsAvx());
}

TEST(AvxCheck, FmaAndAvx2) {
  constexpr std::uint32_t osxsave = 1u << 27, avx = 1u << 28, fma = 1u << 12, avx2 = 1u << 5;
  struct Case {
    std::uint32_t ecx;
    std::uint64_t xcr0;
    std::uint32_t ebx7;
    std::uint32_t maxLeaf;
    bool runs;
  } cases[] = {
      {osxsave | avx | fma, 0x7, avx2, 7, true},  {osxsave | avx | fma, 0x7, avx2, 6, false},
      {osxsave | avx | fma, 0x3, avx2, 7, false}, {osxsave | avx, 0x7, avx2, 7, false},
      {osxsave | avx | fma, 0x7, 0, 7, false},    {osxsave | fma, 0x7, avx2, 7, false},
  };
  for(const Case& c : cases)
    EXPECT_EQ(tavrin::cpu::processorRunsFmaAndAvx2(FakeCpuid(c.ecx, c.xcr0, c.ebx7, c.maxLeaf)), c.runs)
        << std::hex << c.ecx << " " << c.xcr0 << " " << c.ebx7 << " " << c.maxLeaf;
}

TEST(AvxCheck, StopsWithAMessage) {
  EXPECT_EXIT(tavrin::cpu::requireAvx(FakeCpuid(0, 0)), ::testing::ExitedWithCode(1), "needs a processor with AVX");
  tavrin::cpu::requireAvx(FakeCpuid((1u << 27) | (1u << 28), 0x7));  // returns
}

}  // namespace
