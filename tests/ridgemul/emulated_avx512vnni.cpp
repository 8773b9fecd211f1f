// The AVX-512 VNNI kernels built over portable emulations of their intrinsics, so
// that their logic is tested on processors without AVX-512.

#include "tests/ridgemul/emulated_intrinsics.h"
//
#define avx512vnniKernels emulatedAvx512vnniKernels

#include "ridgemul/avx512vnni.cpp"
