#include "tavrin/pathie/path.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace {

using Pathie::Path;

TEST(PathieText, NormalFormAndParts) {
  struct Case {
    const char* in;
    const char* normal;
    const char* basename;
    const char* parent;
    const char* extension;
  } cases[] = {
      {"", "", "", ".", ""},
      {".", ".", ".", ".", ""},
      {"..", "..", "..", ".", ""},
      {"/", "/", "/", "/", ""},
      {"a/", "a", "a", ".", ""},
      {"/a", "/a", "a", "/", ""},
      {"/a/b.txt", "/a/b.txt", "b.txt", "/a", ".txt"},
      {"C:", "C:/", "C:/", "C:/", ""},
      {"C:x", "C:/x", "x", "C:/", ""},
      {"C:\\x\\y.gz", "C:/x/y.gz", "y.gz", "C:/x", ".gz"},
      {"C:x/", "C:x", "C:x", "C:x", ""},  // three characters with ":" count as a root
      {"a//b///c/", "a/b/c", "c", "a/b", ""},
      {"\\\\srv\\share\\f", "//srv/share/f", "f", "/srv/share", ""},
      {"//srv/share", "/srv/share", "share", "/srv", ""},
      {"/d/.profile", "/d/.profile", ".profile", "/d", ""},
      {"/x.d/f", "/x.d/f", "f", "/x.d", ""},
      {"a.", "a.", "a.", ".", ""},
      {"a.b.c", "a.b.c", "a.b.c", ".", ".c"},
      {"/a/", "/a", "a", "/", ""},
  };
  for(const auto& c : cases) {
    Path p(c.in);
    EXPECT_EQ(p.text(), c.normal) << c.in;
    EXPECT_EQ(p.basename().text(), c.basename) << c.in;
    EXPECT_EQ(p.parent().text(), c.parent) << c.in;
    EXPECT_EQ(p.extension(), c.extension) << c.in;
  }
  EXPECT_EQ(Path().text(), ".");
}

TEST(PathieText, TestsCountsRootsAndJoins) {
  struct Case {
    const char* in;
    bool absolute;
    bool root;
    std::size_t components;
    const char* rootText;
  } cases[] = {
      {"", false, false, 1, "/"},    {"/", true, true, 1, "/"},       {"C:", true, true, 1, "C:/"},
      {"/a/b", true, false, 3, "/"}, {"C:/a", true, false, 2, "C:/"}, {"a/b", false, false, 2, "/"},
      {"~/x", false, false, 2, "/"},
  };
  for(const auto& c : cases) {
    Path p(c.in);
    EXPECT_EQ(p.isAbsolute(), c.absolute) << c.in;
    EXPECT_EQ(p.isRelative(), !c.absolute) << c.in;
    EXPECT_EQ(p.isRoot(), c.root) << c.in;
    EXPECT_EQ(p.componentCount(), c.components) << c.in;
    EXPECT_EQ(p.root().text(), c.rootText) << c.in;
  }
  EXPECT_EQ((Path("a") / "/b").text(), "a/b");
  EXPECT_EQ((Path("a/") / Path("b/../c")).text(), "a/b/../c");
  EXPECT_EQ((Path("/") / "x").text(), "/x");
  EXPECT_EQ(Path("a/b"), Path("a\\b"));
  EXPECT_NE(Path("a/B"), Path("a/b"));
}

TEST(PathieText, ResolveDots) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/a/./b", "/a/b"},
      {"/a/b/../c", "/a/c"},
      {"/..", "/"},
      {"/../a", "/a"},
      {"/a/..", "/"},
      {"C:/..", "C:/"},
      {"C:/../x", "C:/x"},
      {"/a/.b/..c", "/a/.b/..c"},
      {"", "."},
      {"/.", "/"},
      {"/a/b/../../..", "/"},
      {"~user/../x", "x"},
      {"/a/./../b/.", "/b"},
      {"a/..", "."},
  };
  for(const auto& c : cases)
    EXPECT_EQ(Path(c.in).resolveDots().text(), c.out) << c.in;
}

