/*
 * Extracts archives through platform::extractTarGz and checks the verdict, the listed entries, the
 * reports and what is really on disk. The fixture creates one temporary tree for the whole suite,
 * lets a Python script fill it with archives, and keeps a canary folder there to reveal writes
 * outside the target. Later tests replace the write and close functions, mount a tiny file system
 * or pass limits, to see that extraction stops with a report. The last test checks the arithmetic
 * of those limits alone.
 */
#include "platform/archive_extraction.h"
#include "tests/support/full_disk.h"
#include "tests/support/run_process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <utility>

namespace fs = std::filesystem;

namespace {

// Reads the file in one go through its stream buffer. A file that cannot be opened gives an empty
// string, just like an empty file.
std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every file of a tree with its content, for a byte-for-byte comparison.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> files;
  // Folders get a marker instead of content, so that an added or removed empty folder changes the
  // snapshot too.
  for(const auto& entry : fs::recursive_directory_iterator(root))
    files[entry.path().string()] = entry.is_regular_file() ? readAll(entry.path()) : std::string("<dir>");
  return files;
}

// The archives come from Python's tarfile, gzip and zipfile, made once per process; the canary
// tree lies beside the extraction folders and must never change.
class ArchiveExtraction : public ::testing::Test {
protected:
  // Runs once before the first test of the suite; the tests share the tree and put their output
  // into separate folders below it.
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/qn-archives-XXXXXX";
    root = fs::path(::mkdtemp(pattern));
    fs::create_directories(root / "archives");
    fs::create_directories(root / "canary" / "inner");
    // These temporary streams close at the end of their statements, so the canary is complete
    // before the script runs and before the first snapshot.
    std::ofstream(root / "canary" / "file") << "canary";
    std::ofstream(root / "canary" / "inner" / "deep") << "deep canary";
    // The script is also given the canary's path, which lets an archive name a target there, as
    // the absolute path in the first row of kCases does.
    ASSERT_EQ(
        qn::test::runProcess({"python3", QN_MAKE_ARCHIVES, (root / "archives").string(), (root / "canary").string()}),
        0);
  }
  static void TearDownTestSuite() { fs::remove_all(root); }

  // Extracts one archive into a fresh folder; the reports as "call|text" lines.
  bool extract(const std::string& archive, std::vector<std::string>& entries, std::vector<std::string>& reports) {
    // The folder is named after the archive, so a test can find it again, and emptied first,
    // because the files in it are counted afterwards.
    const fs::path into = root / ("into-" + archive);
    fs::remove_all(into);
    fs::create_directories(into);
    // extractTarGz reads from an open descriptor, which stays the caller's to close.
    int fd = ::open((root / "archives" / archive).c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    bool ok = platform::extractTarGz(fd, into.string(), entries, [&](const std::string& call, const std::string& text) {
      reports.push_back(call + "|" + text);
    });
    ::close(fd);
    return ok;
  }

  // Static because SetUpTestSuite runs without a fixture object, and because the tests must see
  // the same folder.
  static fs::path root;
};
fs::path ArchiveExtraction::root;

// `ok` and `reports` are independent: an archive with a refused entry still succeeds, with that
// entry reported and left out of `entries`. Names of folders end with a slash.
struct Case {
  const char* archive;
  bool ok;
  std::vector<std::string> entries;
  std::vector<std::string> reports;  // "{canary}" stands for the canary folder
};

// The entries of a complete model in archive order, which the vector comparison also checks. It
// has to stand above kCases, which copies it during initialization, as that runs from top to
// bottom within a file.
const std::vector<std::string> kModel = {"model/", "model/model_info.json", "model/config.ridgemul8bitalpha.yml",
                                         "model/model.bin", "model/vocab.spm"};

