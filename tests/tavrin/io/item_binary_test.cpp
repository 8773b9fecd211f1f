/*
 * Checks how items are built and converted, and how the binary model format is written, read and
 * refused. The format tests save items through a fixture, read the file's bytes back and load them
 * again from memory or from the file. Expected values are worked out by hand, or by calling the
 * ridgemul packer directly on the same stored values. Failures are compared by their full message,
 * so rewording a fatal check means changing these tests. Several tests rely on fixed byte offsets,
 * which move with any change of the layout.
 */
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>

#include <unistd.h>

#include "ridgemul/ridgemul.h"
#include "tavrin/common/binary.h"
#include "tavrin/common/io.h"
#include "tavrin/pathie/path.h"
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

// Pass the loaded items second: only `b` is checked for being unmapped. The size assertion leaves
// this helper before a shorter list is indexed past its end, but the calling test goes on.
void expectSameItems(const std::vector<Item>& a, const std::vector<Item>& b) {
  ASSERT_EQ(a.size(), b.size());
  for(std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].name, b[i].name);
    EXPECT_EQ(a[i].shape, b[i].shape) << a[i].name;
    EXPECT_EQ(a[i].type, b[i].type) << a[i].name;
    EXPECT_EQ(a[i].bytes, b[i].bytes) << a[i].name;
    EXPECT_FALSE(b[i].mapped);
  }
}

TEST(Items, TextItemsAndConfiguration) {
  std::vector<Item> items;
  tavrin::io::appendTextItem("", "empty", items);
  tavrin::io::appendTextItem("a: 1", "special:model.yml", items);
  tavrin::io::appendTextItem("a: 2", "special:model.yml", items);
  ASSERT_EQ(items.size(), 3u);
  // The terminating zero byte counts as part of the item: empty text has shape 1, and the four
  // characters of "a: 1" give shape 5.
  EXPECT_EQ(items[0].shape, Shape{1});
  EXPECT_EQ(items[0].bytes, std::vector<char>{'\0'});
  EXPECT_EQ(items[0].type, ElementType::int8);
  EXPECT_EQ(items[1].shape, Shape{5});
  EXPECT_EQ(items[1].bytes.size(), 5u);
  EXPECT_EQ(items[1].bytes.back(), '\0');

  YAML::Node node;
  tavrin::io::getYamlFromModel(node, "special:model.yml", items);
  EXPECT_EQ(node["a"].as<int>(), 1);  // the first of two
  // The name asked for is the item's name without its last letter. It must not match as a prefix,
  // and a node without a match keeps its old content.
  YAML::Node untouched = YAML::Load("b: 3");
  tavrin::io::getYamlFromModel(untouched, "special:model.ym", items);
  EXPECT_EQ(untouched["b"].as<int>(), 3);

  // Text without its zero byte ends with the item, never beyond it.
  Item bare = makeItem<char>("special:model.yml", Shape{6}, ElementType::int8, {'c', ':', ' ', '4', '2', '\n'});
  tavrin::io::getYamlFromModel(node, "special:model.yml", {bare});
  EXPECT_EQ(node["c"].as<int>(), 42);
}

TEST(Items, SizesAndConversions) {
  // The size follows from shape and type, not from the bytes, which are empty here: 4 x 8 one-byte
  // values plus a 4-byte multiplier make 36.
  EXPECT_EQ(makeItem<char>("q", Shape{4, 8}, ElementType::ridgemul8, {}).size(), 36u);

  Item half = makeItem<std::uint16_t>("h", Shape{2}, ElementType::float16, {0x3c00, 0xc000});
  half.convertTo<float>();
  EXPECT_EQ(valuesOf<float>(half), (std::vector<float>{1.0f, -2.0f}));
  EXPECT_EQ(half.type, ElementType::float16);  // the caller sets the type

  // Narrowing rounds toward zero. 1.000732421875 is 1 + 0.75/1024, so rounding to nearest would
  // give 0x3c01 instead of 0x3c00, and 65520 would become infinity (0x7c00) instead of the largest
  // half, 65504 (0x7bff). Negative zero keeps its sign bit, 0x8000.
  Item single = makeItem<float>("f", Shape{3}, ElementType::float32, {1.000732421875f, 65520.f, -0.f});
  single.convertTo<tavrin::float16>();
  EXPECT_EQ(valuesOf<std::uint16_t>(single), (std::vector<std::uint16_t>{0x3c00, 0x7bff, 0x8000}));
  // With the type now matching the target, converting again must change nothing: three halves stay
  // 6 bytes. Were the type left at float32, the item would claim 12 bytes while holding 6.
  single.type = ElementType::float16;
  single.convertTo<tavrin::float16>();
  EXPECT_EQ(single.bytes.size(), 6u);

  Item bytes = makeItem<char>("i", Shape{2}, ElementType::int8, {1, 2});
  EXPECT_EQ(fatalMessage([&] { bytes.convertTo<float>(); }), "convert from type int8 not implemented");
  // One float under a shape of four: the conversion has to compare the byte count with the shape
  // before it reads, or it would run past the 4 bytes held.
  Item shortItem = makeItem<float>("s", Shape{4}, ElementType::float32, {1.f});
  EXPECT_EQ(fatalMessage([&] { shortItem.convertTo<tavrin::float16>(); }),
            "Item 's' holds 4 bytes, its shape shape=4 size=4 and type float32 need 16");
}