TEST(PathieText, Relative) {
  struct Case {
    const char* path;
    const char* base;
    const char* out;
  } cases[] = {
      {"/a/b", "/a/b", "."},        {"/a/b", "/", "a/b"},       {"C:/a", "C:/", "a"},
      {"/a/bc", "/a/b", "../bc"},   {"/a/b/c", "/a/b", "c"},    {"/a", "/a/b/c", "../.."},
      {"/a/b/c", "/a/x", "../b/c"}, {"/a/./b/../c", "/a", "c"}, {"/", "/a", ".."},
  };
  for(const auto& c : cases)
    EXPECT_EQ(Path(c.path).relative(Path(c.base)).text(), c.out) << c.path << " from " << c.base;
  struct Bad {
    const char* path;
    const char* base;
    const char* message;
  } bad[] = {{"a", "/b", "Referenced path must be absolute."}, {"/a", "b", "Argument path must be absolute."}};
  for(const auto& b : bad) {
    try {
      Path(b.path).relative(Path(b.base));
      ADD_FAILURE() << "no error for " << b.path;
    } catch(const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), b.message);
    }
  }
}

TEST(PathieText, AbsoluteAgainstABase) {
  EXPECT_EQ(Path("x/../y").absolute(Path("/base")).text(), "/base/x/../y");
  EXPECT_EQ(Path("/abs").absolute(Path("/base")).text(), "/abs");
  EXPECT_EQ(Path("~/y").absolute(Path("/base")).text(), "/base/~/y");
}

TEST(PathieText, Conversions) {
  EXPECT_EQ(Pathie::utf8ToUtf16(""), u"");
  EXPECT_EQ(Pathie::utf16ToUtf8(u""), "");
  const std::string text = "/Z\xC3\xBCrich/\xE6\x97\xA5\xE6\x9C\xAC/\xF0\x9D\x84\x9E";  // ü, two CJK, U+1D11E
  EXPECT_EQ(Pathie::utf8ToUtf16(text), u"/Z\u00FCrich/\u65E5\u672C/\U0001D11E");
  EXPECT_EQ(Pathie::utf16ToUtf8(Pathie::utf8ToUtf16(text)), text);
  struct Case {
    const char* utf8;
    std::u16string utf16;
  } cases[] = {
      {"\xFF", u"\uFFFD"},
      {"a\xC3", u"a\uFFFD"},
      {"\xC0\xAF", u"\uFFFD\uFFFD"},                      // overlong "/"
      {"\xE0\x80\x80", u"\uFFFD\uFFFD\uFFFD"},            // overlong, three broken bytes
      {"\xED\xA0\x80x", u"\uFFFD\uFFFD\uFFFDx"},          // a surrogate
      {"\xF0\x9F\x98", u"\uFFFD"},                        // cut short
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xE2\x82z", u"\uFFFDz"},
  };
  for(const auto& c : cases)
    EXPECT_EQ(Pathie::utf8ToUtf16(c.utf8), c.utf16) << c.utf8;
  EXPECT_EQ(Pathie::utf16ToUtf8(std::u16string{0xD800, u'x'}), "\xEF\xBF\xBDx");
  EXPECT_EQ(Pathie::utf16ToUtf8(std::u16string{0xDC00}), "\xEF\xBF\xBD");
}

TEST(PathieErrors, Messages) {
  EXPECT_STREQ(Pathie::PathieError().what(), "Unknown pathie exception.");
  Pathie::ErrnoError errnoError(ENOENT);
  EXPECT_STREQ(errnoError.what(), "Errno 2: No such file or directory");
  EXPECT_EQ(errnoError.errorNumber(), ENOENT);
  Pathie::WindowsError windowsError(2);
  EXPECT_EQ(std::string(windowsError.what()).rfind("Windows Error Code 2: ", 0), 0u);
  EXPECT_EQ(windowsError.code(), 2u);
  const Pathie::PathieError& base = Pathie::WindowsHresultError(-2147467259);
  EXPECT_STREQ(base.what(), "HRESULT 0x80004005");
  Pathie::ErrnoError copy = errnoError;
  EXPECT_STREQ(copy.what(), errnoError.what());
}