// In the rows with a refused entry the rest of the model is still extracted. The symlink row goes
// further: the link model/out is refused, so model/out/planted ends up as a plain file in a real
// folder of that name inside the target. Input that is cut short or in another format fails as a
// whole and lists no entries.
const Case kCases[] = {
    {"absolute.tar.gz", true, kModel, {"archive_write_header()|{canary}/planted: Path is absolute"}},
    {"dotdot.tar.gz", true, kModel, {"archive_write_header()|model/../../canary/planted: Path contains '..'"}},
    {"symlink.tar.gz",
     true,
     {"model/", "model/model_info.json", "model/config.ridgemul8bitalpha.yml", "model/model.bin", "model/vocab.spm",
      "model/out/planted"},
     {"archive_write_header()|model/out: Symbolic links are not extracted"}},
    {"hardlink.tar.gz", true, kModel, {"archive_write_header()|model/linked: Hard links are not extracted"}},
    {"device.tar.gz", true, kModel, {"archive_write_header()|model/null: Devices are not extracted"}},
    {"fifo.tar.gz", true, kModel, {"archive_write_header()|model/pipe: FIFOs are not extracted"}},
    {"two-dirs.tar.gz",
     true,
     {"one/", "one/model_info.json", "one/config.ridgemul8bitalpha.yml", "one/model.bin", "one/vocab.spm", "two/",
      "two/model_info.json", "two/config.ridgemul8bitalpha.yml", "two/model.bin", "two/vocab.spm"},
     {}},
    {"top-files.tar.gz", true, {"model_info.json", "config.ridgemul8bitalpha.yml", "model.bin", "vocab.spm"}, {}},
    {"empty.tar.gz", true, {}, {}},
    {"dot-prefix.tar.gz",
     true,
     {"./", "./model/", "./model/model_info.json", "./model/config.ridgemul8bitalpha.yml", "./model/model.bin",
      "./model/vocab.spm"},
     {}},
    {"truncated.tar.gz", false, {}, {"archive_read_open_filename()|truncated gzip input"}},
    {"text.tar.gz", false, {}, {"archive_read_open_filename()|Unrecognized archive format"}},
    {"model.zip", false, {}, {"archive_read_open_filename()|Unrecognized archive format"}},
    {"garbage.tar.gz", false, {}, {"archive_read_open_filename()|Unrecognized archive format"}},
};

TEST_F(ArchiveExtraction, HostileAndBrokenArchives) {
  const auto canaryBefore = snapshot(root / "canary");
  for(const Case& c : kCases) {
    SCOPED_TRACE(c.archive);
    std::vector<std::string> entries, reports;
    EXPECT_EQ(extract(c.archive, entries, reports), c.ok);
    EXPECT_EQ(entries, c.entries);
    std::vector<std::string> expected;
    // Taken by value because the placeholder is replaced in the copy; the real folder is known
    // only at run time. The 8 below is the length of "{canary}".
    for(std::string r : c.reports) {
      const auto at = r.find("{canary}");
      if(at != std::string::npos)
        r.replace(at, 8, (root / "canary").string());
      expected.push_back(r);
    }
    EXPECT_EQ(reports, expected);
    // Compared after each archive, so a change is blamed on the archive that caused it.
    EXPECT_EQ(snapshot(root / "canary"), canaryBefore);
    // Only the listed files were written, and nothing but files and folders.
    std::size_t files = 0, listedFiles = 0;
    // symlink_status does not follow links, so an extracted link shows up as a link and fails the
    // check, even if it points to a regular file.
    for(const auto& e : fs::recursive_directory_iterator(root / ("into-" + std::string(c.archive)))) {
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(e.path())) || fs::is_regular_file(fs::symlink_status(e.path())))
          << e.path();
      files += fs::is_regular_file(fs::symlink_status(e.path()));
    }
    // Counts the entries that are not folders. The symlink row lists six names, one of them
    // "model/", so five files must be on disk. A failed archive lists none, so it must not leave a
    // file behind.
    for(const auto& e : entries)
      listedFiles += e.back() != '/';
    EXPECT_EQ(files, listedFiles);
  }
}

