/*
 * Saves and loads small .npz archives in a temporary directory and compares bytes, shapes, element
 * types and error texts with fixed expectations. Items go through saveItems to a file and back
 * through loadItems, or the raw file is read and its zip fields are picked out at known offsets.
 * Some tests run a Python helper that writes archives for loadItems or checks one that saveItems
 * wrote. The damage cases start from one valid image, change a few bytes and expect the message of
 * the check that stops the load.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <sys/stat.h>

#include <cstring>
#include <stdexcept>

#include "tavrin/cnpy/cnpy.h"
#include "tavrin/common/io.h"
#include "tavrin/pathie/path.h"
#include "tests/support/run_process.h"
#include "tests/tavrin/io/io_test_util.h"

namespace {

using qn::test::fatalMessage;
using qn::test::makeItem;
using qn::test::readFile;
using qn::test::TempDir;
using qn::test::valuesOf;
using qn::test::writeFile;
using tavrin::ElementType;
using tavrin::Shape;
using tavrin::io::Item;

// Copies the bytes instead of casting the pointer, because zip fields need not be aligned:
// ArchiveLayout reads one at 139 + 42 = 181. The bytes are taken in host order while zip and npy
// fields are little-endian, so the expected numbers assume a little-endian host. The caller keeps
// at + 4 within the string.
std::uint32_t get32(const std::string& s, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, s.data() + at, 4);
  return v;
}

// Two-byte form of get32, with the same byte order and bounds rules. It also reads the length
// field of an npy header, which is little-endian too.
std::uint16_t get16(const std::string& s, std::size_t at) {
  std::uint16_t v;
  std::memcpy(&v, s.data() + at, 2);
  return v;
}

// GoogleTest builds a new fixture object for each test, so names such as m.npz and empty.npz can
// recur in several tests, each under its own dir_.
class Npz : public ::testing::Test {
protected:
  // Must run before a test provokes a fatal error, since the tests compare the text of such errors
  // and then carry on. A derived fixture that overrides SetUp has to call this one.
  void SetUp() override { tavrin::enableThrowOnAbort(); }
  TempDir dir_;
};

// Pins the byte layout for one member. The local header takes 30 bytes, the name "a.npy" 5, the
// npy header 80 and six floats 24, so the member ends at 139. The directory entry takes 46 + 5 =
// 51 and ends at 190, and the end record of 22 bytes brings the file to 212.
TEST_F(Npz, ArchiveLayout) {
  const auto header = cnpy::build_npy_header('f', 4, {2, 3});
  ASSERT_EQ(header.size(), 80u);
  // The length field counts what follows the first 10 bytes: 80 - 10 = 70, made up of 59
  // characters of dictionary, 10 of padding and the closing newline.
  EXPECT_EQ(get16(std::string(header.begin(), header.end()), 8), 70u);
  EXPECT_EQ(std::string(header.begin() + 10, header.begin() + 69),
            "{'descr': '<f4', 'fortran_order': False, 'shape': (2, 3), }");
  EXPECT_EQ(header.back(), '\n');
  // A single dimension needs the trailing comma, because Python reads (5) as a number and only
  // (5,) as a tuple.
  const auto vector = cnpy::build_npy_header('f', 4, {5});
  EXPECT_NE(std::string(vector.begin(), vector.end()).find("'shape': (5,), }"), std::string::npos);
  EXPECT_EQ(cnpy::npy_type_char<float>(), 'f');
  EXPECT_EQ(cnpy::npy_type_char<long long>(), 'i');
  EXPECT_EQ(cnpy::npy_type_char<unsigned char>(), 'u');
  EXPECT_EQ(cnpy::npy_type_char<bool>(), 'b');
  EXPECT_EQ(cnpy::npy_type_char<std::complex<double>>(), 'c');
  // A type that has no numpy kind gives '?' and still compiles.
  EXPECT_EQ(cnpy::npy_type_char<Item>(), '?');

  tavrin::io::saveItems(dir_ / "one.npz",
                        {makeItem<float>("a", Shape{2, 3}, ElementType::float32, {1, 2, 3, 4, 5, 6})});
  const std::string file = readFile(dir_ / "one.npz");
  ASSERT_EQ(file.size(), 212u);
  EXPECT_EQ(file.substr(0, 4), std::string("PK\x03\x04", 4));
  // Offsets 18 and 22 hold the compressed and uncompressed sizes. They are equal because the
  // member is stored as it is: 80 bytes of npy header + 24 of data = 104.
  EXPECT_EQ(get32(file, 18), 104u);
  EXPECT_EQ(get32(file, 22), 104u);
  EXPECT_EQ(file.substr(30, 5), "a.npy");
  EXPECT_EQ(file.substr(139, 4), std::string("PK\x01\x02", 4));
  EXPECT_EQ(get32(file, 139 + 42), 0u);  // the member's position
  EXPECT_EQ(file.substr(190, 4), std::string("PK\x05\x06", 4));
  EXPECT_EQ(get16(file, 190 + 8), 1u);
  EXPECT_EQ(get32(file, 190 + 12), 51u);
  EXPECT_EQ(get32(file, 190 + 16), 139u);
  // The checksum covers the npy header and the data but not the zip header or the name, so the
  // range starts at 30 + 5 = 35.
  const std::string npyAndData = file.substr(35, 104);
  EXPECT_EQ(get32(file, 14), crc32(0, reinterpret_cast<const Bytef*>(npyAndData.data()), 104));
}

TEST_F(Npz, ItemsComeBackByNameWithTheirTypes) {
  // The items are saved in the order b, a, c, so the load below shows that results are ordered by
  // name and not by position in the archive.
  tavrin::io::saveItems(dir_ / "m.npz", {makeItem<float>("b", Shape{5}, ElementType::float32, {1, 2, 3, 4, 5}),
                                         makeItem<std::int8_t>("a", Shape{2, 2}, ElementType::int8, {-1, 2, -3, 4}),
                                         makeItem<std::uint32_t>("c", Shape{1}, ElementType::uint32, {7})});
  auto items = tavrin::io::loadItems(dir_ / "m.npz");
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].name, "a");
  EXPECT_EQ(items[0].type, ElementType::int8);  // not reinterpreted as float32
  EXPECT_EQ(items[0].shape, (Shape{2, 2}));
  EXPECT_EQ(valuesOf<std::int8_t>(items[0]), (std::vector<std::int8_t>{-1, 2, -3, 4}));
  EXPECT_EQ(items[1].name, "b");
  EXPECT_EQ(items[1].shape, (Shape{1, 5}));  // one dimension n reads as {1, n}
  EXPECT_EQ(items[2].type, ElementType::uint32);
  // Saving refuses int16 although loading accepts it, as the i2 member in
  // NumpyTypesAndEmptyMembers shows.
  EXPECT_EQ(fatalMessage([&] {
              tavrin::io::saveItems(dir_ / "x.npz", {makeItem<std::int16_t>("s", Shape{1}, ElementType::int16, {1})});
            }),
            "Other types not supported yet");
}

TEST_F(Npz, SavingReplacesTheDestinationAtomically) {
  const auto old = std::vector<Item>{makeItem<float>("old", Shape{1}, ElementType::float32, {1})};
  tavrin::io::saveItems(dir_ / "m.npz", old);
  // Keeps the full bytes of the valid archive, so that each failed save below can be shown to have
  // left the file untouched.
  const std::string before = readFile(dir_ / "m.npz");
  // An entry whose bytes are fewer than its shape needs is refused before anything is written.
  cnpy::NpzEntry bad;
  // Shape {4} with 4-byte words needs 16 bytes, and the entry holds 8.
  bad.name = "bad";
  bad.shape = {4};
  bad.wordSize = 4;
  bad.bytes.resize(8);
  EXPECT_THROW(cnpy::npz_save(dir_ / "m.npz", {bad}), std::runtime_error);
  EXPECT_EQ(readFile(dir_ / "m.npz"), before);
  // More members than the 16-bit count holds.
  std::vector<cnpy::NpzEntry> many(65536);
  try {
    cnpy::npz_save(dir_ / "m.npz", many);
    ADD_FAILURE() << "no error";
  } catch(const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "npz_save: 65536 members are more than an archive holds: " + (dir_ / "m.npz"));
  }
  EXPECT_EQ(readFile(dir_ / "m.npz"), before);
  // A destination that cannot be replaced stays, and the temporary file goes.
  ASSERT_EQ(::mkdir((dir_ / "dir.npz").c_str(), 0700), 0);
  // A directory with something in it can be neither overwritten by a file nor removed as an empty
  // one, so the last step of the save has to fail. Whether it is still there is checked further
  // down.
  ASSERT_EQ(::mkdir((dir_ / "dir.npz/inside").c_str(), 0700), 0);
  try {
    tavrin::io::saveItems(dir_ / "dir.npz", old);
    ADD_FAILURE() << "no error";
  } catch(const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "npz_save: error saving to file: " + (dir_ / "dir.npz"));
  }
  // The temporary file has the destination's name with $$ added, next to it in the same directory.
  // It must be gone after a failed save and, as the end of the test checks, after a successful
  // one.
  EXPECT_FALSE(Pathie::Path(dir_ / "dir.npz$$").exists());
  EXPECT_TRUE(Pathie::Path(dir_ / "dir.npz/inside").isDirectory());
  tavrin::io::saveItems(dir_ / "m.npz", {makeItem<float>("new", Shape{1}, ElementType::float32, {2})});
  EXPECT_EQ(tavrin::io::loadItems(dir_ / "m.npz")[0].name, "new");
  EXPECT_FALSE(Pathie::Path(dir_ / "m.npz$$").exists());
}

// QN_NUMPY_PYTHON comes from the build. Turning it into a string lets the tests ask for empty()
// and fail with a clear message before they try to start a process.
std::string python() {
  return QN_NUMPY_PYTHON;
}

TEST_F(Npz, NumpyWritesWhatWeRead) {
  ASSERT_FALSE(python().empty()) << "no python3 with numpy was found when the build was configured";
  // The helper has to finish before the loads below, as it creates every archive they open. ASSERT
  // ends the test here if it fails, which avoids a row of misleading errors about absent files.
  ASSERT_EQ(qn::test::runProcess({python(), QN_NUMPY_HELPER, "write", dir_.path()}), 0);
  auto items = tavrin::io::loadItems(dir_ / "numpy.npz");
  // The size must be asserted before items[0] to items[4] are indexed.
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[0].name, "bytes8");
  EXPECT_EQ(items[0].type, ElementType::int8);
  EXPECT_EQ(items[0].shape, (Shape{3, 2}));
  EXPECT_EQ(valuesOf<std::int8_t>(items[0]), (std::vector<std::int8_t>{-128, 127, 5, -6, 0, 1}));
  EXPECT_EQ(items[1].name, "half");
  EXPECT_EQ(items[1].type, ElementType::float16);
  EXPECT_EQ(items[1].shape, (Shape{1, 4}));
  // Half floats are compared by their bits: 0x3c00 is 1, 0xc000 is -2, 0x7bff is 65504, the
  // largest finite half, and 0x0001 is 2^-24, the smallest above zero.
  EXPECT_EQ(valuesOf<std::uint16_t>(items[1]), (std::vector<std::uint16_t>{0x3c00, 0xc000, 0x7bff, 0x0001}));
  EXPECT_EQ(items[2].name, "ints");
  EXPECT_EQ(items[2].type, ElementType::int32);
  EXPECT_EQ(items[2].shape, (Shape{2, 2, 2}));
  EXPECT_EQ(valuesOf<std::int32_t>(items[2]), (std::vector<std::int32_t>{0, -3, -6, -9, -12, -15, -18, -21}));
  EXPECT_EQ(items[3].name, "vector");
  EXPECT_EQ(items[3].shape, (Shape{1, 3}));
  EXPECT_EQ(items[4].name, "weights");
  EXPECT_EQ(items[4].type, ElementType::float32);
  EXPECT_EQ(items[4].shape, (Shape{3, 4}));
  std::vector<float> weights;
  // The values run from -0.75 to 11 / 8 - 0.75 = 0.625 in steps of 1/8. Float holds each of them
  // exactly, so comparing with == is sound.
  for(int i = 0; i < 12; ++i)
    weights.push_back(static_cast<float>(i) / 8.f - 0.75f);
  EXPECT_EQ(valuesOf<float>(items[4]), weights);

  // Archives that numpy can write but the engine refuses. Whole messages are compared, and their
  // prefix shows which stage refused: npz_load for the zip layer, parse_npy_header for the npy
  // header, and no function name where an array was parsed but cannot become an item.
  struct Refused {
    const char* file;
    std::string message;
  } refused[] = {
      {"bool.npz", "npz member 'flags' of '" + (dir_ / "bool.npz")
                       + "' has the element type 'b1', for which the engine has no element type"},
      {"fortran.npz", "npz member 't' of '" + (dir_ / "fortran.npz") + "' is stored in Fortran order"},
      {"big_endian.npz",
       "parse_npy_header: member 'b' of '" + (dir_ / "big_endian.npz") + "' is big-endian (>f4), which cannot be read"},
      {"compressed.npz", "npz_load: member 'w' of '" + (dir_ / "compressed.npz")
                             + "' is compressed (method 8); only stored members can be read"},
  };
  for(const auto& r : refused)
    EXPECT_EQ(fatalMessage([&] { tavrin::io::loadItems(dir_ / r.file); }), r.message);
}

// Each numpy kind and width maps to the engine type of the same signedness and width.
TEST_F(Npz, NumpyTypesAndEmptyMembers) {
  ASSERT_FALSE(python().empty()) << "no python3 with numpy was found when the build was configured";
  ASSERT_EQ(qn::test::runProcess({python(), QN_NUMPY_HELPER, "write", dir_.path()}), 0);
  // Gives the raw bytes of two values, one after the other. Both arguments must have the same
  // type, because the buffer is sized from the first alone. Comparing bytes lets one table serve
  // types of different widths, including halves given as uint16_t.
  auto bytesOf = [](auto a, auto b) {
    std::vector<char> out(2 * sizeof a);
    std::memcpy(out.data(), &a, sizeof a);
    std::memcpy(out.data() + sizeof a, &b, sizeof b);
    return out;
  };
  // The rows are in name order, as loadItems returns them. Many values fit only the right type:
  // 200 is too large for int8, 60000 for int16 and 4000000000 for int32, while 2^63 + 5 exceeds
  // int64 and would lose its low bits in a double.
  struct Expected {
    const char* name;
    ElementType type;
    std::vector<char> bytes;
  } expected[] = {
      {"f2", ElementType::float16, bytesOf(std::uint16_t{0x3e00}, std::uint16_t{0xc000})},
      {"f4", ElementType::float32, bytesOf(1.5f, -2.f)},
      {"f8", ElementType::float64, bytesOf(1.5, -2.0)},
      {"i1", ElementType::int8, bytesOf(std::int8_t{100}, std::int8_t{-100})},
      {"i2", ElementType::int16, bytesOf(std::int16_t{30000}, std::int16_t{-30000})},
      {"i4", ElementType::int32, bytesOf(std::int32_t{2000000000}, std::int32_t{-2000000000})},
      {"i8", ElementType::int64, bytesOf(std::int64_t{1} << 62, -(std::int64_t{1} << 62))},
      {"u1", ElementType::uint8, bytesOf(std::uint8_t{200}, std::uint8_t{1})},
      {"u2", ElementType::uint16, bytesOf(std::uint16_t{60000}, std::uint16_t{1})},
      {"u4", ElementType::uint32, bytesOf(std::uint32_t{4000000000u}, std::uint32_t{1})},
      {"u8", ElementType::uint64, bytesOf((std::uint64_t{1} << 63) + 5, std::uint64_t{1})},
  };
  const auto items = tavrin::io::loadItems(dir_ / "types.npz");
  // Guards the loop below, which uses one index for both lists.
  ASSERT_EQ(items.size(), std::size(expected));
  for(std::size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(items[i].name, expected[i].name);
    EXPECT_EQ(items[i].type, expected[i].type) << expected[i].name;
    EXPECT_EQ(items[i].shape, (Shape{1, 2})) << expected[i].name;
    EXPECT_EQ(items[i].bytes, expected[i].bytes) << expected[i].name;
  }

  // Members without elements: their checksum covers the npy header alone.
  const auto empty = tavrin::io::loadItems(dir_ / "empty.npz");
  ASSERT_EQ(empty.size(), 3u);
  EXPECT_EQ(empty[0].name, "after");
  EXPECT_EQ(valuesOf<std::int8_t>(empty[0]), std::vector<std::int8_t>{7});
  EXPECT_EQ(empty[1].name, "flat");
  EXPECT_EQ(empty[1].type, ElementType::int32);
  // A flat array of length 0 follows the rule for one dimension and becomes {1, 0}, while rows
  // keeps its two dimensions as {0, 4}.
  EXPECT_EQ(empty[1].shape, (Shape{1, 0}));
  EXPECT_TRUE(empty[1].bytes.empty());
  EXPECT_EQ(empty[2].name, "rows");
  EXPECT_EQ(empty[2].shape, (Shape{0, 4}));
  EXPECT_TRUE(empty[2].bytes.empty());

  // 4294967295 is 2^32 - 1 and would turn into -1 in a 32-bit int, which is what Shape uses for
  // its dimensions. The load has to fail instead of wrapping.
  EXPECT_EQ(fatalMessage([&] { tavrin::io::loadItems(dir_ / "wide.npz"); }),
            "npz member 'w' of '" + (dir_ / "wide.npz") + "' has the extent 4294967295, more than 2147483647");
}

// Empty items must keep shape and type with no data to infer them from. Item "c" follows them to
// show that members without data do not upset the reading of the next one.
TEST_F(Npz, EmptyItemsRoundTrip) {
  const std::vector<Item> items = {makeItem<char>("a", Shape{0, 3}, ElementType::float32, {}),
                                   makeItem<char>("b", Shape{0}, ElementType::int8, {}),
                                   makeItem<float>("c", Shape{1, 1}, ElementType::float32, {2.5f})};
  tavrin::io::saveItems(dir_ / "empty.npz", items);
  // The stored checksum is that of the npy header, which is all the member holds.
  const std::string file = readFile(dir_ / "empty.npz");
  const auto header = cnpy::build_npy_header('f', 4, {0, 3});
  // Offset 14 is the checksum field of the first local header, which belongs to "a" because that
  // member starts the file.
  EXPECT_EQ(get32(file, 14), crc32(0, reinterpret_cast<const Bytef*>(header.data()), header.size()));
  const auto back = tavrin::io::loadItems(dir_ / "empty.npz");
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back[0].shape, (Shape{0, 3}));
  EXPECT_TRUE(back[0].bytes.empty());
  // "b" was saved as {0} and comes back as {1, 0}, so a shape of one dimension does not survive
  // the round trip unchanged.
  EXPECT_EQ(back[1].shape, (Shape{1, 0}));
  EXPECT_EQ(back[1].type, ElementType::int8);
  EXPECT_EQ(valuesOf<float>(back[2]), std::vector<float>{2.5f});
}

// Covers the direction that our own loader cannot prove, since a mistake shared by saveItems and
// loadItems would cancel out. The comparison is made in the helper, and a nonzero result from the
// process fails the test.
TEST_F(Npz, NumpyReadsWhatWeWrite) {
  ASSERT_FALSE(python().empty()) << "no python3 with numpy was found when the build was configured";
  std::vector<float> f32;
  // Steps of 0.5 from -1 to 1.5 are exact in float, so the other side can compare without a
  // tolerance.
  for(int i = 0; i < 6; ++i)
    f32.push_back(static_cast<float>(i) * 0.5f - 1.f);
  tavrin::io::saveItems(
      dir_ / "ours.npz",
      {makeItem<float>("f32", Shape{2, 3}, ElementType::float32, f32),
       makeItem<double>("f64", Shape{3}, ElementType::float64, {1e300, -2.5, 3.0}),
       makeItem<std::int8_t>("i8", Shape{2, 2}, ElementType::int8, {-128, 127, 0, -1}),
       makeItem<std::int32_t>("i32", Shape{1, 3}, ElementType::int32, {2147483647, -2147483647 - 1, 7}),
       makeItem<std::uint32_t>("u32", Shape{1, 2}, ElementType::uint32, {4294967295u, 0}),
       makeItem<char>("empty", Shape{0, 3}, ElementType::float32, {}),
       makeItem<char>("none", Shape{0}, ElementType::int8, {})});
  EXPECT_EQ(qn::test::runProcess({python(), QN_NUMPY_HELPER, "check", dir_ / "ours.npz"}), 0);
}

// Offsets in the archive of one float32 member "ab" of shape {2, 2}: local header 0, name 30,
// npy header 36 (version 42, length 44, dictionary 46), data 116, directory 132, end record
// 184, length 206.
class DamagedNpz : public Npz {
protected:
  // Writes the valid archive through saveItems and returns its bytes. The offsets above hold for
  // exactly this name, type and shape: 30 + 6 = 36, + 80 = 116, + 16 = 132, + 46 + 6 = 184, + 22 =
  // 206.
  std::string good() {
    tavrin::io::saveItems(dir_ / "good.npz", {makeItem<float>("ab", Shape{2, 2}, ElementType::float32, {1, 2, 3, 4})});
    return readFile(dir_ / "good.npz");
  }
  // Makes the member's checksum fit a changed header, so that the header check itself is met.
  static void fixCrc(std::string& s) {
    std::uint32_t crc = crc32(0, reinterpret_cast<const Bytef*>(s.data() + 36), 96);
    std::memcpy(&s[14], &crc, 4);
  }
  // Changes the first match. Callers pass two texts of equal length, since a different length
  // would shift the data and the directory away from the offsets used here. ASSERT_NE leaves only
  // this function, so the caller's next step still runs.
  static void replace(std::string& s, const std::string& from, const std::string& to) {
    std::size_t at = s.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    s.replace(at, from.size(), to);
  }
};

TEST_F(DamagedNpz, EachGivesItsFatalCheck) {
  const std::string image = good();
  // If the writer's layout changes, this stops the test before the fixed offsets below hit the
  // wrong fields.
  ASSERT_EQ(image.size(), 206u);
  const std::string file = dir_ / "bad.npz";
  auto cut = [&](std::size_t n) { return image.substr(0, n); };
  // Applies a change to a copy, so every case starts from the intact image and carries just its
  // own damage.
  auto with = [&](auto change) {
    std::string s = image;
    change(s);
    return s;
  };
  auto set16 = [](std::string& s, std::size_t at, std::uint16_t v) { std::memcpy(&s[at], &v, 2); };
  auto set32 = [](std::string& s, std::size_t at, std::uint32_t v) { std::memcpy(&s[at], &v, 4); };
  const std::string member = "member 'ab' of '" + file + "'";
  // The cuts fall inside successive parts: 20 is within the 30-byte header, 32 within the name, 40
  // leaves 40 - 36 = 4 bytes of the member, and 132 ends just after it, where a directory is due.
  // The cases that alter bytes 37, 42 and 44 leave the checksum stale and still expect a header
  // message, so those checks must come before the checksum comparison.
  struct Case {
    std::string image;
    std::string message;
  } cases[] = {
      {cut(0), "npz_load: failed fread: '" + file + "' ends at offset 0 without a central directory"},
      {cut(20), "npz_load: failed fread: '" + file + "' ends inside the member header at offset 0"},
      {cut(32), "npz_load: failed fread: '" + file + "' ends inside the member name at offset 0"},
      {cut(40), "npz_load: member 'ab' of '" + file + "' claims 96 bytes, 4 are left in the file"},
      {cut(132), "npz_load: failed fread: '" + file + "' ends at offset 132 without a central directory"},
      {"not a zip file at all", "npz_load: '" + file + "' is not an npz archive: no member header at offset 0"},
      {with([&](std::string& s) { set32(s, 18, 4000000000u); }),
       "npz_load: member 'ab' of '" + file + "' claims 4000000000 bytes, 170 are left in the file"},
      {with([&](std::string& s) {
         // Both sizes are changed so that they agree. With 40 bytes, 30 remain after the first 10
         // of the npy header, fewer than its 70-byte dictionary.
         set32(s, 18, 40);
         set32(s, 22, 40);
       }),
       "parse_npy_header: failed fread: " + member + " ends inside its npy header"},
      {with([&](std::string& s) { set16(s, 26, 60000); }),
       "npz_load: failed fread: '" + file + "' ends inside the member name at offset 0"},
      {with([&](std::string& s) { set16(s, 28, 60000); }),
       "npz_load: failed fread: '" + file + "' ends inside the extra field of member 'ab.npy'"},
      {with([&](std::string& s) { set16(s, 8, 8); }),
       "npz_load: " + member + " is compressed (method 8); only stored members can be read"},
      {with([&](std::string& s) { set16(s, 6, 8); }),
       "npz_load: " + member + " is encrypted or has a data descriptor (flags 8)"},
      {with([&](std::string& s) { s[35] = 'x'; }), "npz_load: member 'ab.npx' of '" + file + "' is not an npy array"},
      {with([&](std::string& s) { s[37] = 'X'; }), "parse_npy_header: " + member + " is not an npy array"},
      {with([&](std::string& s) { s[42] = 2; }),
       "parse_npy_header: " + member + " has npy format version 2.0; only 1.0 can be read"},
      {with([&](std::string& s) { set16(s, 44, 200); }),
       "parse_npy_header: failed fread: " + member + " ends inside its npy header"},
      {with([&](std::string& s) {
         // 2 * 9 floats need 72 bytes, and the member holds 16.
         replace(s, "(2, 2)", "(2, 9)");
         fixCrc(s);
       }),
       "load_the_npy_file: failed fread: " + member + " needs more data than the 16 bytes left"},
      {with([&](std::string& s) {
         // 99999 * 99999 * 4 is 39999200004 bytes, more than 32 bits can hold, and must give the
         // same message as a small excess. Seven of the padding spaces are given up to keep the
         // length.
         replace(s, "(2, 2), }          ", "(99999,99999), }   ");
         fixCrc(s);
       }),
       "load_the_npy_file: failed fread: " + member + " needs more data than the 16 bytes left"},
      {with([&](std::string& s) {
         // Puts a space where the closing newline was, so the dictionary no longer ends its line.
         replace(s, "), }          \n", "), }           ");
         fixCrc(s);
       }),
       "parse_npy_header: " + member + " has a malformed npy header (not one dictionary line): "},
      {with([&](std::string& s) {
         // The space after the comma makes room for the minus sign.
         replace(s, "(2, 2)", "(2,-2)");
         fixCrc(s);
       }),
       "parse_npy_header: " + member + " has a malformed npy header (shape): "},
      {with([&](std::string& s) {
         // The header parses correctly here. It is the later step from numpy kind and width to
         // engine type that refuses, hence the message without a function name.
         replace(s, "<f4", "|V4");
         fixCrc(s);
       }),
       "npz member 'ab' of '" + file + "' has the element type 'V4', for which the engine has no element type"},
      {with([&](std::string& s) {
         replace(s, "False", "Fals ");
         fixCrc(s);
       }),
       "parse_npy_header: " + member + " has a malformed npy header (fortran_order): "},
      {with([&](std::string& s) { s[120] ^= 1; }), "npz_load: " + member + " is damaged: CRC-32 "},
      {with([&](std::string& s) {
         // The opposite of the (2, 9) case: 2 * 1 floats need 8 of the 16 bytes, and the 8 left
         // over are an error too.
         replace(s, "(2, 2)", "(2, 1)");
         fixCrc(s);
       }),
       "npz_load: " + member + " holds 8 bytes more than its npy header says"},
  };
  // The same file is rewritten for each case. Only the start of the message is compared, because
  // some expected texts stop before a variable part, such as the checksums after "CRC-32 ".
  for(const auto& c : cases) {
    writeFile(file, c.image);
    const std::string got = fatalMessage([&] { tavrin::io::loadItems(file); });
    EXPECT_EQ(got.substr(0, c.message.size()), c.message);
  }
  EXPECT_EQ(fatalMessage([&] { tavrin::io::loadItems(dir_ / "none.npz"); }),
            "npz_load: Error! Unable to open file " + (dir_ / "none.npz") + "!");
  // An empty archive holds only the end record.
  tavrin::io::saveItems(dir_ / "empty.npz", {});
  EXPECT_EQ(readFile(dir_ / "empty.npz").size(), 22u);
  EXPECT_TRUE(tavrin::io::loadItems(dir_ / "empty.npz").empty());
}

}  // namespace
