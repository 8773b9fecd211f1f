// CPU kernels: casts, concatenation and splitting, transposes, row and column selection.

#include "tavrin/tensors/tensor_operators.h"

#include <emmintrin.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "tavrin/common/logging.h"
#include "tavrin/tensors/cpu/blas.h"

namespace tavrin {
namespace cpu {

namespace {

// A shape right-aligned into four dimensions with row-major strides, and broadcast strides that
// are 0 where a dimension is 1.
struct View4 {
  // Shape [5, 7] becomes dim {1, 1, 5, 7}, stride {35, 35, 7, 1} and bstride {0, 0, 7, 1}.
  std::array<int, 4> dim{1, 1, 1, 1};
  std::array<int, 4> stride{1, 1, 1, 1};
  std::array<int, 4> bstride{0, 0, 0, 0};
  int elements = 1;

  explicit View4(const Shape& shape) {
    const int rank = static_cast<int>(shape.size());
    ABORT_IF(rank > 4, "Recompile with CONST_SHAPE_DIMS >= {}", rank);
    for(int i = 0; i < rank; ++i)
      dim[static_cast<std::size_t>(4 - rank + i)] = shape[i];
    // Runs from the last dimension to the first because each stride is built from the one behind
    // it.
    for(int i = 3; i >= 0; --i) {
      stride[i] = i == 3 ? 1 : stride[i + 1] * dim[i + 1];
      bstride[i] = dim[i] > 1 ? stride[i] : 0;
    }
    elements = dim[0] * dim[1] * dim[2] * dim[3];
  }
  // The inverse of offset for an index below elements. With dim {1, 1, 5, 7}, index 23 gives 23 %
  // 7 = 2 and then 3 % 5 = 3, so {0, 0, 3, 2}, and offset returns 3 * 7 + 2 = 23. No dimension may
  // be 0 here; loops bounded by the element count never enter for such a shape.
  std::array<int, 4> coordinates(int index) const {
    std::array<int, 4> c;
    for(int i = 3; i >= 0; --i) {
      c[i] = index % dim[i];
      index /= dim[i];
    }
    return c;
  }
  int offset(const std::array<int, 4>& c) const {
    return c[0] * stride[0] + c[1] * stride[1] + c[2] * stride[2] + c[3] * stride[3];
  }
  // Takes coordinates of a larger tensor: along a dimension of size 1 the stride is 0, so every
  // coordinate there reads the same element.
  int broadcastOffset(const std::array<int, 4>& c) const {
    return c[0] * bstride[0] + c[1] * bstride[1] + c[2] * bstride[2] + c[3] * bstride[3];
  }
};

template <typename To, typename From>
void convertLoop(To* out, const From* in, int count) {
  for(int i = 0; i < count; ++i) {
    // float16 is always built from a float, so a uint32 source passes through float first and may
    // already be rounded there when above 2^24.
    if constexpr(std::is_same_v<To, float16>)
      out[i] = float16(static_cast<float>(in[i]));
    else
      out[i] = static_cast<To>(in[i]);
  }
}

// Index tensors come from vocabularies and shortlists: every value is checked against the
// extent it picks from before anything is written.
const std::uint32_t* checkedIndices(const TensorPtr& indices, std::uint64_t extent, const char* what) {
  matchOrAbort<std::uint32_t>(indices->type());
  const std::uint32_t* idx = indices->data<std::uint32_t>();
  const std::size_t n = indices->size();
  // An extent of 0 rejects every index, while an empty index tensor passes. The comparison is done
  // in 64 bits, so the extent is not narrowed.
  for(std::size_t i = 0; i < n; ++i)
    ABORT_IF(idx[i] >= extent, "Index {} is out of range for {} {}", idx[i], extent, what);
  return idx;
}

// Select and Insert walk the small tensor and index the large one and the indices through
// broadcast views: shapes that disagree off the axis would read or write out of bounds.
void checkGatherShapes(const View4& large, const View4& small, const View4& indices, int a) {
  // Here a is the axis in View4 numbering, 0 to 3. Along it the large tensor may have any extent,
  // because index values pick the position there and checkedIndices bounds them. The indices must
  // have size 1 or the small tensor's size in all four dimensions, the axis included.
  for(int i = 0; i < 4; ++i) {
    ABORT_IF(i != a && large.dim[i] != small.dim[i], "Gathered tensors disagree in dimension {}: {} and {}", i,
             large.dim[i], small.dim[i]);
    ABORT_IF(indices.dim[i] != 1 && indices.dim[i] != small.dim[i],
             "Indices of size {} in dimension {} do not broadcast to {}", indices.dim[i], i, small.dim[i]);
  }
}

// The product of every dimension but the last, without dividing by it: a last dimension of 0
// (a zero-width parameter from a model file) still has its rows.
int rowsOf(const TensorPtr& t) {
  // Shape [2, 3, 4] has 6 rows; a shape with a single axis has 1.
  const Shape& shape = t->shape();
  std::uint32_t rows = 1;
  for(int i = 0; i + 1 < static_cast<int>(shape.size()); ++i)
    rows *= static_cast<std::uint32_t>(shape[i]);
  return static_cast<int>(rows);
}

}  // namespace

template <typename From>
void CopyCastFrom(TensorPtr out, const From* in, int count) {
  // The target type is chosen at run time, the source type at compile time; equal types become a
  // plain copy. out must have room for count elements.
  if(out->type() == ElementType::float32) {
    if constexpr(std::is_same_v<From, float>)
      std::copy(in, in + count, out->data<float>());
    else
      convertLoop(out->data<float>(), in, count);
  } else if(out->type() == ElementType::float16) {
    if constexpr(std::is_same_v<From, float16>)
      std::copy(in, in + count, out->data<float16>());
    else
      convertLoop(out->data<float16>(), in, count);
  } else {
    ABORT("CopyCastTo to type {} not implemented", out->type());
  }
}

// The template's body is visible only in this source file, so other files can link to just these
// three source types.
template void CopyCastFrom<float>(TensorPtr, const float*, int);
template void CopyCastFrom<float16>(TensorPtr, const float16*, int);
template void CopyCastFrom<std::uint32_t>(TensorPtr, const std::uint32_t*, int);

void CopyCast(TensorPtr out, const TensorPtr in) {
  const int count = static_cast<int>(in->size());
  // Turns the run-time source type into a template argument; CopyCastFrom then picks the target. A
  // uint32 tensor can thus be a source but not a target.
  switch(in->type()) {
    case ElementType::float32:
      return CopyCastFrom(out, in->data<float>(), count);
    case ElementType::float16:
      return CopyCastFrom(out, in->data<float16>(), count);
    case ElementType::uint32:
      return CopyCastFrom(out, in->data<std::uint32_t>(), count);
    default:
      ABORT("CopyCastFrom from type {} not implemented", in->type());
  }
}

void IsNaN(const TensorPtr /*in*/, std::shared_ptr<Allocator> /*allocator*/) {
  ABORT("Not implemented");
}

void Concatenate(TensorPtr out, const std::vector<TensorPtr>& inputs, int axis) {
  // The axis must be counted from the front, since it is compared with the index of the last one.
  // Joining along the last axis interleaves short row pieces and has its own kernel.
  if(axis == static_cast<int>(out->shape().size()) - 1)
    Concatenate1(out, inputs);
  else
    ConcatenateContiguous(out, inputs, axis);
}

void Concatenate1(TensorPtr out, const std::vector<TensorPtr>& inputs) {
  // Offsets are counted in elements and scaled by this byte width, so one loop serves types of
  // different sizes. Each input must have the output's type.
  const std::size_t width = sizeOf(out->type());
  const int rows = rowsOf(out);
  const int outCols = out->shape()[-1];
  // Wider pieces would write past the joined rows.
  int total = 0;
  for(const auto& in : inputs)
    total += in->shape()[-1];
  // A smaller total is accepted; the columns to the right of the last piece then keep their
  // contents.
  ABORT_IF(total > outCols, "Pieces of {} columns do not fit a joined tensor of {}", total, outCols);
  auto* o = static_cast<std::uint8_t*>(out->data());
  std::size_t offset = 0;
  for(const auto& in : inputs) {
    ABORT_IF(rowsOf(in) != rows, "First dimension must be equal");
    const int inCols = in->shape()[-1];
    if(rows == 0 || inCols == 0)  // an empty piece has no bytes to copy, maybe no storage
      continue;
    const auto* src = static_cast<const std::uint8_t*>(in->data());
    // With pieces of 2 and 3 columns and an output of 5, the second piece has offset 2, so its row
    // 1 starts at output element 1 * 5 + 2 = 7.
    for(int r = 0; r < rows; ++r)
      std::memcpy(o + (static_cast<std::size_t>(r) * outCols + offset) * width,
                  src + static_cast<std::size_t>(r) * inCols * width, static_cast<std::size_t>(inCols) * width);
    offset += static_cast<std::size_t>(inCols);
  }
}

namespace {

// Counts the blocks that lie in front of the axis: [2, 3, 4] gives 1 for axis 0, 2 for axis 1 and
// 6 for axis 2.
int outerOf(const Shape& shape, int axis) {
  int outer = 1;
  for(int i = 0; i < axis; ++i)
    outer *= shape[i];
  return outer;
}

// The block paths trust their callers' shapes; a mismatch would read or write out of bounds.
void checkBlocks(const TensorPtr& joined, const std::vector<TensorPtr>& pieces, int outer) {
  std::int64_t total = 0;
  for(const auto& p : pieces) {
    // outer is tested first because the remainder by 0 is undefined.
    ABORT_IF(outer == 0 || p->shape().elements() % outer != 0, "Piece {} does not split into {} blocks", p->shape(),
             outer);
    total += p->shape().elements();
  }
  ABORT_IF(total != joined->shape().elements(), "Pieces of {} elements do not make a joined tensor of {}", total,
           joined->shape().elements());
}

}  // namespace

void ConcatenateContiguous(TensorPtr out, const std::vector<TensorPtr>& inputs, int axis) {
  const std::size_t width = sizeOf(out->type());
  const int outer = outerOf(out->shape(), axis);
  // Must come before checkBlocks: a zero dimension in front of the axis makes outer 0, which the
  // check rejects as soon as there is a piece.
  if(out->size() == 0)
    return;
  checkBlocks(out, inputs, outer);
  auto* o = static_cast<std::uint8_t*>(out->data());
  std::size_t offset = 0;
  // Each round takes one block from every input in turn. Joining [2, 1, 4] and [2, 3, 4] along
  // axis 1 gives outer 2 and block sizes 4 and 12, so the output is filled with runs of 4, 12, 4
  // and 12 elements.
  for(int j = 0; j < outer; ++j) {
    for(const auto& in : inputs) {
      const std::size_t size = static_cast<std::size_t>(in->shape().elements() / outer);
      std::memcpy(o + offset * width, static_cast<const std::uint8_t*>(in->data()) + j * size * width, size * width);
      offset += size;
    }
  }
}

// The counterpart of Concatenate with the same choice of path, but both paths add to the outputs,
// which must therefore hold valid values beforehand.
void Split(std::vector<TensorPtr>& outputs, const TensorPtr in, int axis) {
  if(axis == static_cast<int>(in->shape().size()) - 1)
    Split1(outputs, in);
  else
    SplitContiguous(outputs, in, axis);
}

void Split1(std::vector<TensorPtr>& outputs, const TensorPtr in) {
  matchOrAbort<float>(in->type());
  const int rows = rowsOf(in);
  const int inCols = in->shape()[-1];
  int total = 0;
  for(const auto& out : outputs) {
    matchOrAbort<float>(out->type());
    total += out->shape()[-1];
  }
  // Columns of the input beyond the pieces' total are left unread.
  ABORT_IF(total > inCols, "Pieces of {} columns do not fit a joined tensor of {}", total, inCols);
  const float* src = in->data<float>();
  int offset = 0;
  for(auto& out : outputs) {
    ABORT_IF(rowsOf(out) != rows, "First dimension must be equal");
    const int outCols = out->shape()[-1];
    // Skipping the offset update is harmless: either this piece has no columns, or there are no
    // rows and no piece copies anything.
    if(rows == 0 || outCols == 0)
      continue;
    float* o = out->data<float>();
    for(int r = 0; r < rows; ++r) {
      float* dst = o + static_cast<std::size_t>(r) * outCols;
      const float* s = src + static_cast<std::size_t>(r) * inCols + offset;
      for(int k = 0; k < outCols; ++k)
        dst[k] += s[k];
    }
    offset += outCols;
  }
}

void SplitContiguous(std::vector<TensorPtr>& outputs, const TensorPtr in, int axis) {
  matchOrAbort<float>(in->type());
  for(const auto& out : outputs)
    matchOrAbort<float>(out->type());
  const int outer = outerOf(in->shape(), axis);
  if(in->size() == 0)
    return;
  // The same check as for joining with the roles turned round: the input is the joined tensor and
  // the outputs are its pieces.
  checkBlocks(in, outputs, outer);
  const float* src = in->data<float>();
  std::size_t offset = 0;
  for(int j = 0; j < outer; ++j) {
    for(auto& out : outputs) {
      const std::size_t size = static_cast<std::size_t>(out->shape().elements() / outer);
      float* o = out->data<float>() + j * size;
      for(std::size_t k = 0; k < size; ++k)
        o[k] = src[offset + k] + o[k];
      offset += size;
    }
  }
}

void TransposeND(TensorPtr out, TensorPtr in, const std::vector<int>& vAxis) {
  // The order of the tests matters: {0, 2, 1, 3} would also pass the second test, which accepts
  // any four-axis permutation that leaves the last axis in place. The blocked kernel handles no
  // leftover rows or columns, hence the test for multiples of 16. Everything else goes element by
  // element.
  if(vAxis == std::vector<int>{0, 2, 1, 3})
    TransposeMiddleAxes(out, in, false);
  else if(vAxis.size() == 4 && vAxis[3] == 3)
    TransposeFirst3In4(out, in, vAxis);
  else if(vAxis == std::vector<int>{1, 0} && in->shape()[-1] % 16 == 0 && in->shape()[-2] % 16 == 0)
    TransposeBlocked2D(out, in);
  else
    TransposeElementwise(out, in, vAxis, false);
}

// Only the middle-axes and element-wise kernels can add, so the other permutations take the slower
// one. The permutation is applied as given, from in to out: to undo a forward {1, 2, 0}, the
// caller passes {2, 0, 1}.
void TransposeNDGrad(TensorPtr out, TensorPtr in, const std::vector<int>& vAxis) {
  if(vAxis == std::vector<int>{0, 2, 1, 3})
    TransposeMiddleAxes(out, in, true);
  else
    TransposeElementwise(out, in, vAxis, true);
}

void TransposeMiddleAxes(TensorPtr out, TensorPtr in, bool add) {
  // An empty tensor has nothing to move, and its dimensions would divide by zero below.
  if(in->size() == 0)
    return;
  const int cols = in->shape()[-1];
  const int rows = rowsOf(in);
  // The swapped axes have r2 and r1 entries in the input; all axes before them are folded into
  // blocks, and the last axis moves as one row.
  const int r1 = in->shape()[-2];
  const int r2 = in->shape()[-3];
  const int blocks = rows / (r1 * r2);
  const float* src = in->data<float>();
  float* dst = out->data<float>();
  for(int k = 0; k < blocks; ++k) {
    const int shift = k * r1 * r2;
    for(int j = 0; j < r1 * r2; ++j) {
      const float* s = src + static_cast<std::size_t>(shift + j) * cols;
      // Input row j is (j / r1, j % r1) and lands at (j % r1, j / r1). With r2 = 2 and r1 = 3, row
      // 4 is (1, 1) and goes to 1 + 1 * 2 = 3.
      float* d = dst + static_cast<std::size_t>(shift + j / r1 + (j % r1) * r2) * cols;
      if(add) {
        for(int c = 0; c < cols; ++c)
          d[c] += s[c];
      } else {
        std::memcpy(d, s, static_cast<std::size_t>(cols) * sizeof(float));
      }
    }
  }
}

void TransposeFirst3In4(TensorPtr out, TensorPtr in, const std::vector<int>& vAxis) {
  // Only the length is checked; vAxis[3] must be 3, because the innermost axis is copied
  // unpermuted.
  ABORT_IF(vAxis.size() != 4, "This function handles only 4D arrays.");
  if(in->size() == 0)
    return;
  const Shape& s = in->shape();
  const int innermost = s[-1];
  // The leading extents of the output: output axis i runs over input axis vAxis[i].
  const int l1 = s[vAxis[0]], l2 = s[vAxis[1]], l3 = s[vAxis[2]];
  const float* src = in->data<float>();
  float* dst = out->data<float>();
  for(int k = 0; k < l1; ++k)
    for(int j = 0; j < l2; ++j)
      for(int i = 0; i < l3; ++i) {
        // Maps the output counters back to input coordinates, so that coordinate vAxis[0] is k,
        // vAxis[1] is j and vAxis[2] is i. For {2, 0, 1, 3} this gives a2 = k, a0 = j and a1 = i.
        int a0, a1, a2;
        if(vAxis[0] == 0) {
          a0 = k;
          if(vAxis[1] == 1) {
            a1 = j;
            a2 = i;
          } else {
            a1 = i;
            a2 = j;
          }
        } else if(vAxis[0] == 1) {
          a1 = k;
          if(vAxis[1] == 0) {
            a0 = j;
            a2 = i;
          } else {
            a0 = i;
            a2 = j;
          }
        } else {
          a2 = k;
          if(vAxis[1] == 0) {
            a0 = j;
            a1 = i;
          } else {
            a0 = i;
            a1 = j;
          }
        }
        // Both numbers count innermost rows, not elements; the copy scales them by innermost.
        const int from = a0 * s[1] * s[2] + a1 * s[2] + a2;
        const int to = k * l2 * l3 + j * l3 + i;
        // One row of the innermost axis: a plain copy, no library call per row.
        std::memcpy(dst + static_cast<std::size_t>(to) * innermost, src + static_cast<std::size_t>(from) * innermost,
                    static_cast<std::size_t>(innermost) * sizeof(float));
      }
}

namespace {

// Transposes one 4x4 block: four source rows become four destination rows.
inline void transposeBlock4x4(const float* src, float* dst, int srcStride, int dstStride) {
  // Unaligned loads and stores, as blocks start at arbitrary multiples of 4 floats within rows.
  // Strides are in floats.
  __m128 r0 = _mm_loadu_ps(src);
  __m128 r1 = _mm_loadu_ps(src + srcStride);
  __m128 r2 = _mm_loadu_ps(src + 2 * srcStride);
  __m128 r3 = _mm_loadu_ps(src + 3 * srcStride);
  __m128 t0 = _mm_unpacklo_ps(r0, r1);  // r0[0] r1[0] r0[1] r1[1]
  __m128 t1 = _mm_unpackhi_ps(r0, r1);  // r0[2] r1[2] r0[3] r1[3]
  __m128 t2 = _mm_unpacklo_ps(r2, r3);
  __m128 t3 = _mm_unpackhi_ps(r2, r3);
  // Joins the low halves into r0[0] r1[0] r2[0] r3[0], the first column of the source.
  _mm_storeu_ps(dst, _mm_movelh_ps(t0, t2));
  // movehl puts the high half of its second operand first, so t0 has to come second to give r0[1]
  // r1[1] r2[1] r3[1].
  _mm_storeu_ps(dst + dstStride, _mm_movehl_ps(t2, t0));
  _mm_storeu_ps(dst + 2 * dstStride, _mm_movelh_ps(t1, t3));
  _mm_storeu_ps(dst + 3 * dstStride, _mm_movehl_ps(t3, t1));
}

}  // namespace

void TransposeBlocked2D(TensorPtr out, TensorPtr in) {
  if(in->size() == 0)
    return;
  const float* A = in->data<float>();
  float* B = out->data<float>();
  // m is the row length of the input and n that of the output, which is why the two strides passed
  // to the block kernel differ.
  const int m = in->shape()[-1];
  const int n = rowsOf(in);
  // Tiles of 16 x 16 keep the source rows and destination rows in use close together in the cache.
  // Both n and m must be multiples of 4, since each inner step reads and writes a full 4 x 4
  // block: with n = 18 the step at row 16 would touch rows 16 to 19.
  for(int i = 0; i < n; i += 16)
    for(int j = 0; j < m; j += 16)
      for(int i2 = i; i2 < std::min(i + 16, n); i2 += 4)
        for(int j2 = j; j2 < std::min(j + 16, m); j2 += 4)
          transposeBlock4x4(A + static_cast<std::size_t>(i2) * m + j2, B + static_cast<std::size_t>(j2) * n + i2, m, n);
}

void TransposeElementwise(TensorPtr out, TensorPtr in, const std::vector<int>& vAxis, bool add) {
  const int d = 4 - static_cast<int>(vAxis.size());
  View4 o(out->shape());
  View4 v(in->shape());
  ABORT_IF(d < 0, "Recompile with CONST_SHAPE_DIMS >= {}", vAxis.size());
  std::array<int, 4> perm;
  // Extends the permutation to four axes, with the padding axes in front staying put: {1, 0} gives
  // d = 2 and perm {0, 1, 3, 2}.
  for(int i = 0; i < 4; ++i)
    perm[i] = i < d ? i : vAxis[static_cast<std::size_t>(i - d)] + d;
  const float* src = in->data<float>();
  float* dst = out->data<float>();
  const int length = out->shape().elements();
  // Walks the output in storage order and looks up the source of each element: output coordinate i
  // is the input's coordinate along perm[i]. The input's shape must be the output's with the axes
  // permuted back, or the offsets point to the wrong elements.
  for(int index = 0; index < length; ++index) {
    const std::array<int, 4> oc = o.coordinates(index);
    std::array<int, 4> p;
    for(int i = 0; i < 4; ++i)
      p[static_cast<std::size_t>(perm[i])] = oc[i];
    const float value = src[v.offset(p)];
    if(add)
      dst[index] += value;
    else
      dst[index] = value;
  }
}

void CopyRows(TensorPtr out, const TensorPtr in, const TensorPtr indices) {
  // Row i of the output is row idx[i] of the input, so an index may repeat or rows may be left
  // out. All axes but the last are folded into rows.
  const std::uint32_t* idx = checkedIndices(indices, static_cast<std::uint64_t>(rowsOf(in)), "rows");
  const std::size_t cols = static_cast<std::size_t>(in->shape()[-1]);
  // Rows are copied as bytes, so the element type does not matter as long as both tensors share
  // it.
  const std::size_t bytes = cols * sizeOf(in->type());
  if(bytes == 0)  // zero-width rows: the indices are checked, nothing is copied
    return;
  const auto* src = static_cast<const std::uint8_t*>(in->data());
  auto* dst = static_cast<std::uint8_t*>(out->data());
  const std::size_t n = indices->size();
  for(std::size_t i = 0; i < n; ++i)
    std::memcpy(dst + i * bytes, src + idx[i] * bytes, bytes);
}

void PasteRows(TensorPtr out, const TensorPtr in, const TensorPtr indices) {
  // The indices pick rows of out here, so they are checked against its row count, not that of in.
  const std::uint32_t* idx = checkedIndices(indices, static_cast<std::uint64_t>(rowsOf(out)), "rows");
  const std::size_t cols = static_cast<std::size_t>(in->shape()[-1]);
  if(cols == 0)
    return;
  const float* src = in->data<float>();
  float* dst = out->data<float>();
  const std::size_t n = indices->size();
  // Adds, so an index that occurs twice collects both rows: {2, 2} puts the sum of input rows 0
  // and 1 on top of row 2. Both sides step by in's row width, which out must share.
  for(std::size_t i = 0; i < n; ++i) {
    float* d = dst + idx[i] * cols;
    const float* s = src + i * cols;
    for(std::size_t k = 0; k < cols; ++k)
      d[k] = s[k] + d[k];
  }
}

void CopyCols(TensorPtr out, const TensorPtr in, const TensorPtr indices) {
  const int cols = in->shape()[-1];
  // Every row uses the same index list, so one check covers them all.
  const std::uint32_t* idx = checkedIndices(indices, static_cast<std::uint64_t>(cols), "columns");
  const int rows = rowsOf(in);
  const std::size_t n = indices->size();
  const auto* src = in->data<std::uint32_t>();
  auto* dst = out->data<std::uint32_t>();
  // Output rows are n wide, one column for each index; values move as 32-bit words without
  // arithmetic.
  for(int r = 0; r < rows; ++r)
    for(std::size_t j = 0; j < n; ++j)
      dst[r * n + j] = src[static_cast<std::size_t>(r) * cols + idx[j]];
}

void PasteCols(TensorPtr out, const TensorPtr in, const TensorPtr indices) {
  const int cols = out->shape()[-1];
  const std::uint32_t* idx = checkedIndices(indices, static_cast<std::uint64_t>(cols), "columns");
  const int rows = rowsOf(out);
  const std::size_t n = indices->size();
  const float* src = in->data<float>();
  float* dst = out->data<float>();
  // The reverse of CopyCols: column j of in is added to column idx[j] of out, and repeated indices
  // accumulate. Input rows must be n wide.
  for(int r = 0; r < rows; ++r)
    for(std::size_t j = 0; j < n; ++j)
      dst[static_cast<std::size_t>(r) * cols + idx[j]] += src[r * n + j];
}

void Select(TensorPtr out, const TensorPtr in, const TensorPtr indices, int axis) {
  matchOrAbort<std::uint32_t>(indices->type());
  View4 O(out->shape()), I(in->shape()), X(indices->shape());
  // Converts the axis to the right-aligned View4 numbering: axis 0 of a two-axis tensor becomes 2.
  // The rank of out is used, so axis refers to its shape.
  const int a = axis + 4 - static_cast<int>(out->shape().size());
  checkGatherShapes(I, O, X, a);
  // Has to precede both copy paths, which use the index values unchecked.
  checkedIndices(indices, static_cast<std::uint64_t>(I.dim[static_cast<std::size_t>(a)]), "positions along the axis");
  const std::uint32_t* idx = indices->data<std::uint32_t>();
  const auto* src = in->data<std::uint32_t>();
  auto* dst = out->data<std::uint32_t>();

  // B is the number of elements behind the axis. Whole blocks of B can be copied if the input has
  // the same block size and the indices have no extent behind the axis, so that one index holds
  // for the full block. For an input [5, 4], axis 0 and indices [3, 1], B is 4 and three blocks of
  // 4 are copied.
  int B = 1;
  bool indexFlatAfter = true;
  for(int i = a + 1; i < 4; ++i) {
    B *= O.dim[i];
    indexFlatAfter = indexFlatAfter && X.dim[i] == 1;
  }
  if(B == I.stride[a] && indexFlatAfter) {
    std::array<int, 4> c{0, 0, 0, 0};
    int before = 1;
    for(int i = 0; i < a; ++i)
      before *= O.dim[i];
    for(int b = 0; b < before; ++b) {
      // Coordinates before the axis, the lowest dimension outermost.
      int rest = b;
      for(int i = a - 1; i >= 0; --i) {
        c[i] = rest % O.dim[i];
        rest /= O.dim[i];
      }
      // The bases leave out the axis itself; its share is added per step below. The index base
      // uses broadcast strides, so indices of size 1 in a leading dimension are reused for each of
      // its coordinates.
      int outBase = 0, inBase = 0, idxBase = 0;
      for(int i = 0; i < a; ++i) {
        outBase += c[i] * O.stride[i];
        inBase += c[i] * I.stride[i];
        idxBase += c[i] * X.bstride[i];
      }
      for(int t = 0; t < O.dim[a]; ++t) {
        // If the indices have size 1 along the axis, the stride is 0 and each step picks the same
        // position.
        const std::uint32_t k = idx[idxBase + t * X.bstride[a]];
        std::memcpy(dst + outBase + t * B, src + inBase + static_cast<int>(k) * B, static_cast<std::size_t>(B) * 4);
      }
    }
    return;
  }
  for(int p = 0; p < O.elements; ++p) {
    std::array<int, 4> c = O.coordinates(p);
    // The index is looked up with the output's coordinates, and only then is the coordinate along
    // the axis replaced by it, which turns c into an input position.
    c[a] = static_cast<int>(idx[X.broadcastOffset(c)]);
    dst[p] = src[I.offset(c)];
  }
}

void Insert(TensorPtr out, const TensorPtr in, const TensorPtr indices, int axis) {
  matchOrAbort<std::uint32_t>(indices->type());
  View4 O(out->shape()), I(in->shape()), X(indices->shape());
  const int a = axis + 4 - static_cast<int>(out->shape().size());
  // The roles are swapped against Select: out is the large tensor that the indices point into, and
  // in is the small one that is walked.
  checkGatherShapes(O, I, X, a);
  checkedIndices(indices, static_cast<std::uint64_t>(O.dim[static_cast<std::size_t>(a)]), "positions along the axis");
  const std::uint32_t* idx = indices->data<std::uint32_t>();
  const float* src = in->data<float>();
  float* dst = out->data<float>();
  for(int p = 0; p < I.elements; ++p) {
    std::array<int, 4> c = I.coordinates(p);
    c[a] = static_cast<int>(idx[X.broadcastOffset(c)]);
    // Different elements of in can reach the same target, so each is added at once. With in of
    // shape [3] and indices {1, 1, 0}, out[1] gains src[0] + src[1] and out[0] gains src[2];
    // positions not picked stay unchanged.
    float& target = dst[O.offset(c)];
    target = src[p] + target;
  }
}

}  // namespace cpu
}  // namespace tavrin