// A thread polls the working directory during the extraction. That directory belongs to the whole
// process, so even a brief change by the extracting thread could be seen there.
TEST_F(ArchiveExtraction, KeepsTheWorkingDirectoryAndModificationTimes) {
  const fs::path before = fs::current_path();
  std::atomic<bool> done{false};
  std::atomic<int> changes{0};
  std::thread watcher([&] {
    while(!done) {
      char buffer[4096];
      // A failed getcwd counts as a change too.
      if(::getcwd(buffer, sizeof buffer) == nullptr || before != buffer)
        ++changes;
    }
  });
  std::vector<std::string> entries, reports;
  const fs::path into = root / "fixture";
  fs::create_directories(into);
  int fd = ::open(QN_REPOSITORY_FIXTURE "/en-de-tiny.tar.gz", O_RDONLY);
  ASSERT_GE(fd, 0);
  const bool ok = platform::extractTarGz(
      fd, into.string(), entries,
      [&](const std::string& call, const std::string& text) { reports.push_back(call + "|" + text); });
  ::close(fd);
  // The watcher loops until this flag is set, so it comes before join, and the count is read only
  // after the thread has ended.
  done = true;
  watcher.join();
  EXPECT_TRUE(ok);
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(changes, 0);
  EXPECT_EQ(entries.size(), 6u);
  EXPECT_EQ(fs::file_size(into / "en-de-tiny" / "model.ridgemul8.bin"),
            fs::file_size(fs::path(QN_REPOSITORY_FIXTURE) / ".." / ".." / ".." / "models" / "en-de-tiny" /
                          "model.ridgemul8.bin"));
  // The archive's entries carry the time 0, and extraction restores it.
  struct stat status {};
  ASSERT_EQ(::stat((into / "en-de-tiny" / "model_info.json").c_str(), &status), 0);
  // Without restoring, the file would carry the time at which it was written.
  EXPECT_EQ(status.st_mtime, 0);
}

// The fixture model extracted with the data written through `output`; the reports as "call|text".
bool extractFixture(const fs::path& into, const platform::ExtractionOutput& output, std::vector<std::string>& reports,
                    const platform::ExtractionLimits& limits = platform::ExtractionLimits()) {
  // Cleared first, so one folder can serve several runs and no file of an earlier run can pass for
  // a new one.
  fs::remove_all(into);
  fs::create_directories(into);
  const int fd = ::open(QN_REPOSITORY_FIXTURE "/en-de-tiny.tar.gz", O_RDONLY);
  EXPECT_GE(fd, 0);
  std::vector<std::string> entries;
  const bool ok = platform::extractTarGz(
      fd, into.string(), entries,
      [&](const std::string& call, const std::string& text) { reports.push_back(call + "|" + text); }, limits,
      output);
  ::close(fd);
  return ok;
}

