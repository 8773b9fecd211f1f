#include "tavrin/graph/word2vec_reader.h"

#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <unordered_map>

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
  ABORT_IF(values.size() != 2, "Unexpected format of the first line of the embedding file");
  ABORT_IF(toInt(values[1], fileName, 1) != dimEmb, "Unexpected length of embedding vectors");

  const std::size_t rows = dimVoc > 0 ? static_cast<std::size_t>(dimVoc) : 0;
  const std::size_t cols = dimEmb > 0 ? static_cast<std::size_t>(dimEmb) : 0;

  std::unordered_map<std::uint32_t, std::vector<float>> word2vec;
  for(std::size_t lineNo = 2; io::getline(embFile, line); ++lineNo) {
    values.clear();
    utils::split(line, values);
    if(values.empty())  // a blank line has no index
      continue;
    const auto index = static_cast<std::uint32_t>(toInt(values[0], fileName, lineNo));
    if(index >= rows)
      continue;
    auto& vector = word2vec[index];
    vector.reserve(vector.size() + cols);
    for(std::size_t i = 1; i < values.size(); ++i)
      vector.push_back(toFloat(values[i], fileName, lineNo));
  }

  std::vector<float> embs;
  embs.reserve(rows * cols);
  for(std::size_t i = 0; i < rows; ++i) {
    auto found = word2vec.find(static_cast<std::uint32_t>(i));
    if(found != word2vec.end()) {
      embs.insert(embs.end(), found->second.begin(), found->second.end());
    } else {
      const auto random = randomEmbeddings(dimVoc, dimEmb);
      embs.insert(embs.end(), random.begin(), random.end());
    }
  }
  embs.resize(rows * cols, 0.f);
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
