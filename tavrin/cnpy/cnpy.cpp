/*
 * Writes named arrays as an uncompressed zip archive of npy members and reads such archives back.
 * Saving checks every size against the format's field widths first, then streams the members to a
 * temporary file while collecting the central directory, and renames the result over the target.
 * Loading walks the member headers from the front of the file and stops at the directory, which it
 * does not read. Each member's bytes pass through one NpyMember, whose remaining byte count and
 * running CRC let the header parser and the data reader share one file position and one checksum.
 */
#include "tavrin/cnpy/cnpy.h"

#include <zlib.h>

#include <cstring>
#include <limits>
#include <stdexcept>

#include "tavrin/common/logging.h"

namespace cnpy {

namespace {

// Both the largest value a 32-bit size or offset field can hold and, when loading, the marker that
// the real size stands in the extra field.
constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kMax16 = std::numeric_limits<std::uint16_t>::max();

// The put and get helpers work byte by byte, lowest byte first, so the files come out the same
// whatever the byte order of the host.
void put16(std::vector<char>& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}

void put32(std::vector<char>& out, std::uint32_t v) {
  for(int i = 0; i < 4; ++i)
    out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

std::uint16_t get16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

// Each byte is widened before it is shifted: as a plain int, a top byte of 0x80 or more shifted by
// 24 would not fit.
std::uint32_t get32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8)
         | (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::uint64_t get64(const unsigned char* p) {
  return static_cast<std::uint64_t>(get32(p)) | (static_cast<std::uint64_t>(get32(p + 4)) << 32);
}

// zlib's CRC-32 continued over n bytes. zlib answers a null buffer with the initial value 0,
// whatever the CRC so far, and an empty vector's data may be null: nothing to add is no change.
std::uint32_t crcOf(std::uint32_t crc, const void* data, std::uint64_t n) {
  if(n == 0)
    return crc;
  return static_cast<std::uint32_t>(crc32_z(crc, static_cast<const Bytef*>(data), static_cast<z_size_t>(n)));
}

// Reads exactly n bytes of the member, or reports how many it got.
bool readMember(NpyMember& member, void* to, std::uint64_t n) {
  // Refusing a read larger than the rest of the member, before touching the file, keeps a wrong
  // length from running into the next member.
  if(n > member.available)
    return false;
  if(n > 0 && std::fread(to, 1, static_cast<std::size_t>(n), member.file) != n)
    return false;
  // Count and checksum move only after a complete read, and they move together. When the count
  // reaches 0, the CRC therefore covers the whole member, npy header included.
  member.available -= n;
  member.crc = crcOf(member.crc, to, n);
  return true;
}

// The value after "'key':" in an npy header dictionary, spaces skipped; npos when absent.
std::size_t valueAt(const std::string& dict, const char* key) {
  // In "{'descr': '<f4'" the key's opening quote is at 1, the colon at 8, and the returned index
  // is 10, the value's opening quote. The quotes belong to the search, so a longer key that merely
  // contains the name does not match.
  std::size_t at = dict.find(std::string("'") + key + "'");
  if(at == std::string::npos)
    return at;
  at += std::strlen(key) + 2;
  while(at < dict.size() && dict[at] == ' ')
    ++at;
  if(at >= dict.size() || dict[at] != ':')
    return std::string::npos;
  ++at;
  while(at < dict.size() && dict[at] == ' ')
    ++at;
  return at < dict.size() ? at : std::string::npos;
}

}  // namespace

// Builds the magic, version 1.0, the dictionary's length in two bytes and the dictionary line. An
// empty shape gives "()", which stands for a single element.
std::vector<char> build_npy_header(char typeChar, unsigned wordSize, const std::vector<unsigned>& shape) {
  std::string dict = "{'descr': '<";
  dict += typeChar;
  dict += std::to_string(wordSize) + "', 'fortran_order': False, 'shape': (";
  for(std::size_t i = 0; i < shape.size(); ++i)
    dict += (i > 0 ? ", " : "") + std::to_string(shape[i]);
  // A Python tuple of one element needs the comma: "(5,)", not "(5)".
  if(shape.size() == 1)
    dict += ",";
  dict += "), }";
  // Brings the whole header to a multiple of 16 bytes. Type f, word size 4 and shape (2, 3) give
  // 59 characters; with the 10 bytes in front that is 69, so 11 are added to reach 80. The padding
  // is 1 to 16 and never 0, so the newline below replaces a blank and not the closing brace.
  const std::size_t padding = 16 - ((10 + dict.size()) % 16);
  dict.append(padding, ' ');
  dict.back() = '\n';
  std::vector<char> header = {'\x93', 'N', 'U', 'M', 'P', 'Y', 1, 0};
  put16(header, static_cast<std::uint16_t>(dict.size()));
  header.insert(header.end(), dict.begin(), dict.end());
  return header;
}

void npz_save(const std::string& fileName, const std::vector<NpzEntry>& entries) {
  // Everything the format's fields must hold is checked before the first byte is written.
  if(entries.size() > kMax16)
    throw std::runtime_error("npz_save: " + std::to_string(entries.size())
                             + " members are more than an archive holds: " + fileName);
  // Headers and data lengths worked out by the checks are kept for the writing loop, so what is
  // written is exactly what was measured.
  std::vector<std::vector<char>> headers;
  std::vector<std::uint64_t> dataLengths;
  std::uint64_t position = 0, directorySize = 0;
  for(const auto& entry : entries) {
    const std::string memberName = entry.name + ".npy";
    if(memberName.size() > kMax16)
      throw std::runtime_error("npz_save: member name too long: " + entry.name);
    std::uint64_t n = 1;
    // Once n has passed 32 bits it is pinned just above the limit, so the product cannot wrap back
    // to a small number. A zero dimension still makes it 0: 65536 x 65536 x 3 stays too large,
    // while 65536 x 65536 x 0 is a valid empty array.
    for(unsigned d : entry.shape)
      n = d == 0 || n <= kMax32 ? n * d : kMax32 + 1;
    const std::uint64_t dataLength = n * entry.wordSize;
    // The buffer may be longer than the shape needs; only the first dataLength bytes are written.
    if(n > kMax32 || dataLength > entry.bytes.size())
      throw std::runtime_error(fmt::format("npz_save: member '{}' holds {} bytes, its shape needs {}", entry.name,
                                           entry.bytes.size(), dataLength));
    headers.push_back(build_npy_header(entry.typeChar, entry.wordSize, entry.shape));
    dataLengths.push_back(dataLength);
    const std::uint64_t memberSize = headers.back().size() + dataLength;
    // At this point position is where the member will start, and that offset also has to fit a
    // 32-bit directory field.
    if(memberSize > kMax32 || position > kMax32)
      throw std::runtime_error("npz_save: archive beyond the format's 32-bit sizes: " + fileName);
    // 30 and 46 are the fixed parts of a local header and of a directory record. They must match
    // what the writing loop emits, or the checks no longer protect its narrowing casts.
    position += 30 + memberName.size() + memberSize;
    directorySize += 46 + memberName.size();
  }
  if(position > kMax32 || directorySize > kMax32)
    throw std::runtime_error("npz_save: archive beyond the format's 32-bit sizes: " + fileName);

  const std::string temporary = fileName + "$$";
  std::remove(temporary.c_str());
  std::FILE* file = std::fopen(temporary.c_str(), "wb");
  if(file == nullptr)
    throw std::runtime_error("npz_save: error opening file for writing: " + temporary);
  bool ok = true;
  // The first failure sticks and turns later writes into no-ops, so one check at the end is
  // enough. Empty pieces succeed without a call.
  auto write = [&](const void* data, std::size_t n) { ok = ok && (n == 0 || std::fwrite(data, 1, n, file) == n); };
  std::vector<char> directory;
  std::uint32_t offset = 0;
  for(std::size_t i = 0; i < entries.size(); ++i) {
    const auto& entry = entries[i];
    const std::string memberName = entry.name + ".npy";
    const std::vector<char>& npy = headers[i];
    const std::uint64_t dataLength = dataLengths[i];
    // The member's content is the npy header followed by the data, so one CRC runs over both.
    const std::uint32_t crc = crcOf(crcOf(0, npy.data(), npy.size()), entry.bytes.data(), dataLength);
    const auto memberSize = static_cast<std::uint32_t>(npy.size() + dataLength);
    std::vector<char> local = {'P', 'K', 3, 4};
    // After the version come flags, method, time and date, all 0. Zero flags and method mean a
    // plain stored member, the only kind npz_load accepts, and it is why the two sizes below are
    // equal.
    put16(local, 20);
    put16(local, 0);
    put16(local, 0);
    put16(local, 0);
    put16(local, 0);
    put32(local, crc);
    put32(local, memberSize);
    put32(local, memberSize);
    put16(local, static_cast<std::uint16_t>(memberName.size()));
    put16(local, 0);
    local.insert(local.end(), memberName.begin(), memberName.end());
    write(local.data(), local.size());
    write(npy.data(), npy.size());
    write(entry.bytes.data(), static_cast<std::size_t>(dataLength));

    const char head[] = {'P', 'K', 1, 2};
    directory.insert(directory.end(), head, head + 4);
    put16(directory, 20);
    // The 26 bytes from the version to the extra-field length have the same layout in both
    // records; copying them keeps the directory in agreement with the local header.
    directory.insert(directory.end(), local.begin() + 4, local.begin() + 30);
    put16(directory, 0);
    put16(directory, 0);
    put16(directory, 0);
    put32(directory, 0);
    // Still the start of this member; offset may be advanced only after its record is made.
    put32(directory, offset);
    directory.insert(directory.end(), memberName.begin(), memberName.end());
    offset += static_cast<std::uint32_t>(local.size() + npy.size() + dataLength);
  }
  std::vector<char> end = {'P', 'K', 5, 6};
  put16(end, 0);
  put16(end, 0);
  put16(end, static_cast<std::uint16_t>(entries.size()));
  put16(end, static_cast<std::uint16_t>(entries.size()));
  put32(end, static_cast<std::uint32_t>(directory.size()));
  // After the loop offset is the sum of all members, which is where the directory begins.
  put32(end, offset);
  put16(end, 0);
  write(directory.data(), directory.size());
  write(end.data(), end.size());
  // The call stands left of ok in these three lines so that it runs even after a failure;
  // otherwise the file could stay open.
  ok = std::fflush(file) == 0 && ok;
  ok = std::ferror(file) == 0 && ok;
  ok = std::fclose(file) == 0 && ok;
  // The new archive replaces the old one in one step; a failure leaves the old one as it was.
  if(!ok || std::rename(temporary.c_str(), fileName.c_str()) != 0) {
    std::remove(temporary.c_str());
    throw std::runtime_error("npz_save: error saving to file: " + fileName);
  }
}

// Consumes the npy header from the member, leaving member.available as the number of data bytes,
// and fills the output arguments from the dictionary.
void parse_npy_header(NpyMember& member, unsigned& wordSize, char& typeChar, bool& fortranOrder,
                      std::vector<unsigned>& shape) {
  const std::string& file = member.fileName;
  const std::string& name = member.memberName;
  unsigned char start[10];
  ABORT_IF(!readMember(member, start, sizeof start),
           "parse_npy_header: failed fread: member '{}' of '{}' ends inside "
           "its npy header",
           name, file);
  ABORT_IF(std::memcmp(start, "\x93NUMPY", 6) != 0, "parse_npy_header: member '{}' of '{}' is not an npy array", name,
           file);
  ABORT_IF(start[6] != 1 || start[7] != 0,
           "parse_npy_header: member '{}' of '{}' has npy format version {}.{}; only 1.0 can be read", name, file,
           start[6], start[7]);
  std::string dict(get16(start + 8), '\0');
  ABORT_IF(!readMember(member, dict.data(), dict.size()),
           "parse_npy_header: failed fread: member '{}' of '{}' ends "
           "inside its npy header",
           name, file);
  // The code after each check relies on this not returning: it goes on to index the dictionary
  // with positions that were just found bad.
  auto malformed = [&](const char* what) {
    ABORT("parse_npy_header: member '{}' of '{}' has a malformed npy header ({}): {}", name, file, what, dict);
  };
  if(dict.empty() || dict[0] != '{' || dict.back() != '\n')
    malformed("not one dictionary line");

  std::size_t at = valueAt(dict, "descr");
  if(at == std::string::npos || dict[at] != '\'')
    malformed("descr");
  std::size_t close = dict.find('\'', at + 1);
  if(close == std::string::npos)
    malformed("descr");
  const std::string descr = dict.substr(at + 1, close - at - 1);
  // Accepts a byte-order mark, a type letter and one or two digits, so "<f4" gives type f and word
  // size 4. The length limit also keeps the number conversion below from overflowing.
  if(descr.size() < 3 || descr.size() > 4 || std::string("<|=>").find(descr[0]) == std::string::npos
     || descr.find_first_not_of("0123456789", 2) != std::string::npos)
    malformed("descr");
  typeChar = descr[1];
  wordSize = static_cast<unsigned>(std::stoul(descr.substr(2)));
  // Single bytes have no byte order, so the big-endian mark is harmless for them.
  ABORT_IF(descr[0] == '>' && wordSize > 1,
           "parse_npy_header: member '{}' of '{}' is big-endian ({}), which cannot be read", name, file, descr);

  at = valueAt(dict, "fortran_order");
  if(at != std::string::npos && dict.compare(at, 4, "True") == 0)
    fortranOrder = true;
  else if(at != std::string::npos && dict.compare(at, 5, "False") == 0)
    fortranOrder = false;
  else
    malformed("fortran_order");

  at = valueAt(dict, "shape");
  if(at == std::string::npos || dict[at] != '(')
    malformed("shape");
  close = dict.find(')', at);
  if(close == std::string::npos)
    malformed("shape");
  shape.clear();
  std::string dims;
  for(char c : dict.substr(at + 1, close - at - 1))
    if(c != ' ')
      dims += c;
  // "()" leaves the shape empty, which load_the_npy_file counts as one element.
  if(dims.empty())
    return;
  std::vector<std::string> parts;
  for(std::size_t pos = 0;;) {
    std::size_t comma = dims.find(',', pos);
    parts.push_back(dims.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
    if(comma == std::string::npos)
      break;
    pos = comma + 1;
  }
  // One trailing comma marks a one-dimensional shape: "(5,)".
  if(parts.size() == 2 && parts[1].empty())
    parts.pop_back();
  for(const auto& part : parts) {
    // Ten digits are enough for the largest 32-bit value and cannot overflow the 64-bit
    // conversion, so the range test sees the true number. Empty parts, as in "(2,,3)", are refused
    // here.
    if(part.empty() || part.size() > 10 || part.find_first_not_of("0123456789") != std::string::npos
       || std::stoull(part) > kMax32)
      malformed("shape");
    shape.push_back(static_cast<unsigned>(std::stoull(part)));
  }
}

std::shared_ptr<NpyArray> load_the_npy_file(NpyMember& member) {
  auto array = std::make_shared<NpyArray>();
  parse_npy_header(member, array->wordSize, array->typeChar, array->fortranOrder, array->shape);
  ABORT_IF(array->wordSize == 0, "parse_npy_header: member '{}' of '{}' has word size 0", member.memberName,
           member.fileName);
  // Compare with what is left before multiplying, so that no product can overflow.
  const std::uint64_t limit = member.available / array->wordSize;
  std::uint64_t n = 1;
  bool tooMany = false;
  // With 24 bytes left and 4-byte words the limit is 6, and shape (2, 3) passes with n = 6. With
  // 20 bytes the limit is 5, and at the 3 the test 2 > 5 / 3 reports too many. The scan still goes
  // on, because a later 0 makes the array empty.
  for(unsigned d : array->shape) {
    if(d == 0) {
      n = 0;
      break;
    }
    if(n > limit / d)
      tooMany = true;
    else
      n *= d;
  }
  if(tooMany && n != 0)
    n = limit + 1;
  ABORT_IF(n > limit, "load_the_npy_file: failed fread: member '{}' of '{}' needs more data than the {} bytes left",
           member.memberName, member.fileName, member.available);
  // The size is bounded by the bytes left in the member, so a false shape cannot cause a huge
  // allocation. The data stays in file order; fortranOrder is only passed on.
  array->bytes.resize(static_cast<std::size_t>(n * array->wordSize));
  ABORT_IF(!readMember(member, array->bytes.data(), array->bytes.size()),
           "load_the_npy_file: failed fread: member '{}' of '{}' needs {} data bytes", member.memberName,
           member.fileName, array->bytes.size());
  return array;
}

std::map<std::string, std::shared_ptr<NpyArray>> npz_load(const std::string& fileName) {
  std::FILE* file = std::fopen(fileName.c_str(), "rb");
  ABORT_IF(file == nullptr, "npz_load: Error! Unable to open file {}!", fileName);
  // Closes the file on every return and when an exception leaves the function.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(file, &std::fclose);
  ABORT_IF(::fseeko(file, 0, SEEK_END) != 0, "npz_load: cannot read file {}", fileName);
  const auto fileSize = static_cast<std::uint64_t>(::ftello(file));
  ::fseeko(file, 0, SEEK_SET);

  std::map<std::string, std::shared_ptr<NpyArray>> arrays;
  while(true) {
    const auto offset = static_cast<std::uint64_t>(::ftello(file));
    // The four signature bytes are read alone because they decide whether 26 more bytes of a
    // member header follow.
    unsigned char h[30];
    ABORT_IF(std::fread(h, 1, 4, file) != 4,
             "npz_load: failed fread: '{}' ends at offset {} without a central directory", fileName, offset);
    ABORT_IF(h[0] != 'P' || h[1] != 'K', "npz_load: '{}' is not an npz archive: no member header at offset {}",
             fileName, offset);
    if((h[2] == 1 && h[3] == 2) || (h[2] == 5 && h[3] == 6))
      break;  // the central directory, or the end record of an empty archive
    ABORT_IF(h[2] != 3 || h[3] != 4, "npz_load: '{}' is not an npz archive: no member header at offset {}", fileName,
             offset);
    ABORT_IF(std::fread(h + 4, 1, 26, file) != 26,
             "npz_load: failed fread: '{}' ends inside the member header at "
             "offset {}",
             fileName, offset);
    const std::uint16_t flags = get16(h + 6), method = get16(h + 8);
    const std::uint32_t crc = get32(h + 14);
    std::uint64_t compressedSize = get32(h + 18), size = get32(h + 22);
    std::string memberName(get16(h + 26), '\0');
    std::vector<unsigned char> extra(get16(h + 28));
    ABORT_IF(!memberName.empty() && std::fread(memberName.data(), 1, memberName.size(), file) != memberName.size(),
             "npz_load: failed fread: '{}' ends inside the member name at offset {}", fileName, offset);
    ABORT_IF(!extra.empty() && std::fread(extra.data(), 1, extra.size(), file) != extra.size(),
             "npz_load: failed fread: '{}' ends inside the extra field of member '{}'", fileName, memberName);
    ABORT_IF(memberName.size() < 4 || memberName.compare(memberName.size() - 4, 4, ".npy") != 0,
             "npz_load: member '{}' of '{}' is not an npy array", memberName, fileName);
    // The map key is the name without ".npy", the same name npz_save was given.
    memberName.resize(memberName.size() - 4);
    // With a data descriptor the sizes and the CRC follow the data, so the header fields used
    // below could not be relied on.
    ABORT_IF((flags & 0x9) != 0, "npz_load: member '{}' of '{}' is encrypted or has a data descriptor (flags {})",
             memberName, fileName, flags);
    ABORT_IF(method != 0, "npz_load: member '{}' of '{}' is compressed (method {}); only stored members can be read",
             memberName, fileName, method);
    // Sizes too large for the header stand in the 64-bit extension of the extra field.
    for(std::size_t at = 0; at + 4 <= extra.size();) {
      const std::uint16_t id = get16(&extra[at]), length = get16(&extra[at + 2]);
      if(at + 4 + length > extra.size())
        break;
      if(id == 1) {
        // The uncompressed size comes first and the compressed one after it, each present only if
        // its 32-bit field holds the marker. The cursor therefore advances only when the first was
        // taken.
        std::size_t field = at + 4;
        if(size == kMax32 && field + 8 <= at + 4 + length) {
          size = get64(&extra[field]);
          field += 8;
        }
        if(compressedSize == kMax32 && field + 8 <= at + 4 + length)
          compressedSize = get64(&extra[field]);
      }
      at += 4 + length;
    }
    const auto dataStart = static_cast<std::uint64_t>(::ftello(file));
    const std::uint64_t left = fileSize - dataStart;
    // A stored member has equal sizes. Bounding them by the rest of the file also bounds what
    // load_the_npy_file may allocate.
    ABORT_IF(compressedSize != size || compressedSize > left,
             "npz_load: member '{}' of '{}' claims {} bytes, {} are left in the file", memberName, fileName,
             compressedSize, left);
    NpyMember member{file, compressedSize, fileName, memberName};
    auto array = load_the_npy_file(member);
    // Leftover bytes would put the next header read in the middle of this member, and the CRC
    // would cover only part of it, so this check comes before the CRC comparison.
    ABORT_IF(member.available != 0, "npz_load: member '{}' of '{}' holds {} bytes more than its npy header says",
             memberName, fileName, member.available);
    ABORT_IF(member.crc != crc, "npz_load: member '{}' of '{}' is damaged: CRC-32 {:08x} instead of {:08x}", memberName,
             fileName, member.crc, crc);
    // If a name occurs twice, the later member replaces the earlier one.
    arrays[memberName] = std::move(array);
  }
  return arrays;
}

}  // namespace cnpy
