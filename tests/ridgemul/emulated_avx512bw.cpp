// The AVX-512 byte/word kernels built over portable emulations of their intrinsics, so
// that their logic is tested on processors without AVX-512.

#include "tests/ridgemul/emulated_intrinsics.h"
//
#define avx512bwKernels emulatedAvx512bwKernels

#include "ridgemul/avx512bw.cpp"
