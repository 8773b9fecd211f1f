#pragma once

#include <complex>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace cnpy {

/// One array read from an npy member.
struct NpyArray {
  std::vector<char> bytes;      // element data, in stored order
  std::vector<unsigned> shape;  // dimensions from the header
  unsigned wordSize = 1;        // bytes per element
  bool fortranOrder = false;    // column-major flag of the header
  char typeChar = 'f';          // the header's kind character ('f', 'i', 'u', 'b', 'c')
};

/// One array for the writer.
struct NpzEntry {
  std::vector<char> bytes;
  std::vector<unsigned> shape;
  unsigned wordSize = 1;
  bool fortranOrder = false;
  std::string name;  // member name without ".npy"
  char typeChar = 'f';
};

/// Writes the entries as an uncompressed npz archive: first to `fileName` + "$$", which then
/// replaces the destination in one rename. Throws std::runtime_error on failure, and refuses
/// entries that the format's 16-bit counts or 32-bit sizes cannot hold; the destination is then
/// left as it was.
void npz_save(const std::string& fileName, const std::vector<NpzEntry>& entries);

/// The npy 1.0 header for an array of that kind, word size and shape (padded to 16 bytes).
std::vector<char> build_npy_header(char typeChar, unsigned wordSize, const std::vector<unsigned>& shape);

/// The npy kind character of a host value type.
template <typename T>
char npy_type_char() {
  using U = std::remove_cv_t<T>;
  if constexpr(std::is_same_v<U, float> || std::is_same_v<U, double> || std::is_same_v<U, long double>)
    return 'f';
  else if constexpr(
      std::is_same_v<
          U,
          int> || std::is_same_v<U, char> || std::is_same_v<U, signed char> || std::is_same_v<U, short> || std::is_same_v<U, long> || std::is_same_v<U, long long>)
    return 'i';
  else if constexpr(
      std::is_same_v<
          U,
          unsigned char> || std::is_same_v<U, unsigned short> || std::is_same_v<U, unsigned long> || std::is_same_v<U, unsigned long long> || std::is_same_v<U, unsigned int>)
    return 'u';
  else if constexpr(std::is_same_v<U, bool>)
    return 'b';
  else if constexpr(
      std::is_same_v<
          U, std::complex<
                 float>> || std::is_same_v<U, std::complex<double>> || std::is_same_v<U, std::complex<long double>>)
    return 'c';
  else
    return '?';
}

/// Reads every stored npy member of an npz archive, by member name without ".npy". Anything
/// the archive does not deliver (short reads, compressed or encrypted members, sizes beyond
/// the file, malformed npy headers) is a fatal check naming the file and the member.
std::map<std::string, std::shared_ptr<NpyArray>> npz_load(const std::string& fileName);

/// Where a member is read from: the open archive positioned at the member, the bytes the member
/// may still use, the CRC-32 of what was read so far, and the names for messages.
struct NpyMember {
  std::FILE* file;
  std::uint64_t available;
  std::string fileName;
  std::string memberName;
  std::uint32_t crc = 0;
};

/// Reads one npy member (header and data) from the current position.
std::shared_ptr<NpyArray> load_the_npy_file(NpyMember& member);

/// Reads an npy 1.0 header: word size, kind, order flag and dimensions.
void parse_npy_header(NpyMember& member, unsigned& wordSize, char& typeChar, bool& fortranOrder,
                      std::vector<unsigned>& shape);

}  // namespace cnpy