// googletest builds a new fixture for each test, so each one starts with an empty directory and
// files of the same name do not meet.
class BinaryFormat : public ::testing::Test {
protected:
  // `fatalMessage` can compare a message only if the fatal check throws instead of ending the
  // process.
  void SetUp() override { tavrin::enableThrowOnAbort(); }

  // Returns what is really in the file, so that tests can look at single offsets or damage the
  // image before loading it.
  std::string save(const std::vector<Item>& items, const std::string& name = "model.bin") {
    tavrin::io::saveItems(dir_ / name, items);
    return readFile(dir_ / name);
  }

  // Loads from a heap copy of exactly the image's size, so that any read beyond it is caught.
  static std::vector<Item> load(const std::string& image) {
    // The copy is gone once `load` returns, so the returned items must own their bytes; items
    // pointing into the image would dangle.
    std::vector<char> exact(image.begin(), image.end());
    return tavrin::io::loadItemsFromMemory(exact.data(), exact.size());
  }

  TempDir dir_;
};

TEST_F(BinaryFormat, SizesAndPadding) {
  // Version, item count and padding length take 8 bytes each, 24 in all, so 232 bytes of padding
  // bring even an empty model to 256.
  const std::string empty = save({});
  EXPECT_EQ(empty.size(), 256u);
  std::uint64_t padding;
  std::memcpy(&padding, empty.data() + 16, 8);
  EXPECT_EQ(padding, 232u);
  EXPECT_TRUE(load(empty).empty());

  const std::string one = save({makeItem<float>("a", Shape{2}, ElementType::float32, {1.f, 2.f})});
  EXPECT_EQ(one.size(), 264u);
  // The padding length follows 16 bytes of version and count, a 32-byte header, the name "a" with
  // its zero byte and one 4-byte dimension: 16 + 32 + 2 + 4 = 54. It ends at 62, which leaves 194
  // bytes up to the data at 256.
  std::memcpy(&padding, one.data() + 54, 8);
  EXPECT_EQ(padding, 194u);
  float first;
  std::memcpy(&first, one.data() + 256, 4);
  EXPECT_EQ(first, 1.f);

  // 16 + 32 + a 452-byte name + one dimension: H + 8 = 512, so a whole block of padding.
  const std::string aligned = save({makeItem<char>(std::string(451, 'n'), Shape{1}, ElementType::int8, {7})});
  // Padding is never zero: although the length field already ends on a 256-byte boundary, the data
  // moves on to 512 + 256 = 768, and its single byte makes the file 769 bytes long.
  std::memcpy(&padding, aligned.data() + 504, 8);
  EXPECT_EQ(padding, 256u);
  EXPECT_EQ(aligned.size(), 769u);
  EXPECT_EQ(aligned[768], 7);
  const auto back = load(aligned);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(valuesOf<std::int8_t>(back[0]), std::vector<std::int8_t>{7});
}