// A fresh directory with a file of known size, a subdirectory and a 3 GiB sparse file.
class PathieFiles : public ::testing::Test {
protected:
  void SetUp() override {
    char name[] = "/tmp/qn-pathie-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    dir_ = name;
    writeFile(dir_ + "/five.bin", "12345");
    ASSERT_EQ(::mkdir((dir_ + "/sub").c_str(), 0700), 0);
  }
  void TearDown() override {
    ::unlink((dir_ + "/five.bin").c_str());
    ::unlink((dir_ + "/big.bin").c_str());
    ::rmdir((dir_ + "/sub").c_str());
    ::rmdir(dir_.c_str());
  }
  static void writeFile(const std::string& name, const std::string& content) {
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(fd);
  }
  std::string dir_;
};

template <typename F>
int errnoOf(F f) {
  try {
    f();
  } catch(const Pathie::ErrnoError& e) {
    return e.errorNumber();
  }
  return 0;
}

TEST_F(PathieFiles, ExistsIsDirectoryAndFileSize) {
  Path dir(dir_), file(dir_ + "/five.bin"), missing(dir_ + "/none"), throughFile(dir_ + "/five.bin/x");
  EXPECT_TRUE(dir.exists());
  EXPECT_TRUE(file.exists());
  EXPECT_FALSE(missing.exists());
  EXPECT_TRUE(dir.isDirectory());
  EXPECT_TRUE((dir / "sub/").isDirectory());
  EXPECT_FALSE(file.isDirectory());
  EXPECT_FALSE(missing.isDirectory());
  EXPECT_EQ(file.fileSize(), 5);
  EXPECT_EQ(errnoOf([&] { missing.fileSize(); }), ENOENT);
  // Errors other than "not found" are raised, never answered with false.
  EXPECT_EQ(errnoOf([&] { throughFile.exists(); }), ENOTDIR);
  EXPECT_EQ(errnoOf([&] { throughFile.isDirectory(); }), ENOTDIR);

  int fd = ::open((dir_ + "/big.bin").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 3LL << 30), 0);
  ::close(fd);
  EXPECT_EQ(errnoOf([&] { Path(dir_ + "/big.bin").fileSize(); }), EOVERFLOW);
}

TEST_F(PathieFiles, CurrentDirectoryAndAbsolute) {
  char saved[4096];
  ASSERT_NE(::getcwd(saved, sizeof saved), nullptr);
  ASSERT_EQ(::chdir((dir_ + "/sub").c_str()), 0);
  Path cwd = Path::currentDirectory();
  Path relative = Path("x/../y.txt").absolute();
  Path up = Path("../five.bin").absolute();
  ASSERT_EQ(::chdir(saved), 0);
  EXPECT_EQ(cwd.text(), dir_ + "/sub");
  EXPECT_EQ(relative.text(), dir_ + "/sub/y.txt");
  EXPECT_EQ(up.text(), dir_ + "/five.bin");
  EXPECT_EQ(Path("/a/./b").absolute().text(), "/a/b");
}

TEST(PathieHome, TildeExpansion) {
  const char* old = std::getenv("HOME");
  std::string saved = old ? old : "";
  ::setenv("HOME", "/home/someone/", 1);
  EXPECT_EQ(Path::home().text(), "/home/someone");
  EXPECT_EQ(Path("~").absolute().text(), "/home/someone");
  EXPECT_EQ(Path("~/x/../y").absolute().text(), "/home/someone/y");
  EXPECT_EQ(Path("~user/x").absolute().text(), "~user/x");
  EXPECT_EQ(Path("~user/../x").absolute().text(), "x");
  // Without $HOME the password database answers.
  ::unsetenv("HOME");
  EXPECT_TRUE(Path::home().isAbsolute());
  if(old)
    ::setenv("HOME", saved.c_str(), 1);
}

}  // namespace
