// Float matrix products: dense ones through the BLAS, the sparse one in its own loops.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tavrin/common/logging.h"
#include "tavrin/tensors/backend.h"
#include "tavrin/tensors/cpu/blas.h"
#include "tavrin/tensors/cpu/blas_order.h"
#include "tavrin/tensors/cpu/few_rows.h"
#include "tavrin/tensors/tensor_operators.h"

namespace tavrin {

namespace {

// The product of the dimensions before `last` of them, without dividing by the others: a
// zero-width operand (a parameter from a model file) still has its rows or matrices.
int leadingProduct(const Shape& shape, int last) {
  std::uint32_t product = 1;
  for(int i = 0; i + last < static_cast<int>(shape.size()); ++i)
    product *= static_cast<std::uint32_t>(shape[i]);
  return static_cast<int>(product);
}

// C = beta * C over `count` values, as the BLAS leaves C for an empty inner dimension; beta 0
// overwrites, so whatever C held (NaN included) does not survive.
void scaleByBeta(float* c, std::size_t count, float beta) {
  if(beta == 1.f)
    return;
  for(std::size_t i = 0; i < count; ++i)
    c[i] = beta == 0.f ? 0.f : beta * c[i];
}

// Whether a product of M x N results goes to the matrix-vector product: one row or one column,
// where the general product's packing copies cost more than the product itself. Not when the
// backend runs integer products: their models' float products (attention) keep the general
// product's order of summation, so that what they give stays the same bit for bit.
bool asVectorProduct(const TensorPtr& C, int M, int N) {
  if(M != 1 && N != 1)
    return false;
  const auto backend = C->getBackend();
  return !(backend && (backend->isInt8() || backend->isInt16()));
}

// Whether a product of few rows of results (a beam's against a weight matrix) goes to the kernel
// that streams op(B) once where it lies, instead of the general product packing all of it on
// every call. Not under integer products, for the same reason as above.
bool asFewRowsProduct(const TensorPtr& C, bool transB, int M, int N, int K) {
  if(!cpu::fewrows::suits(transB, M, N, K))
    return false;
  const auto backend = C->getBackend();
  return !(backend && (backend->isInt8() || backend->isInt16()));
}

// C = alpha * op(A) * op(B) + beta * C, with M or N equal to 1 and K at least 1, through one
// matrix-vector product on the operands in place: C's row is op(B)^T times A's row, or C's column
// op(A) times B's column, a transposed operand's vector read with its leading dimension as stride.
void vectorProduct(bool transA, bool transB, int M, int N, int K, float alpha, const float* A, int lda, const float* B,
                   int ldb, float beta, float* C, int ldc) {
  const int count = M == 1 ? N : M;
  const int stride = M == 1 ? 1 : ldc;
  // beta 0 overwrites, as the general product does, whatever C held (NaN included).
  if(beta == 0.f)
    for(int i = 0; i < count; ++i)
      C[static_cast<std::size_t>(i) * stride] = 0.f;
  if(M == 1) {
    const int incA = transA ? lda : 1;
    if(transB)
      cpu::blas::sgemv(false, N, K, alpha, B, ldb, A, incA, beta, C, 1);
    else
      cpu::blas::sgemv(true, K, N, alpha, B, ldb, A, incA, beta, C, 1);
  } else {
    const int incB = transB ? 1 : ldb;
    if(transA)
      cpu::blas::sgemv(true, K, M, alpha, A, lda, B, incB, beta, C, ldc);
    else
      cpu::blas::sgemv(false, M, K, alpha, A, lda, B, incB, beta, C, ldc);
  }
}

}  // namespace

void matmulFloat(TensorPtr C, const TensorPtr& A, const TensorPtr& B, bool transA, bool transB, float beta,
                 float scalar) {
  const int colsA = A->shape()[-1];
  const int rowsA = leadingProduct(A->shape(), 1);
  const int colsB = B->shape()[-1];
  const int rowsB = leadingProduct(B->shape(), 1);
  const int M = transA ? colsA : rowsA;
  const int K = transA ? rowsA : colsA;
  const int N = transB ? rowsB : colsB;
  // Empty operands: no result, or a result that is beta * C alone; the BLAS would refuse their
  // leading dimensions of 0.
  if(M == 0 || N == 0)
    return;
  if(K == 0)
    return scaleByBeta(C->data<float>(), static_cast<std::size_t>(M) * N, beta);
  if(asFewRowsProduct(C, transB, M, N, K))
    return cpu::fewrows::sgemm(transA, transB, M, N, K, scalar, A->data<float>(), colsA, B->data<float>(), colsB, beta,
                               C->data<float>(), N);
  if(asVectorProduct(C, M, N))
    return vectorProduct(transA, transB, M, N, K, scalar, A->data<float>(), colsA, B->data<float>(), colsB, beta,
                         C->data<float>(), N);
  if(cpu::blasOrderGemmTakes(M, N, K, scalar))
    return cpu::blasOrderGemm(transA, transB, M, N, K, scalar, A->data<float>(), colsA, B->data<float>(), colsB, beta,
                              C->data<float>(), N);
  cpu::blas::sgemm(transA, transB, M, N, K, scalar, A->data<float>(), colsA, B->data<float>(), colsB, beta,
                   C->data<float>(), N);
}

void matmulFloatBatched(TensorPtr C, std::shared_ptr<Allocator> /*allocator*/, const TensorPtr& A, const TensorPtr& B,
                        bool transA, bool transB, float beta, float scalar) {
  const Shape& a = A->shape();
  const Shape& b = B->shape();
  const int batchA = leadingProduct(a, 2);
  const int batchB = leadingProduct(b, 2);
  const int m = transA ? a[-1] : a[-2];
  const int k = transA ? a[-2] : a[-1];
  const int n = transB ? b[-2] : b[-1];
  if(batchA == 0 || batchB == 0 || m == 0 || n == 0)
    return;
  const std::size_t strideA = batchA == 1 ? 0 : static_cast<std::size_t>(m) * k;
  const std::size_t strideB = batchB == 1 ? 0 : static_cast<std::size_t>(n) * k;
  const std::size_t strideC = static_cast<std::size_t>(n) * m;
  const int batchC = std::max(batchA, batchB);
  if(k == 0)
    return scaleByBeta(C->data<float>(), strideC * static_cast<std::size_t>(batchC), beta);

  // Attention's products: each result one chain over the inner dimension, so that a sentence's
  // scores and contexts are the same whatever the width, the beam and the other sentences of
  // its batch (a padded key's weight of 0 adds nothing).
  if(scalar != 0.f && cpu::blasOrderGemmAvailable()) {
    for(int i = 0; i < batchC; ++i)
      cpu::chainOrderGemm(transA, transB, m, n, k, scalar, A->data<float>() + (i % batchA) * strideA, a[-1],
                          B->data<float>() + (i % batchB) * strideB, b[-1], beta, C->data<float>() + i * strideC, n);
    return;
  }
  if(asVectorProduct(C, m, n)) {
    for(int i = 0; i < batchC; ++i)
      vectorProduct(transA, transB, m, n, k, scalar, A->data<float>() + (i % batchA) * strideA, a[-1],
                    B->data<float>() + (i % batchB) * strideB, b[-1], beta, C->data<float>() + i * strideC, n);
    return;
  }
  std::vector<const float*> ptrA(static_cast<std::size_t>(batchC));
  std::vector<const float*> ptrB(static_cast<std::size_t>(batchC));
  std::vector<float*> ptrC(static_cast<std::size_t>(batchC));
  for(int i = 0; i < batchC; ++i) {
    ptrA[i] = A->data<float>() + (i % batchA) * strideA;
    ptrB[i] = B->data<float>() + (i % batchB) * strideB;
    ptrC[i] = C->data<float>() + i * strideC;
  }
  cpu::blas::sgemmBatch(transA, transB, m, n, k, scalar, ptrA.data(), a[-1], ptrB.data(), b[-1], beta, ptrC.data(), n,
                        batchC);
}

void matmulFloatBatchedWrapper(TensorPtr C, std::shared_ptr<Allocator> allocator, TensorPtr A, TensorPtr B, bool transA,
                               bool transB, float beta, float scalar) {
  matmulFloatBatched(C, allocator, A, B, transA, transB, beta, scalar);
}

namespace cpu {

void CSRProd(TensorPtr C, std::shared_ptr<Allocator> /*allocator*/, const TensorPtr& S_values,
             const TensorPtr& S_indices, const TensorPtr& S_offsets, const TensorPtr& D, bool transS, bool swapOperands,
             float beta) {
  const int s = swapOperands ? 1 : 0;
  auto sel = [s](const TensorPtr& x) { return x->shape()[-s]; };
  auto other = [&](const TensorPtr& x) { return x->shape().elements() / sel(x); };
  ABORT_IF(other(D) != other(C), "Inconsistent outer dimensions in CSR product");
  const int rowsS = transS ? sel(D) : sel(C);
  const int colsS = transS ? sel(C) : sel(D);
  const int expectedRows = swapOperands ? colsS : rowsS;
  ABORT_IF(static_cast<std::int64_t>(S_offsets->size()) - 1 != expectedRows,
           "Unexpected number of rows in CSR argument");
  ABORT_IF(S_values->shape() != S_indices->shape(), "CSR values and indices must have the same size");
  ABORT_IF(transS || swapOperands, "CSRProd for transS={}, swapOperands={} is not yet implemented for CPU", transS,
           swapOperands);
  ABORT_IF(beta != 0 && beta != 1, "cpu::CSRProd only supports beta = 0 or 1");

  const int rowsC = sel(C);
  const int rowsD = sel(D);
  const std::size_t N = static_cast<std::size_t>(other(C));
  const float* values = S_values->data<float>();
  const std::uint32_t* indices = S_indices->data<std::uint32_t>();
  const std::uint32_t* offsets = S_offsets->data<std::uint32_t>();
  const std::size_t entries = S_values->size();
  // The compressed form is checked whole before C is touched: offsets rise within the entries and
  // every column names a row of D.
  for(int i = 0; i < rowsC; ++i)
    ABORT_IF(offsets[i] > offsets[i + 1] || offsets[i + 1] > entries, "CSR offsets of row {} are out of order", i);
  for(std::size_t e = 0; e < entries; ++e)
    ABORT_IF(indices[e] >= static_cast<std::uint32_t>(rowsD), "CSR index {} is out of range for {} rows", indices[e],
             rowsD);

  float* c = C->data<float>();
  const float* d = D->data<float>();
  for(int i = 0; i < rowsC; ++i) {
    float* row = c + i * N;
    bool add = beta == 1;
    // With beta 0 the row is the product alone, also when S has no entries in it.
    if(!add && offsets[i] == offsets[i + 1])
      std::memset(row, 0, N * sizeof(float));
    for(std::uint32_t e = offsets[i]; e < offsets[i + 1]; ++e) {
      const float* drow = d + indices[e] * N;
      const float v = values[e];
      if(v == 1.f) {
        if(add)
          for(std::size_t j = 0; j < N; ++j)
            row[j] += drow[j];
        else
          std::memcpy(row, drow, N * sizeof(float));
      } else {
        if(add)
          for(std::size_t j = 0; j < N; ++j)
            row[j] += v * drow[j];
        else
          for(std::size_t j = 0; j < N; ++j)
            row[j] = v * drow[j];
      }
      add = true;
    }
  }
}

}  // namespace cpu
}  // namespace tavrin
