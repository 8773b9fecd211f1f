/*
 * Drives the atomic file writer against real files in a fresh temporary folder, both through the
 * one-call form and through the separate open, write and commit steps. The tests read the target
 * back and list the folder afterwards, so a damaged old file and a leftover extra file both show
 * up. Failures are provoked with a missing folder, a full small disk and a file size limit. The
 * last test asks only which names would be replaced by a rename, without writing to them through
 * the writer.
 */
#include "platform/atomic_file.h"
#include "tests/support/full_disk.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using platform::AtomicFileWriter;

std::string readAll(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void writePlain(const std::string& name, const std::string& text) {
  std::ofstream(name, std::ios::binary) << text;
}

// Sorted, because readdir promises no order and the tests compare with literal lists. A folder
// that cannot be opened gives an empty list, not an error.
std::vector<std::string> entries(const std::string& folder) {
  std::vector<std::string> names;
  if(DIR* dir = ::opendir(folder.c_str())) {
    while(const dirent* e = ::readdir(dir))
      if(std::string(e->d_name) != "." && std::string(e->d_name) != "..")
        names.push_back(e->d_name);
    ::closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

class AtomicFileTest : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so it needs a writable string, and the folder
    // name is known only after the call.
    std::string pattern = (std::filesystem::temp_directory_path() / "atomic-file-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(folder); }
  std::string folder;
};

TEST_F(AtomicFileTest, ReplacesWholeFilesAndKeepsLinksAndModes) {
  const std::string target = folder + "/out.txt";
  writePlain(target, "old contents\n");
  // chmod sets the mode exactly, whatever the umask, so the later check for 0640 holds in any
  // environment.
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  ASSERT_EQ(::symlink("out.txt", (folder + "/link").c_str()), 0);

  std::string error;
  ASSERT_TRUE(platform::writeFileAtomically(folder + "/link", "new\n", error)) << error;
  EXPECT_EQ(readAll(target), "new\n");
  struct stat st {};
  // lstat looks at the link itself, while the stat below works on the file it points to.
  ASSERT_EQ(::lstat((folder + "/link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // A new file, and an empty one; nothing but the targets is left behind.
  ASSERT_TRUE(platform::writeFileAtomically(folder + "/new.txt", "", error)) << error;
  EXPECT_EQ(readAll(folder + "/new.txt"), "");
  EXPECT_EQ(entries(folder), (std::vector<std::string>{"link", "new.txt", "out.txt"}));

  // Dropped before commit: the old file stays and the new one is gone.
  {
    // The inner scope destroys the writer without a commit before the folder is checked.
    AtomicFileWriter writer(target);
    ASSERT_TRUE(writer.open());
    ASSERT_TRUE(writer.write("never", 5));
  }
  EXPECT_EQ(readAll(target), "new\n");
  EXPECT_EQ(entries(folder).size(), 3u);

  EXPECT_FALSE(platform::writeFileAtomically(folder + "/no/such/dir/f", "x", error));
  EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
}

// The old file stays whole when the disk fills up, and the failure is reported.
TEST_F(AtomicFileTest, FullDiskKeepsTheOldFile) {
  qn::test::SmallTmpfs disk(folder + "/disk");
  if(!disk.mounted())
    GTEST_SKIP() << disk.why();
  const std::string target = disk.folder() + "/t";
  writePlain(target, "keep\n");
  ASSERT_TRUE(disk.fill());
  for(std::size_t size : {std::size_t{12}, std::size_t{1} << 20}) {
    AtomicFileWriter writer(target);
    ASSERT_TRUE(writer.open()) << writer.error();
    const std::string text(size, 'n');
    const bool wrote = writer.write(text.data(), text.size());
    // Either step may be the one that reports the full disk. The short circuit keeps commit from
    // running after a failed write.
    EXPECT_FALSE(wrote && writer.commit()) << size;
    EXPECT_NE(writer.error().find("No space left on device"), std::string::npos) << writer.error();
    EXPECT_EQ(readAll(target), "keep\n");
  }
  EXPECT_EQ(entries(disk.folder()), (std::vector<std::string>{".fill", "t"}));
}

// The same with a fault injected at the write, which needs no mount.
TEST_F(AtomicFileTest, FailedWriteKeepsTheOldFile) {
  const std::string target = folder + "/t";
  writePlain(target, "keep\n");
  std::string error;
  {
    // The new content is 12 bytes, so it cannot fit within 4. The 5-byte old file would not
    // either, which is why it is written before the limit starts.
    qn::test::FileSizeLimit limit(4);
    ASSERT_TRUE(limit.active());
    EXPECT_FALSE(platform::writeFileAtomically(target, "new content\n", error));
  }
  EXPECT_NE(error.find("File too large"), std::string::npos) << error;
  EXPECT_EQ(readAll(target), "keep\n");
  EXPECT_EQ(entries(folder), std::vector<std::string>{"t"});
}

TEST_F(AtomicFileTest, OnlyRegularFilesByNameAreReplaced) {
  writePlain(folder + "/regular", "x");
  ASSERT_EQ(::symlink("regular", (folder + "/link").c_str()), 0);
  ASSERT_EQ(::mkfifo((folder + "/fifo").c_str(), 0600), 0);
  // Stays open until the loop ends, because two names in the table contain its number.
  const int fd = ::open((folder + "/regular").c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  struct Case {
    std::string name;
    bool replaced;
  };
  const Case cases[] = {
      {folder + "/regular", true},
      {folder + "/missing", true},
      {folder + "/link", true},
      {folder + "/fifo", false},
      {folder, false},
      {"/dev/null", false},
      {"/dev/full", false},
      // A descriptor's name stands for the descriptor (an appending shell redirection), even
      // when it is open on a regular file.
      {"/proc/self/fd/" + std::to_string(fd), false},
      {"/dev/fd/" + std::to_string(fd), false},
      {"/dev/stdout", false},
  };
  for(const Case& c : cases)
    EXPECT_EQ(platform::replacedByRename(c.name), c.replaced) << c.name;
  ::close(fd);
}

}  // namespace
