#pragma once

#include <string>
#include <vector>

namespace tavrin {

/// Reads pre-trained embeddings from a text file (gzip-compressed or not): a header "count
/// length", then one line per vector, "index v1 v2 ...", the index being the word's vocabulary
/// position. Rows the file does not cover get random values. Stateless; blocks on the file.
class Word2VecReader {
public:
  /// dimVoc × dimEmb values, row i holding the vector of vocabulary index i. Indices at or past
  /// dimVoc (or negative) are skipped. Fatal checks, naming the file and the line, for a bad
  /// header, a line without exactly dimEmb values, an index given twice and a field that is not
  /// a finite number.
  std::vector<float> read(const std::string& fileName, int dimVoc, int dimEmb);

  /// One row of dimEmb normal values of deviation sqrt(2 / (dimVoc + dimEmb)), freshly seeded.
  std::vector<float> randomEmbeddings(int dimVoc, int dimEmb);
};

}  // namespace tavrin