TEST_F(BinaryFormat, RoundTripKeepsEveryType) {
  // The half values include a NaN pattern (0x7c01) and the smallest subnormal (0x0001), which must
  // come back bit for bit. The last two items are the edge shapes: a zero dimension gives no data
  // bytes, while no dimensions at all give one value.
  std::vector<Item> items = {
      makeItem<float>("f32", Shape{2, 2}, ElementType::float32, {1.5f, -2.f, 3.f, 0.f}),
      makeItem<std::uint16_t>("f16", Shape{3}, ElementType::float16, {0x3c00, 0x7c01, 0x0001}),
      makeItem<double>("f64", Shape{1}, ElementType::float64, {1e300}),
      makeItem<std::int8_t>("i8", Shape{2, 1, 2}, ElementType::int8, {-128, 127, 0, 1}),
      makeItem<std::int16_t>("i16", Shape{2}, ElementType::int16, {-1, 32767}),
      makeItem<std::int32_t>("i32", Shape{1, 2}, ElementType::int32, {-7, 1 << 30}),
      makeItem<std::int64_t>("i64", Shape{1}, ElementType::int64, {-(1LL << 60)}),
      makeItem<std::uint8_t>("u8", Shape{2}, ElementType::uint8, {255, 0}),
      makeItem<std::uint16_t>("u16", Shape{1}, ElementType::uint16, {65535}),
      makeItem<std::uint32_t>("u32", Shape{1}, ElementType::uint32, {4294967295u}),
      makeItem<std::uint64_t>("u64", Shape{1}, ElementType::uint64, {~0ULL}),
      makeItem<char>("zero", Shape{0, 3}, ElementType::float32, {}),
      makeItem<char>("scalar", Shape(std::vector<int>{}), ElementType::int8, {9}),
  };
  tavrin::io::appendTextItem("type: transformer\n", "special:model.yml", items);
  save(items, "model.npz.bin");  // ".bin" wins over the ".npz" inside the name
  expectSameItems(items, tavrin::io::loadItems(dir_ / "model.npz.bin"));
  expectSameItems(items, load(readFile(dir_ / "model.npz.bin")));
  const std::string text = readFile(dir_ / "model.npz.bin");
  std::vector<char> image(text.begin(), text.end());
  // Passing true as the third argument must give the same result, including items that are not
  // reported as mapped.
  expectSameItems(items, tavrin::io::loadItemsFromMemory(image.data(), image.size(), true));
}

TEST_F(BinaryFormat, FileNamesAndRefusedSaves) {
  struct Case {
    const char* name;
  } names[] = {{"model.NPZ"}, {"npz"}, {"model.txt"}};
  // The extension is matched with its dot and in lower case. The load message is about the format,
  // not about a missing file, so the name is judged before anything is opened.
  for(const auto& c : names) {
    EXPECT_EQ(fatalMessage([&] { tavrin::io::loadItems(c.name); }),
              std::string("Unknown model file format for file ") + c.name);
    EXPECT_EQ(fatalMessage([&] { tavrin::io::saveItems(c.name, {}); }),
              std::string("Unknown file format for file ") + c.name);
  }
  EXPECT_TRUE(tavrin::io::hasBinExtension(".bin"));
  EXPECT_FALSE(tavrin::io::hasNpzExtension("npz"));

  // One value and a 4-byte multiplier are the 5 bytes this shape needs, so the `prepared` flag is
  // the only reason left to refuse the item.
  Item prepared = makeItem<char>("W", Shape{1}, ElementType::ridgemul8, {1, 0, 0, 0, 0});
  prepared.prepared = true;
  EXPECT_EQ(fatalMessage([&] { save({prepared}); }),
            "Item 'W' holds ridgemul weights prepared for this processor and cannot be saved");
  EXPECT_EQ(fatalMessage([&] { save({makeItem<float>("short", Shape{3}, ElementType::float32, {1.f})}); }),
            "Item 'short' holds 4 bytes, its shape shape=3 size=3 and type float32 need 12");

  // Files the size query refuses fail naming the file.
  EXPECT_EQ(fatalMessage([&] { tavrin::io::loadItems(dir_ / "missing.bin"); }),
            "Error 2 ('No such file or directory') opening file '" + (dir_ / "missing.bin") + "'");
  // The first size is exactly 2 GiB, the smallest one refused. The second is 2^32 + 256, which cut
  // to 32 bits would be 256 and pass for a tiny file.
  for(const off_t size : {off_t{1} << 31, (off_t{1} << 32) + 256}) {
    const std::string big = dir_ / "big.bin";
    writeFile(big, "");
    ASSERT_EQ(::truncate(big.c_str(), size), 0);  // sparse: no disk space is used
    EXPECT_EQ(fatalMessage([&] { tavrin::io::loadItems(big); }),
              "Binary model '" + big + "' is 2 GiB or larger, which cannot be read");
  }
}

