/*
 * Exercises the gzip stream buffers, the file streams built on them, temporary files and
 * memory-mapped files. The Zstr tests work in memory through gzipParts and gunzip, with
 * countMembers as an independent check by zlib. The FileStreamTest cases write real files to a
 * temporary directory, and some compare with the gzip program or use /dev/full to provoke write
 * errors. Output is complete only once its stream is closed or destroyed, so the tests end the
 * writer's scope or call close or flush before they read a result back.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <random>
#include <sstream>
#include <stdexcept>

#include <spdlog/spdlog.h>

#include "tavrin/common/file_stream.h"
#include "tavrin/common/memory_mapped_file.h"
#include "tavrin/zstr/zstr.h"
#include "tests/support/run_process.h"
#include "tests/tavrin/io/io_test_util.h"

namespace {

using qn::test::fatalMessage;
using qn::test::readFile;
using qn::test::runProcess;
using qn::test::TempDir;
using qn::test::writeFile;

// Gzip through our buffer: the writes, a sync after each part but the last, then destruction.
std::string gzipParts(const std::vector<std::string>& parts) {
  // The sink is declared outside the inner scope because the buffer writes the rest of its data
  // when it is destroyed. Reading the sink earlier would miss the end of the last member.
  std::stringbuf sink;
  {
    zstr::ostreambuf gz(&sink);
    std::ostream out(&gz);
    for(std::size_t i = 0; i < parts.size(); ++i) {
      out << parts[i];
      // The last part gets no flush, since destruction finishes it. That way n parts give n
      // members, and no parts at all still give one empty member.
      if(i + 1 < parts.size())
        out.flush();
    }
  }
  return sink.str();
}

// Everything the reading buffer gives for a source text.
std::string gunzip(const std::string& data) {
  std::stringbuf source(data);
  zstr::istreambuf gz(&source);
  std::string out;
  // sbumpc returns a byte as a value from 0 to 255, so 0xFF arrives as 255 and cannot be mistaken
  // for EOF.
  for(int c = gz.sbumpc(); c != EOF; c = gz.sbumpc())
    out.push_back(static_cast<char>(c));
  return out;
}

// The number of gzip members in a text, by zlib itself.
int countMembers(const std::string& data) {
  int members = 0;
  std::size_t at = 0;
  std::vector<unsigned char> out(1 << 16);
  // Each round decodes one member with a new zlib state. Empty data never enters the loop and
  // counts as 0 members.
  while(at < data.size()) {
    z_stream zs{};
    // 15 is zlib's largest window, and the added 16 makes it accept gzip only, so a plain zlib
    // stream would be reported as an error.
    EXPECT_EQ(inflateInit2(&zs, 16 + 15), Z_OK);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + at));
    zs.avail_in = static_cast<uInt>(data.size() - at);
    int ret;
    do {
      // The same output space is overwritten in every round, because only the place where the
      // member ends is of interest.
      zs.next_out = out.data();
      zs.avail_out = static_cast<uInt>(out.size());
      ret = inflate(&zs, Z_NO_FLUSH);
    } while(ret == Z_OK);
    EXPECT_EQ(ret, Z_STREAM_END);
    // Whatever zlib left unread belongs to the next member. With 50 bytes in all and 20 unread,
    // the next one starts at 30.
    at = data.size() - zs.avail_in;
    // The state is released before the early return below, so the failing path does not leak it.
    inflateEnd(&zs);
    if(ret != Z_STREAM_END)
      return -1;
    ++members;
  }
  return members;
}

// The fixed seed gives the same text on every run. The alphabet has ten characters, so the index
// modulo 10 never reaches the terminating zero.
std::string randomText(std::size_t n) {
  std::mt19937 rng(7);
  std::string s(n, ' ');
  for(auto& c : s)
    c = "abcdefgh \n"[rng() % 10];
  return s;
}

TEST(Zstr, ReadingDetectsAndPassesThrough) {
  EXPECT_EQ(gunzip(""), "");
  EXPECT_EQ(gunzip("x"), "x");
  // The first byte is the same 0x78 with which the real zlib stream below starts, yet the text
  // must come out unchanged. Detection therefore may not rest on that byte alone.
  EXPECT_EQ(gunzip(std::string("\x78\x5e plain", 8)), std::string("\x78\x5e plain", 8));
  const std::string big = randomText(3 << 20);  // several blocks passed through
  EXPECT_EQ(gunzip(big), big);
  // A zlib stream is recognised as well as gzip.
  std::string packed(compressBound(5), '\0');
  uLongf size = packed.size();
  ASSERT_EQ(compress(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>("hello"), 5), Z_OK);
  // compress has replaced the capacity in size by the true length. Without the cut, zero bytes
  // would follow the end of the stream.
  packed.resize(size);
  EXPECT_EQ(static_cast<unsigned char>(packed[0]), 0x78);
  EXPECT_EQ(gunzip(packed), "hello");
}

TEST(Zstr, WritingMakesOneMemberPerFlush) {
  const std::string empty = gzipParts({});
  // 10 bytes of header, 2 of an empty deflate block and 8 of trailer make 20.
  EXPECT_EQ(empty.size(), 20u);
  EXPECT_EQ(countMembers(empty), 1);
  EXPECT_EQ(gunzip(empty), "");

  const std::string two = gzipParts({"abc", "def"});
  EXPECT_EQ(countMembers(two), 2);
  EXPECT_EQ(gunzip(two), "abcdef");

  // A full block whose next byte is 0xFF: the byte is data, never end-of-file.
  std::string block(1 << 20, 'a');
  block.push_back('\xff');
  // The text after the 0xFF shows that writing goes on past that byte.
  block += "tail";
  EXPECT_EQ(gunzip(gzipParts({block})), block);
}

TEST(Zstr, DamagedInputThrows) {
  const std::string text = randomText(200000);
  const std::string gz = gzipParts({text});
  // The gzip trailer is 8 bytes, a checksum and then the length. The checksum case therefore
  // replaces bytes 8 to 5 from the end and keeps the last 4. Messages are compared by their
  // beginning, so an entry may leave out the rest.
  struct Case {
    const char* what;
    std::string data;
    const char* prefix;
  } cases[] = {
      {"zero padding after a member", gz + std::string(16, '\0'), "zlib: Z_DATA_ERROR: "},
      {"cut in the middle", gz.substr(0, gz.size() / 2), "zlib: Z_BUF_ERROR: compressed input ends inside a member"},
      {"cut before the trailer", gz.substr(0, gz.size() - 4), "zlib: Z_BUF_ERROR: "},
      {"header only", gz.substr(0, 10), "zlib: Z_BUF_ERROR: "},
      {"bad checksum", gz.substr(0, gz.size() - 8) + "\x01\x02\x03\x04" + gz.substr(gz.size() - 4),
       "zlib: Z_DATA_ERROR: incorrect data check"},
  };
  for(const auto& c : cases) {
    try {
      gunzip(c.data);
      // Reached only if the damaged data was read without an exception. The loop still goes on to
      // the other cases.
      ADD_FAILURE() << c.what << ": no error";
    } catch(const std::runtime_error& e) {  // zlib's failures reach every runtime-error handler
      EXPECT_NE(dynamic_cast<const zstr::Exception*>(&e), nullptr) << c.what;
      EXPECT_EQ(std::string(e.what()).rfind(c.prefix, 0), 0u) << c.what << ": " << e.what();
    }
  }
}

// A sink that takes only a few bytes.
class ShortSink : public std::streambuf {
public:
  explicit ShortSink(std::streamsize room) : room_(room) {}

protected:
  // Reports fewer bytes than offered once the room is used up: with room for 5, an offer of 8
  // returns 5 and the next returns 0. A short count is how a stream buffer signals that the write
  // failed.
  std::streamsize xsputn(const char*, std::streamsize n) override {
    std::streamsize taken = std::min(n, room_);
    room_ -= taken;
    return taken;
  }

private:
  std::streamsize room_;
};

TEST(Zstr, SinkFailuresAreReported) {
  ShortSink sink(5);
  zstr::ostreambuf gz(&sink);
  std::ostream out(&gz);
  out << randomText(100);
  // The gzip header alone is longer than the 5 bytes the sink takes, so this flush has to fail.
  out.flush();
  EXPECT_TRUE(out.bad());
  EXPECT_EQ(gz.close(), -1);
  EXPECT_EQ(gz.close(), 0);  // already closed: nothing more is written
}

class FileStreamTest : public ::testing::Test {
protected:
  // Aborts must arrive as exceptions; otherwise the expected failures would end the test process.
  void SetUp() override { tavrin::enableThrowOnAbort(); }
  TempDir dir_;
};

// Reads through the library's own getline, so the handling of line ends and the detection of read
// errors are both part of what the callers check.
std::vector<std::string> readLines(const std::string& name) {
  tavrin::io::InputFileStream in(name);
  std::vector<std::string> lines;
  std::string line;
  while(tavrin::io::getline(in, line))
    lines.push_back(line);
  return lines;
}

TEST_F(FileStreamTest, LinesAndLineEnds) {
  struct Case {
    const char* content;
    std::vector<std::string> lines;
  } cases[] = {
      {"", {}},
      {"a\nb\n", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"\r\nx", {"", "x"}},
      {"two\r\r\n", {"two\r"}},
      {"last\r", {"last"}},
      {"\n\n", {"", ""}},
  };
  // A single carriage return before the line end is dropped, so "two\r\r\n" keeps one. It is also
  // dropped at the end of a file without a final newline.
  for(const auto& c : cases) {
    writeFile(dir_ / "lines.txt", c.content);
    EXPECT_EQ(readLines(dir_ / "lines.txt"), c.lines) << c.content;
  }
  // The same function has to work on an ordinary input stream and not just on the file stream
  // class.
  std::istringstream text("x\r\ny");
  std::string line;
  ASSERT_TRUE(tavrin::io::getline(text, line));
  EXPECT_EQ(line, "x");
}

TEST_F(FileStreamTest, OpeningFailures) {
  // The file really exists under this name, so the refusal is due to the trailing bar and not to a
  // missing file.
  writeFile(dir_ / "exists|", "x");
  EXPECT_EQ(fatalMessage([&] { tavrin::io::InputFileStream in(dir_ / "exists|"); }),
            "Pipe syntax not supported in this build of Tavrin: " + (dir_ / "exists|"));
  EXPECT_EQ(fatalMessage([&] { tavrin::io::InputFileStream in(dir_.path() + "//missing"); }),
            "File '" + dir_.path() + "//missing' does not exist");
  EXPECT_EQ(fatalMessage([&] { tavrin::io::OutputFileStream out(dir_.path()); }), "File cannot be opened");
  writeFile(dir_ / "file", "x");
  // The path runs through a regular file, which the system reports differently from a missing
  // entry. That error comes out as an exception of the path library and not as the "does not
  // exist" abort.
  EXPECT_THROW(tavrin::io::InputFileStream in(dir_ / "file/below"), Pathie::ErrnoError);
}

TEST_F(FileStreamTest, GzipByNameAndContent) {
  const std::string plain = "plain text\nline two\n";
  const std::string gz = gzipParts({plain});
  struct Case {
    const char* name;
    std::string content;
    std::string expected;
  } cases[] = {
      {"model.gz", plain, plain},                      // a ".gz" holding plain text reads unchanged
      {"model.txt", gz, gz},                           // gzip data without the suffix stays compressed
      {"model.GZ", gz, gz},                            // the suffix test is case-sensitive
      {"real.gz", gz, plain},     {".gz", gz, plain},  // a hidden ".gz" is still decoded on input
  };
  for(const auto& c : cases) {
    writeFile(dir_ / c.name, c.content);
    tavrin::io::InputFileStream in(dir_ / c.name);
    std::ostringstream got;
    got << in.rdbuf();
    EXPECT_EQ(got.str(), c.expected) << c.name;
  }
  // Output treats a bare ".gz" differently from input: as a name to write it gives plain text,
  // although reading such a file decodes it.
  struct Out {
    const char* name;
    bool compressed;
  } outs[] = {{"w.gz", true}, {"w.GZ", false}, {".gz", false}, {"w.txt", false}};
  for(const auto& o : outs) {
    {
      tavrin::io::OutputFileStream out(dir_ / o.name);
      out << "abc";
    }
    const std::string written = readFile(dir_ / o.name);
    EXPECT_EQ(written == "abc", !o.compressed) << o.name;
    if(o.compressed) {
      EXPECT_EQ(countMembers(written), 2) << o.name;  // abc, then the empty member of the close
      // The surplus over a single member holding "abc" is exactly the 20 bytes of an empty member.
      EXPECT_EQ(written.size() - gzipParts({"abc"}).size(), 20u);
    }
  }
}

TEST_F(FileStreamTest, GzipAgainstTheGzipTool) {
  // The text is longer than the 1 << 20 bytes of a full block, so writing and reading both have to
  // go through more than one.
  const std::string text = randomText(2500000);
  {
    tavrin::io::OutputFileStream out(dir_ / "ours.gz");
    out << text.substr(0, 1000000);
    out.flush();  // a member boundary in the middle
    out << text.substr(1000000);
    out.close();
  }
  std::string decoded;
  ASSERT_EQ(runProcess({"gzip", "-dc", dir_ / "ours.gz"}, &decoded), 0);
  EXPECT_TRUE(decoded == text);

  writeFile(dir_ / "one", "first part\n");
  writeFile(dir_ / "two", text);
  std::string first, second;
  ASSERT_EQ(runProcess({"gzip", "-c", dir_ / "one"}, &first), 0);
  ASSERT_EQ(runProcess({"gzip", "-9c", dir_ / "two"}, &second), 0);
  // Gzip files may be joined end to end. The reader must carry on after the first member, which
  // holds just one short line.
  writeFile(dir_ / "theirs.gz", first + second);
  {
    tavrin::io::InputFileStream in(dir_ / "theirs.gz");
    std::ostringstream got;
    got << in.rdbuf();
    EXPECT_TRUE(got.str() == "first part\n" + text);
  }
  // The first member stays whole and the second is cut at half its length, so the error appears
  // only after valid data has been delivered.
  writeFile(dir_ / "cut.gz", (first + second).substr(0, first.size() + second.size() / 2));
  EXPECT_EQ(fatalMessage([&] { readLines(dir_ / "cut.gz"); }), "Error reading from stream");
  tavrin::io::InputFileStream in(dir_ / "cut.gz");
  // The request is larger than everything both members hold (11 + 2500000 bytes), so the read
  // cannot be satisfied before it meets the cut. A plain read then sets the bad state instead of
  // aborting as readLines does.
  std::string all(text.size() + 100, '\0');
  in.read(all.data(), static_cast<std::streamsize>(all.size()));
  EXPECT_TRUE(in.bad());
}

TEST_F(FileStreamTest, WriteCountsAndFailures) {
  {
    tavrin::io::OutputFileStream out(dir_ / "values.bin");
    struct Record {
      std::uint64_t v[4];
    } records[2] = {};
    const char bytes[3] = {1, 2, 3};
    const std::int32_t dims[2] = {4, 5};
    const std::uint64_t one = 9;
    // The returned counts are bytes, not elements: two 4-byte integers give 8, and two records of
    // four 8-byte values give 64.
    EXPECT_EQ(out.write(bytes, 3), 3u);
    EXPECT_EQ(out.write(dims, 2), 8u);
    EXPECT_EQ(out.write(&one), 8u);
    EXPECT_EQ(out.write(records, 2), 64u);
    out.close();
    out.close();  // a second close does nothing
  }
  // 3 + 8 + 8 + 64 = 83, so the values lie next to each other without padding.
  EXPECT_EQ(readFile(dir_ / "values.bin").size(), 83u);

  tavrin::io::OutputFileStream failed(dir_ / "failed.bin");
  // Puts the stream into the failed state by hand, so the next write must notice it and name the
  // file.
  failed.setstate(std::ios::failbit);
  const char c = 'x';
  EXPECT_EQ(fatalMessage([&] { failed.write(&c); }), "Error writing to file '" + (dir_ / "failed.bin") + "'");
}

TEST_F(FileStreamTest, FailedFinalFlushIsReported) {
  // The device accepts opening and buffering but refuses every byte that reaches it.
  ASSERT_EQ(::symlink("/dev/full", (dir_ / "full.gz").c_str()), 0);
  // The link gives the same device a name ending in ".gz", so the second round sends the failure
  // through the compressor as well.
  for(const std::string& name : {std::string("/dev/full"), dir_ / "full.gz"}) {
    EXPECT_EQ(fatalMessage([&] {
                tavrin::io::OutputFileStream out(name);
                out.write("abc", 3);
                // An explicit close has to abort with the file's name, because the three buffered
                // bytes fail only when they are pushed out.
                out.close();
              }),
              "Error writing to file '" + name + "'")
        << name;
    // A logger name can be registered only once, so the old one goes first. The pattern "%v"
    // prints the bare message, which allows the exact comparison below.
    spdlog::drop("general");
    tavrin::makeStderrLogger("general", "%v");
    {
      qn::test::CaptureStderr err;
      {
        // Without a call to close, the destructor meets the error and logs it. The capture is in
        // the outer scope because the line appears when this inner scope ends.
        tavrin::io::OutputFileStream out(name);
        out.write("abc", 3);
      }
      EXPECT_EQ(err.text(), "Error writing to file '" + name + "'\n") << name;
    }
    // Frees the name again for the next round and for later tests.
    spdlog::drop("general");
  }
}

TEST_F(FileStreamTest, TemporaryFiles) {
  ::setenv("TMP", dir_.path().c_str(), 1);
  // The names are copied out because the objects, and the files with them, are gone after the
  // scope.
  std::string first, second;
  {
    // Both spellings of the base, with and without the final slash, must lead to the directory in
    // $TMP. Two files alive at once must get different names.
    tavrin::io::TemporaryFile a("/tmp"), b("/tmp/");
    first = a.fileName();
    second = b.fileName();
    EXPECT_NE(first, second);
    EXPECT_EQ(first.rfind(dir_ / "tavrin.", 0), 0u) << first;
    EXPECT_EQ(second.rfind(dir_ / "tavrin.", 0), 0u) << second;
    a << "kept until the end";
    a.flush();
    EXPECT_EQ(readFile(first), "kept until the end");
    struct stat st {};
    ASSERT_EQ(::stat(first.c_str(), &st), 0);
    // The mask keeps just the permission bits. The file must be readable and writable for its
    // owner and closed to everyone else.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_FALSE(Pathie::Path(first).exists());
  EXPECT_FALSE(Pathie::Path(second).exists());
  {
    tavrin::io::TemporaryFile other(dir_.path() + "/");
    // The base ended in a slash, and the expected prefix has only one before "tavrin.", so no
    // second slash may be added.
    EXPECT_EQ(other.fileName().rfind(dir_ / "tavrin.", 0), 0u);
  }
  // Only /tmp and paths under it follow $TMP.
  EXPECT_EQ(fatalMessage([] { tavrin::io::TemporaryFile t("/tmpfiles-none"); }),
            "Error while making a temporary based on '/tmpfiles-none'");
  ::unsetenv("TMP");
}

TEST(MemoryMappedFile, MapsWholeFilesAndReportsErrors) {
  TempDir dir;
  writeFile(dir / "a", "first file");
  writeFile(dir / "b", "second");
  writeFile(dir / "empty", "");
  tavrin::io::MemoryMappedFile file;
  std::error_code error;
  file.unmap();  // nothing mapped: nothing happens
  file.map(dir / "a", error);
  ASSERT_FALSE(error);
  EXPECT_EQ(std::string(file.data(), file.length()), "first file");
  EXPECT_EQ(file.mappedLength(), 10u);

  // Comparing two error codes covers the category as well as the number, so the empty path must
  // give a generic error and the other two a system error.
  struct Case {
    std::string path;
    std::error_code expected;
  } failures[] = {
      {"", std::error_code(22, std::generic_category())},
      {dir / "missing", std::error_code(ENOENT, std::system_category())},
      {dir / "empty", std::error_code(EINVAL, std::system_category())},
  };
  for(const auto& c : failures) {
    file.map(c.path, error);
    EXPECT_EQ(error, c.expected) << c.path;
    // A failed map must leave the earlier mapping usable. The content of "a" is therefore checked
    // again after every failure.
    EXPECT_EQ(std::string(file.data(), file.length()), "first file") << "kept after " << c.path;
  }
  // Mapping over an existing mapping replaces it, and success must also clear the error left by
  // the last failed call.
  file.map(dir / "b", error);
  ASSERT_FALSE(error);
  EXPECT_EQ(std::string(file.data(), file.length()), "second");
  file.unmap();
  // The second call finds nothing mapped and must leave the object in the same empty state.
  file.unmap();
  EXPECT_EQ(file.data(), nullptr);
  EXPECT_EQ(file.length(), 0u);
  EXPECT_FALSE(file.isMapped());
}

}  // namespace