bool endsWith(const std::string& text, const std::string& end) {
  // The size is compared first because the subtraction is unsigned: with a longer `end` it would
  // wrap around and compare would throw.
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Replaces the write and close functions to simulate faults that are hard to cause for real. Three
// rows must fail with a single report; the row with partial writes must succeed with an intact
// file.
TEST_F(ArchiveExtraction, AnyFailedWriteFailsTheExtraction) {
  const ssize_t kFailed = -1;
  struct Fault {
    const char* label;
    ssize_t writeResult;  // what a write from 1 MiB on gives; 1 for "as asked"
    int writeError;
    bool closeFails;
    const char* report;  // the end of the single report, or null for a success
  };
  const Fault faults[] = {
      {"full disk", kFailed, ENOSPC, false, ": No space left on device"},
      {"write of nothing", 0, 0, false, ": Short write"},
      {"failed close", 1, 0, true, ": Input/output error"},
      {"partial writes", 100, 0, false, nullptr},
  };
  for(const Fault& f : faults) {
    SCOPED_TRACE(f.label);
    platform::ExtractionOutput output;
    // Writes below 1 MiB go through, so the fault strikes in the middle of a large file, after
    // part of it has been stored.
    output.write = [&](int fd, const void* data, std::size_t size, off_t offset) -> ssize_t {
      if(offset < (off_t{1} << 20) || f.writeResult == 1)
        return ::pwrite(fd, data, size, offset);
      // Behaves like a failing pwrite: errno is set and -1 returned, and the expected report ends
      // with the text for that errno.
      if(f.writeResult < 0) {
        errno = f.writeError;
        return -1;
      }
      // With a result of 100 at most 100 bytes are stored per call, so the extractor must continue
      // at offset + 100 until the block is done.
      return f.writeResult == 0 ? 0 : ::pwrite(fd, data, std::min<std::size_t>(size, f.writeResult), offset);
    };
    // The descriptor is really closed even when failure is returned, so none is leaked. errno is
    // set afterwards, because the real close may change it.
    output.close = [&](int fd) {
      ::close(fd);
      if(!f.closeFails)
        return 0;
      errno = EIO;
      return -1;
    };
    std::vector<std::string> reports;
    const fs::path into = root / "faults";
    EXPECT_EQ(extractFixture(into, output, reports), f.report == nullptr);
    if(f.report == nullptr) {
      EXPECT_TRUE(reports.empty());
      // Comparing the bytes, not just the size, shows that the pieces landed at the right offsets.
      EXPECT_EQ(readAll(into / "en-de-tiny" / "model.ridgemul8.bin"),
                readAll(fs::path(QN_REPOSITORY_FIXTURE) / ".." / ".." / ".." / "models" / "en-de-tiny" /
                        "model.ridgemul8.bin"));
      continue;
    }
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(endsWith(reports[0], f.report)) << reports[0];
  }
}

// A real full disk: a small memory file system, where this process may mount one.
TEST_F(ArchiveExtraction, AFullFileSystemFailsTheExtraction) {
  const fs::path mountPoint = root / "small";
  // Starts as true, so the check below can pass only if the extraction really reported failure.
  bool ok = true;
  std::vector<std::string> reports;
  {
    // 1 MiB is too little for the fixture, as the faults in the test above strike only at writes
    // from that offset on.
    const qn::test::SmallTmpfs small(mountPoint.string(), 1 << 20);
    if(!small.mounted())
      GTEST_SKIP() << small.why();
    // Uses a folder inside the mount, because extractFixture removes and recreates its target,
    // which would not work on the mount point itself.
    ok = extractFixture(mountPoint / "into", platform::ExtractionOutput(), reports);
  }
  EXPECT_FALSE(ok);
  ASSERT_FALSE(reports.empty());
  EXPECT_TRUE(endsWith(reports.back(), ": No space left on device")) << reports.back();
}

// Each archive crosses one limit, the first the total size, the second the number of entries. The
// entry that crosses it is refused while its header is handled, so its file must not exist at all,
// not even empty.
TEST_F(ArchiveExtraction, BombsAreRefusedBeforeTheyAreWritten) {
  const struct {
    const char* archive;
    const char* report;
    const char* unwritten;
  } cases[] = {
      {"bomb.tar.gz",
       "archive_write_header()|model/zeros: The archive extracts to more than 16777216 bytes, more than any model or "
       "than the free space",
       "model/zeros"},
      {"many-entries.tar.gz", "archive_write_header()|model/e04091: The archive holds more than 4096 entries, more than "
       "any model", "model/e04091"},
  };
  for(const auto& c : cases) {
    SCOPED_TRACE(c.archive);
    const fs::path into = root / ("into-" + std::string(c.archive));
    fs::remove_all(into);
    fs::create_directories(into);
    const fs::path archive = root / "archives" / c.archive;
    const int fd = ::open(archive.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::vector<std::string> entries, reports;
    // The limits follow from the size of the archive and the free space at the target, which is
    // why the folder is created first. The 16777216 bytes in the report are 16 MiB, the minimum
    // granted to small archives.
    const bool ok = platform::extractTarGz(
        fd, into.string(), entries,
        [&](const std::string& call, const std::string& text) { reports.push_back(call + "|" + text); },
        platform::installLimits(fs::file_size(archive), platform::freeSpace(into.string())));
    ::close(fd);
    EXPECT_FALSE(ok);
    // Exactly one report: extraction ends at the first entry over the limit instead of refusing
    // the remaining ones one by one.
    EXPECT_EQ(reports, std::vector<std::string>{c.report});
    EXPECT_FALSE(fs::exists(into / c.unwritten));
  }
}

// The byte limit is 64 times the archive's size, but at least 16 MiB and at most the free space.
// So 10 MiB allow 640 MiB, 1000 bytes are raised from 64000 to 16 MiB, and 100 MiB of free space
// cut 640 down to 100.
TEST(InstallLimits, FarAboveAModelAndNeverAboveTheFreeSpace) {
  const std::uint64_t MiB = std::uint64_t{1} << 20;
  const std::uint64_t unlimited = ~std::uint64_t{0};
  EXPECT_EQ(platform::installLimits(10 * MiB, unlimited).maxBytes, 640 * MiB);
  EXPECT_EQ(platform::installLimits(1000, unlimited).maxBytes, 16 * MiB);
  EXPECT_EQ(platform::installLimits(10 * MiB, 100 * MiB).maxBytes, 100 * MiB);
  // Half the 64-bit range times 64 does not fit into 64 bits. The limit must stay at the maximum
  // rather than wrap around to a smaller number.
  EXPECT_EQ(platform::installLimits(unlimited / 2, unlimited).maxBytes, unlimited);
  EXPECT_EQ(platform::installLimits(10 * MiB, unlimited).maxEntries, 4096u);
}

}  // namespace