TEST_F(BinaryFormat, RidgemulEmbeddingsAreWidened) {
  // 8-bit: stored values, then the multiplier 4.
  std::vector<char> stored8 = {8, -4, 1, 0, 127, -128, 2, -2};
  // Eight one-byte values and the 4-byte multiplier make 12 bytes; the multiplier lies directly
  // behind the values.
  stored8.resize(12);
  const float m8 = 4.f;
  std::memcpy(stored8.data() + 8, &m8, 4);
  // 16-bit: the multiplier 0.5.
  std::vector<std::int16_t> values16 = {1000, -3, 32767, -32768};
  std::vector<char> stored16(12);
  std::memcpy(stored16.data(), values16.data(), 8);
  const float m16 = 0.5f;
  std::memcpy(stored16.data() + 8, &m16, 4);

  // "Wemb" may stand anywhere in the name, at its end or its start as here. Such items are loaded
  // as float32, each stored value divided by the multiplier: 127 / 4 = 31.75 and 1000 / 0.5 =
  // 2000.
  Item e8 = makeItem<char>("decoder_Wemb", Shape{2, 4}, ElementType::ridgemul8, stored8);
  Item e16 = makeItem<char>("Wemb_16", Shape{2, 2}, ElementType::ridgemul16, stored16);
  auto loaded = load(save({e8, e16}));
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[0].type, ElementType::float32);
  EXPECT_EQ(loaded[0].shape, (Shape{2, 4}));
  EXPECT_EQ(valuesOf<float>(loaded[0]), (std::vector<float>{2.f, -1.f, 0.25f, 0.f, 31.75f, -32.f, 0.5f, -0.5f}));
  EXPECT_EQ(loaded[1].type, ElementType::float32);
  EXPECT_EQ(valuesOf<float>(loaded[1]), (std::vector<float>{2000.f, -6.f, 65534.f, -65536.f}));
  EXPECT_FALSE(loaded[0].prepared);

  // The 4 bytes are the multiplier alone, which is the right size for zero values. The item can
  // therefore be saved, and it is the empty shape that loading refuses.
  EXPECT_EQ(fatalMessage([&] {
              load(save({makeItem<char>("Wemb", Shape{0}, ElementType::ridgemul8, {0, 0, 0, 0})}));
            }),
            "Binary model 'memory image': ridgemul item 'Wemb' has shape shape=0 size=0");
}

