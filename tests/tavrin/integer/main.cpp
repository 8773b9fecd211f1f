// Runs every integer-node test at the level RIDGEMUL_CPUID asks for; the level is fixed when a
// process starts, so each level is its own process. A level this processor lacks exits with the
// skip code.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ridgemul/ridgemul.h"

int main(int argc, char** argv) {
  using ridgemul::CpuLevel;
  if(const char* wanted = std::getenv("RIDGEMUL_CPUID")) {
    for(CpuLevel level : {CpuLevel::SSE2, CpuLevel::SSSE3, CpuLevel::AVX2, CpuLevel::AVX512BW, CpuLevel::AVX512VNNI})
      if(std::strcmp(wanted, ridgemul::cpuLevelName(level)) == 0 && ridgemul::detectCpuLevel() != level) {
        std::printf("This processor lacks %s (it offers %s): skipped\n", wanted,
                    ridgemul::cpuLevelName(ridgemul::cpuLevelFromCpuid()));
        return 77;
      }
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
