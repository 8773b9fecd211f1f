#include "tavrin/graph/word2vec_reader.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <stdexcept>

#include "tavrin/common/file_stream.h"
#include "tavrin/common/logging.h"
#include "tavrin/common/utils.h"

namespace tavrin {

namespace {

// The standard conversions throw their own types for a field that is no number; the file is
// outside input, so report it the way every other bad file is reported.
template <typename Convert>
auto convertField(Convert convert, const std::string& field, const std::string& fileName, std::size_t lineNo)
    -> decltype(convert(field)) {
  try {
    return convert(field);
  } catch(const std::invalid_argument&) {
    ABORT("Embedding file {}, line {}: '{}' is not a number", fileName, lineNo, field);
  } catch(const std::out_of_range&) {
    ABORT("Embedding file {}, line {}: '{}' is out of range", fileName, lineNo, field);
  }
}

int toInt(const std::string& field, const std::string& fileName, std::size_t lineNo) {
  return convertField([](const std::string& s) { return std::stoi(s); }, field, fileName, lineNo);
}

float toFloat(const std::string& field, const std::string& fileName, std::size_t lineNo) {
  return convertField([](const std::string& s) { return std::stof(s); }, field, fileName, lineNo);
}

}  // namespace

std::vector<float> Word2VecReader::read(const std::string& fileName, int dimVoc, int dimEmb) {
  LOG(info, "[data] Loading embedding vectors from {}", fileName);
  io::InputFileStream embFile(fileName);

  std::string line;
  std::vector<std::string> values;
  io::getline(embFile, line);
  utils::split(line, values);
  ABORT_IF(values.size() != 2, "Embedding file {}, line 1: expected the header 'count length', found {} fields",
           fileName, values.size());
  const int length = toInt(values[1], fileName, 1);
  ABORT_IF(length != dimEmb, "Embedding file {}, line 1: vectors of length {}, expected {}", fileName, length, dimEmb);

  const std::size_t rows = dimVoc > 0 ? static_cast<std::size_t>(dimVoc) : 0;
  const std::size_t cols = dimEmb > 0 ? static_cast<std::size_t>(dimEmb) : 0;

  // An index given twice or a line of the wrong length means the lines are not what the header
  // says (a vector split or merged across lines, files run together): refused, not guessed at.
  std::vector<float> embs(rows * cols, 0.f);
  std::vector<std::size_t> lineOfRow(rows, 0);  // 0: not in the file
  for(std::size_t lineNo = 2; io::getline(embFile, line); ++lineNo) {
    values.clear();
    utils::split(line, values);
    if(values.empty())  // a blank line has no index
      continue;
    const auto index = static_cast<std::uint32_t>(toInt(values[0], fileName, lineNo));
    ABORT_IF(values.size() - 1 != cols, "Embedding file {}, line {}: a vector of length {}, expected {}", fileName,
             lineNo, values.size() - 1, cols);
    if(index >= rows)
      continue;
    ABORT_IF(lineOfRow[index] != 0, "Embedding file {}, line {}: index {} already given on line {}", fileName, lineNo,
             index, lineOfRow[index]);
    lineOfRow[index] = lineNo;
    float* row = embs.data() + index * cols;
    for(std::size_t i = 0; i < cols; ++i) {
      row[i] = toFloat(values[i + 1], fileName, lineNo);
      ABORT_IF(!std::isfinite(row[i]), "Embedding file {}, line {}: '{}' is not a finite number", fileName, lineNo,
               values[i + 1]);
    }
  }

  for(std::size_t i = 0; i < rows; ++i) {
    if(lineOfRow[i] == 0) {
      const auto random = randomEmbeddings(dimVoc, dimEmb);
      std::copy(random.begin(), random.end(), embs.begin() + static_cast<std::ptrdiff_t>(i * cols));
    }
  }
  return embs;
}

std::vector<float> Word2VecReader::randomEmbeddings(int dimVoc, int dimEmb) {
  const float scale = std::sqrt(2.0f / static_cast<float>(dimVoc + dimEmb));
  std::random_device device;
  std::mt19937 engine(device());
  std::normal_distribution<float> distribution(0.f, scale);
  std::vector<float> values(dimEmb > 0 ? static_cast<std::size_t>(dimEmb) : 0);
  for(auto& value : values)
    value = distribution(engine);
  return values;
}

}  // namespace tavrin