// Stored ridgemul weights: K x N random values (N runs of K), then the multiplier.
template <typename T>
std::vector<char> storedWeights(std::size_t k, std::size_t n, float multiplier, unsigned seed) {
  std::mt19937 rng(seed);
  // Drawn as int because the standard does not allow one-byte types in this distribution. The
  // bounds are those of T, so the cast in the loop loses nothing and the lowest value, such as
  // -128, can occur too.
  std::uniform_int_distribution<int> value(std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
  std::vector<char> bytes(k * n * sizeof(T) + 4);
  for(std::size_t i = 0; i < k * n; ++i) {
    T v = static_cast<T>(value(rng));
    std::memcpy(bytes.data() + i * sizeof(T), &v, sizeof v);
  }
  std::memcpy(bytes.data() + k * n * sizeof(T), &multiplier, 4);
  return bytes;
}

// What the ridgemul packer makes of the same stored values, multiplier behind.
template <typename T, typename Pack>
std::vector<char> packedByRidgemul(const std::vector<char>& stored, std::uint32_t k, std::uint32_t n, Pack pack) {
  // Must be a multiple of 64, as `std::aligned_alloc` asks for a size divisible by the alignment.
  // The callers' sizes fit: 128 x 16 x 1 = 2048 and 64 x 8 x 2 = 1024.
  const std::size_t bytes = std::size_t{k} * n * sizeof(T);
  T* in = static_cast<T*>(std::aligned_alloc(64, bytes));
  T* out = static_cast<T*>(std::aligned_alloc(64, bytes));
  // The vector's storage need not start on a 64-byte boundary, so the packer gets an aligned copy.
  std::memcpy(in, stored.data(), bytes);
  pack(in, out, k, n);
  std::vector<char> result(reinterpret_cast<char*>(out), reinterpret_cast<char*>(out) + bytes);
  // Packing rearranges only the values; the 4 multiplier bytes are appended as they were stored.
  result.insert(result.end(), stored.end() - 4, stored.end());
  std::free(in);
  std::free(out);
  return result;
}

TEST_F(BinaryFormat, RidgemulWeightsLoadPrepared) {
  const std::uint32_t k8 = 128, n8 = 16, k16 = 64, n16 = 8;
  const auto stored8 = storedWeights<std::int8_t>(k8, n8, 3.5f, 1);
  const auto stored16 = storedWeights<std::int16_t>(k16, n16, 0.25f, 2);
  // The last dimension gives the columns and the ones before it multiply to the depth: the 2 x 32
  // x 8 item is packed as 64 x 8 but must keep its three-dimensional shape.
  const std::string image = save(
      {makeItem<char>("encoder_W", Shape{static_cast<int>(k8), static_cast<int>(n8)}, ElementType::ridgemul8, stored8),
       makeItem<char>("decoder_wemb", Shape{static_cast<int>(k8), static_cast<int>(n8)}, ElementType::ridgemul8,
                      stored8),
       makeItem<char>("W16", Shape{2, static_cast<int>(k16 / 2), static_cast<int>(n16)}, ElementType::ridgemul16,
                      stored16)});
  // Zero register elements mean that the processor has no kernels for that width. Loading must
  // then throw, and the rest of the test has nothing to compare.
  if(ridgemul::registerElements8() == 0 || ridgemul::registerElements16() == 0) {
    EXPECT_THROW(load(image), ridgemul::UnsupportedCPU);
    GTEST_SKIP() << "this processor has no integer products to prepare for";
  }
  const auto expected8 = packedByRidgemul<std::int8_t>(stored8, k8, n8, ridgemul::packQuantizedTransposed8);
  const auto expected16 = packedByRidgemul<std::int16_t>(stored16, k16, n16, ridgemul::packQuantizedTransposed16);
  ASSERT_NE(expected8, stored8);  // the layout really changes

  // In 256-byte-aligned memory the data starts aligned; one byte further on it does not.
  char* buffer = static_cast<char*>(std::aligned_alloc(256, (image.size() / 256 + 2) * 256));
  for(std::size_t offset : {std::size_t{0}, std::size_t{1}}) {
    std::memcpy(buffer + offset, image.data(), image.size());
    auto items = tavrin::io::loadItemsFromMemory(buffer + offset, image.size());
    ASSERT_EQ(items.size(), 3u);
    for(const auto& item : items) {
      EXPECT_TRUE(item.prepared) << item.name;
      EXPECT_FALSE(item.mapped);
    }
    EXPECT_EQ(items[0].type, ElementType::ridgemul8);
    EXPECT_TRUE(items[0].bytes == expected8) << "offset " << offset;
    EXPECT_TRUE(items[1].bytes == expected8) << "\"wemb\" in another case is not an embedding";
    EXPECT_EQ(items[2].type, ElementType::ridgemul16);
    EXPECT_EQ(items[2].shape, (Shape{2, static_cast<int>(k16 / 2), static_cast<int>(n16)}));
    EXPECT_TRUE(items[2].bytes == expected16) << "offset " << offset;
    // Prepared bytes fit only this processor's layout, so writing them out again has to fail; the
    // first item already stops the save.
    EXPECT_EQ(fatalMessage([&] { tavrin::io::saveItems(dir_ / "again.bin", items); }),
              "Item 'encoder_W' holds ridgemul weights prepared for this processor and cannot be saved");
  }
  std::free(buffer);

  // 16 columns are a multiple of 8, so the depth of 8 alone is at fault. The multiple it has to
  // meet depends on the processor, which is why the expected message asks `registerElements8`.
  const auto odd = storedWeights<std::int8_t>(8, 16, 1.f, 3);
  EXPECT_EQ(fatalMessage([&] {
              load(save({makeItem<char>("W", Shape{8, 16}, ElementType::ridgemul8, odd)}));
            }),
            fmt::format("Binary model 'memory image': ridgemul item 'W' of shape shape=8x16 size=128 cannot be "
                        "prepared: depth 8 must be a multiple of {} and columns 16 of 8",
                        ridgemul::registerElements8()));
}

// Multipliers must be finite normal positive floats: anything else turns every weight into zero,
// infinity or NaN without a word. The largest and smallest normal floats are accepted.
TEST_F(BinaryFormat, RidgemulMultipliersAreFiniteNormalFloats) {
  using limits = std::numeric_limits<float>;
  // Covers both zeros, NaN, both infinities, negative numbers and two subnormals. The last entry
  // is a normal float and fails for its sign alone.
  const float bad[] = {0.f,
                       -0.f,
                       -1.f,
                       limits::quiet_NaN(),
                       limits::infinity(),
                       -limits::infinity(),
                       limits::denorm_min(),
                       limits::min() / 2,
                       -limits::min()};
  const float good[] = {limits::min(), limits::max(), 1.f};
  const bool packs = ridgemul::registerElements8() != 0 && ridgemul::registerElements16() != 0;
  // Embeddings are only widened to float, which works on any processor; weights must be packed, so
  // those kinds are left out where kernels are missing.
  struct Kind {
    const char* name;
    ElementType type;
    std::size_t valueBytes;
    bool needsKernels;
  } kinds[] = {
      {"x_Wemb", ElementType::ridgemul8, 1, false},
      {"x_Wemb16", ElementType::ridgemul16, 2, false},
      {"W", ElementType::ridgemul8, 1, true},
      {"W16", ElementType::ridgemul16, 2, true},
  };
  const int depth = 64, cols = 8;  // a whole register block of depth at every level
  for(const auto& kind : kinds) {
    if(kind.needsKernels && !packs)
      continue;
    auto withMultiplier = [&](float m) {
      // Each value byte is 1 and only the multiplier varies, so a refusal can come from nothing
      // else. For the 8-bit kinds this is 64 x 8 + 4 = 516 bytes.
      std::vector<char> bytes(depth * cols * kind.valueBytes + 4, 1);
      std::memcpy(bytes.data() + depth * cols * kind.valueBytes, &m, 4);
      return makeItem<char>(kind.name, Shape{depth, cols}, kind.type, bytes);
    };
    for(float m : bad)
      EXPECT_EQ(fatalMessage([&] { load(save({withMultiplier(m)})); }),
                fmt::format("Item '{}' has an invalid quantisation multiplier {}", kind.name, m));
    // "(no fatal check)" is what `fatalMessage` gives when the call ends without one, so this
    // asserts a load that succeeds.
    for(float m : good)
      EXPECT_EQ(fatalMessage([&] { load(save({withMultiplier(m)})); }), "(no fatal check)") << kind.name << " " << m;
  }
}

// Overwrites 8 bytes in the machine's own byte order and leaves the length alone; the offset must
// have 8 bytes of the image behind it.
void put64(std::string& image, std::size_t offset, std::uint64_t v) {
  std::memcpy(&image[offset], &v, 8);
}

// Dimensions are stored as signed 32-bit numbers, so a negative one can be written as well.
void put32(std::string& image, std::size_t offset, std::int32_t v) {
  std::memcpy(&image[offset], &v, 4);
}

// Each header is four 64-bit fields: name length, type code, number of dimensions and data length.
// For "alpha" they lie at 16, 24, 32 and 40, and the data length of "b" is at 72. Each case spoils
// one thing in a good image, so its message shows which check catches it.
TEST_F(BinaryFormat, DamagedImagesGiveTheirFatalCheck) {
  // Layout: version 0, count 8, headers 16 and 48, names 80 ("alpha") and 86 ("b"), dimensions
  // 88, 92 and 96, padding length 100, padding 108, data 256 ("alpha") and 280 ("b"), end 284.
  const std::string good = save({makeItem<float>("alpha", Shape{2, 3}, ElementType::float32, {1, 2, 3, 4, 5, 6}),
                                 makeItem<std::int8_t>("b", Shape{4}, ElementType::int8, {1, 2, 3, 4})});
  // Guards the offsets used below: if the layout changes, the test stops here instead of failing
  // in case after case.
  ASSERT_EQ(good.size(), 284u);
  ASSERT_EQ(load(good).size(), 2u);
  const std::string damaged = "Binary model 'memory image' is damaged: ";
  auto cut = [&](std::size_t n) { return good.substr(0, n); };
  // Changes a copy, so the damage of one case does not carry over into the next.
  auto with = [&](auto change) {
    std::string image = good;
    change(image);
    return image;
  };
  // Huge counts test the arithmetic as well as the limits: 2^60 headers of 32 bytes are 2^65
  // bytes, which wraps to 0 in 64 bits and would seem to fit. A padding length of 147 is within 1
  // to 256 but puts the data at 108 + 147 = 255, off the 256-byte boundary.
  struct Case {
    std::string image;
    std::string message;
  } cases[] = {
      {cut(0), damaged + "the format version needs 8 bytes at offset 0, only 0 are left"},
      {cut(12), damaged + "the item count needs 8 bytes at offset 8, only 4 are left"},
      {cut(60), damaged + "2 item headers do not fit in 44 bytes"},
      {cut(83), damaged + "the name of item 0 needs 6 bytes at offset 80, only 3 are left"},
      {cut(94), damaged + "the shape of item 'alpha' needs 2 dimensions, only 6 bytes are left"},
      {cut(98), damaged + "the shape of item 'b' needs 1 dimensions, only 2 bytes are left"},
      {cut(104), damaged + "the padding length needs 8 bytes at offset 100, only 4 are left"},
      {cut(200), damaged + "the padding needs 148 bytes at offset 108, only 92 are left"},
      {cut(270), damaged + "the data of item 'alpha' needs 24 bytes at offset 256, only 14 are left"},
      {cut(283), damaged + "the data of item 'b' needs 4 bytes at offset 280, only 3 are left"},
      {with([](std::string& i) { put64(i, 0, 2); }), "Binary file versions do not match: 2 (file) != 1 (expected)"},
      {with([](std::string& i) { put64(i, 8, 1ULL << 60); }),
       damaged + "1152921504606846976 item headers do not fit in 268 bytes"},
      {with([](std::string& i) { put64(i, 16, 1ULL << 62); }),
       damaged + "the name of item 0 needs 4611686018427387904 bytes at offset 80, only 204 are left"},
      {with([](std::string& i) { put64(i, 16, 0); }), damaged + "item 0 has a name length of 0"},
      {with([](std::string& i) { i[85] = 'x'; }), damaged + "the name of item 0 is not terminated"},
      {with([](std::string& i) { put64(i, 24, 1027); }), damaged + "item 0 has the unknown element type code 1027"},
      {with([](std::string& i) { put64(i, 32, 1ULL << 61); }),
       damaged + "the shape of item 'alpha' needs 2305843009213693952 dimensions, only 196 bytes are left"},
      {with([](std::string& i) { put32(i, 88, -2); }),
       damaged + "item 'alpha' has the invalid shape shape=-2x1 size=-2"},
      {with([](std::string& i) {
         // Each dimension is valid alone, but their product is 2^32, which would wrap to 0 in 32
         // bits.
         put32(i, 88, 65536);
         put32(i, 92, 65536);
       }),
       damaged + "item 'alpha' has the invalid shape shape=65536x65536 size=4294967296"},
      {with([](std::string& i) { put64(i, 100, 0); }), damaged + "padding length 0 is not 1 to 256"},
      {with([](std::string& i) { put64(i, 100, 300); }), damaged + "padding length 300 is not 1 to 256"},
      {with([](std::string& i) { put64(i, 100, 147); }), damaged + "the data block starts at offset 255"},
      {with([](std::string& i) { put64(i, 40, 1ULL << 63); }),
       damaged
           + "item 'alpha' has 9223372036854775808 data bytes, its shape shape=2x3 size=6 and type float32 need 24"},
      {with([](std::string& i) { put64(i, 72, 3); }),
       damaged + "item 'b' has 3 data bytes, its shape shape=4 size=4 and type int8 need 4"},
  };
  // EXPECT rather than ASSERT, so one wrong message does not hide the cases after it.
  for(const auto& c : cases)
    EXPECT_EQ(fatalMessage([&] { load(c.image); }), c.message);

  // The same damage read from a file must name that file where the other cases say 'memory image'.
  writeFile(dir_ / "cut.bin", cut(270));
  EXPECT_EQ(fatalMessage([&] { tavrin::io::loadItems(dir_ / "cut.bin"); }),
            "Binary model '" + (dir_ / "cut.bin")
                + "' is damaged: the data of item 'alpha' needs 24 bytes at offset 256, only 14 are left");
  // The size claims 16 bytes, so the null pointer itself has to be noticed before the version is
  // read.
  EXPECT_EQ(fatalMessage([&] { tavrin::io::loadItemsFromMemory(nullptr, 16); }),
            "Binary model 'memory image' has no data");
}

}  // namespace
