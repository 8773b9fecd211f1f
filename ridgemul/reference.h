#pragma once

// Plain scalar forms of every kernel, modelling each level's arithmetic exactly (lane grouping,
// saturation, summation order). Slow; for tests and for checking new kernels.
// B is given unpacked and transposed: column c is the contiguous run B[c * depth .. + depth).

#include <cstdint>

#include "ridgemul/ridgemul.h"

namespace ridgemul::reference {

std::int16_t quantize16Value(float x, float quantMult);
std::int8_t quantize8Value(float x, float quantMult);
std::uint8_t quantizeOffset8Value(float x, float quantMult);

/// The prepared layout for registers of `elements` values: register j of step s of group g holds
/// column 8g + j, rows s * elements ...; the input is transposed.
void prepareLayout8(const std::int8_t* transposed, std::int8_t* output, std::uint32_t depth, std::uint32_t colsB,
                    std::uint32_t elements);
void prepareLayout16(const std::int16_t* transposed, std::int16_t* output, std::uint32_t depth, std::uint32_t colsB,
                     std::uint32_t elements);

/// Exact 32-bit totals of each product at `level`, row-major rowsA x colsB.
void totals16(const std::int16_t* A, const std::int16_t* B, std::uint32_t rowsA, std::uint32_t depth,
              std::uint32_t colsB, std::int32_t* totals);
void totals8(CpuLevel level, const std::int8_t* A, const std::int8_t* B, std::uint32_t rowsA, std::uint32_t depth,
             std::uint32_t colsB, std::int32_t* totals);
void totalsOffset8(CpuLevel level, const std::uint8_t* A, const std::int8_t* B, std::uint32_t rowsA,
                   std::uint32_t depth, std::uint32_t colsB, std::int32_t* totals);
void columnSums8(const std::int8_t* B, std::uint32_t depth, std::uint32_t colsB, std::int32_t* totals);

/// The write-back of one row-major matrix of totals.
void writeBack(const std::int32_t* totals, std::uint32_t rows, std::uint32_t colsB, OutputScale record);
void writeBack(const std::int32_t* totals, std::uint32_t rows, std::uint32_t colsB, OutputScaleBias record);

float largestMagnitude(const float* begin, const float* end);
MeanStd meanAndDeviation(CpuLevel level, const float* begin, const float* end, bool absolute);

}  // namespace ridgemul::reference
