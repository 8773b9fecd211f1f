#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qn::test {

/// A 4-byte little-endian length prefix for any 32-bit value, also ones no host accepts.
inline std::string lengthPrefix(std::uint32_t length) {
  return std::string{char(length & 0xFF), char(length >> 8 & 0xFF), char(length >> 16 & 0xFF),
                     char(length >> 24 & 0xFF)};
}

/// One whole frame around a body.
inline std::string frame(const std::string& body) {
  return lengthPrefix(static_cast<std::uint32_t>(body.size())) + body;
}

/// Splits a stream of frames into bodies; false when the stream does not end on a frame
/// boundary (a cut or mixed frame).
inline bool splitFrames(const std::string& stream, std::vector<std::string>& bodies) {
  std::size_t at = 0;
  while(at + 4 <= stream.size()) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(stream.data() + at);
    const std::uint32_t length = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | std::uint32_t(bytes[3]) << 24;
    if(length > stream.size() - at - 4)
      return false;
    bodies.push_back(stream.substr(at + 4, length));
    at += 4 + length;
  }
  return at == stream.size();
}

}  // namespace qn::test
