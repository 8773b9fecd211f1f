/*
 * Keeps a path as one normalised text and derives other paths from it by string work, turning to
 * the platform layer for the current directory, the home directory and file queries. Joined texts
 * and cut-out pieces go back through the constructor and so through normalize, which lets the
 * other methods rely on "/" separators and on drive roots of three characters. absolute and
 * relative build on resolveDots, and relative then compares component lists. Platform error
 * numbers leave as ErrnoError, except that a missing name is a plain false in exists and
 * isDirectory.
 */
#include "tavrin/pathie/path.h"

#include <cerrno>
#include <limits>
#include <stdexcept>
#include <vector>

#include "platform/file_system.h"

namespace Pathie {

namespace {

// Components of a normal-form text; a leading root ("/" or "X:/") is one component.
std::vector<std::string> components(const std::string& t) {
  std::vector<std::string> out;
  std::size_t start = 0;
  if(!t.empty() && t[0] == '/') {
    out.push_back("/");
    start = 1;
  } else if(t.size() >= 3 && t[1] == ':' && t[2] == '/') {
    out.push_back(t.substr(0, 3));
    start = 3;
  }
  // A bare root is complete here; going on would add an empty component after it.
  if(start == t.size() && !out.empty())
    return out;
  while(true) {
    std::size_t slash = t.find('/', start);
    out.push_back(t.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if(slash == std::string::npos)
      break;
    start = slash + 1;
  }
  return out;
}

}  // namespace

Path::Path() : text_(".") {}

Path::Path(const std::string& text) : text_(text) {
  normalize();
}

void Path::normalize() {
  std::string& t = text_;
  // Tested before the backslashes are rewritten, since afterwards a network name looks like any
  // text that began with "//".
  const bool network = t.size() >= 2 && t[0] == '\\' && t[1] == '\\';
  for(char& c : t)
    if(c == '\\')
      c = '/';
  // A network name keeps its two leading slashes.
  const std::size_t from = network ? 1 : 0;
  // The search resumes at the place of the erase, so a longer run of slashes shrinks to one:
  // "a///b", "a//b", "a/b".
  for(std::size_t at = t.find("//", from); at != std::string::npos; at = t.find("//", at < from ? from : at))
    t.erase(at, 1);
  const std::size_t n = t.size();
  if(n <= 1)
    return;
  // Three characters or fewer are left to the code below, where "C:/" must keep its slash but
  // "ab/" must lose it.
  if(n > 3 && t[n - 1] == '/') {
    t.pop_back();
    return;
  }
  if(t[1] == ':') {
    if(n == 2)
      t.push_back('/');
    else if(n == 3 && t[2] != '/')
      t.insert(2, 1, '/');
    return;
  }
  if(t[n - 1] == '/')
    t.pop_back();
}

Path Path::operator/(const Path& other) const {
  // The constructor removes the doubled slash when this path is a root or other begins with one:
  // "/" and "x" give "//x", then "/x".
  return Path(text_ + "/" + other.text_);
}

Path Path::operator/(const std::string& other) const {
  return Path(text_ + "/" + other);
}

bool Path::isAbsolute() const {
  return (!text_.empty() && text_[0] == '/') || (text_.size() >= 2 && text_[1] == ':');
}

bool Path::isRoot() const {
  return text_ == "/" || (text_.size() == 3 && text_[1] == ':');
}

Path Path::basename() const {
  if(text_ == "." || text_ == ".." || isRoot())
    return *this;
  std::size_t slash = text_.rfind('/');
  return slash == std::string::npos ? *this : Path(text_.substr(slash + 1));
}

Path Path::parent() const {
  if(text_ == "." || text_ == "..")
    return Path(".");
  if(isRoot())
    return *this;
  std::size_t slash = text_.rfind('/');
  if(slash == std::string::npos)
    return Path(".");
  // For "/x" the text before the slash is empty, so the root is named outright; "C:/x" is cut to
  // "C:", which the constructor turns into "C:/".
  if(slash == 0)
    return Path("/");
  return Path(text_.substr(0, slash));
}

std::string Path::extension() const {
  std::size_t slash = text_.rfind('/');
  std::string last = slash == std::string::npos ? text_ : text_.substr(slash + 1);
  std::size_t dot = last.rfind('.');
  // A leading dot (".profile") or a trailing one ("a.") makes no extension; "a.tar.gz" gives
  // ".gz".
  if(dot == std::string::npos || dot == 0 || dot + 1 == last.size())
    return "";
  return last.substr(dot);
}

std::size_t Path::componentCount() const {
  if(isRoot())
    return 1;
  // Separators plus one: "a/b" gives 2 and "/a/b" gives 3, its root included.
  std::size_t count = 1;
  for(char c : text_)
    count += c == '/' ? 1 : 0;
  return count;
}

Path Path::root() const {
  if(text_.size() >= 2 && text_[1] == ':')
    return Path(text_.substr(0, 3));
  return Path("/");
}

Path Path::resolveDots() const {
  std::string t = text_;
  std::size_t p = 0;
  // Every removal shortens t, so the loop ends.
  for(std::size_t d = t.find("/.", p); d != std::string::npos; d = t.find("/.", p)) {
    if(t.compare(d, 3, "/..") == 0) {
      if(d + 3 < t.size() && t[d + 3] != '/') {  // a name such as "..x"
        p = d + 1;
        continue;
      }
      if(d == 0) {
        t.erase(0, 3);
        if(t.empty())
          t = "/";
      } else if(d == 2 && t[1] == ':') {  // ".." at a drive root stays there
        t.erase(2, 3);
        if(t.size() == 2)
          t.push_back('/');
      } else {
        // Removes the component before ".." along with it: "/a/b/../c" becomes "/a/c". Without an
        // earlier slash the text's first component goes: "a/../b" becomes "b".
        std::size_t q = t.rfind('/', d - 1);
        if(q != std::string::npos) {
          t.erase(q, d + 3 - q);
          if(t.empty())
            t = "/";
        } else {
          t.erase(0, d + 4 < t.size() ? d + 4 : t.size());
        }
      }
    } else {
      if(d + 2 < t.size() && t[d + 2] != '/') {  // a hidden name such as ".profile"
        p = d + 1;
        continue;
      }
      t.erase(d, 2);
      if(t.empty())
        t = "/";
    }
    // Starts over because a removal can bring "/.." to a place already passed: "/.x/../.." skips
    // the hidden name, then shrinks to "/..", which must still be found at 0.
    p = 0;
  }
  if(t.empty())
    t = ".";
  return Path(t);
}

Path Path::absolute() const {
  std::string t = text_;
  if(t.empty() || t[0] != '~') {
    if(!isAbsolute())
      t = (currentDirectory() / t).text_;
  } else if(t.size() == 1 || t[1] == '/') {
    t = Path(home().text_ + t.substr(1)).text_;
  }
  return Path(t).resolveDots();
}

Path Path::absolute(const Path& base) const {
  return isAbsolute() ? *this : base / *this;
}

Path Path::relative(const Path& base) const {
  if(!isAbsolute())
    throw std::invalid_argument("Referenced path must be absolute.");
  if(!base.isAbsolute())
    throw std::invalid_argument("Argument path must be absolute.");
  const Path s = resolveDots();
  const Path b = base.resolveDots();
  if(s == b)
    return Path(".");
  if(b.isRoot()) {
    const std::size_t r = root().text_.size();
    return Path(r < s.text_.size() ? s.text_.substr(r) : std::string());
  }
  // For "/a/b/c" seen from "/a/d" the lists share "/" and "a", so k is 2; the one component left
  // in base gives "../" and the result is "../b/c".
  const std::vector<std::string> sc = components(s.text_);
  const std::vector<std::string> bc = components(b.text_);
  std::size_t k = 0;
  while(k < sc.size() && k < bc.size() && sc[k] == bc[k])
    ++k;
  std::string out;
  for(std::size_t i = k; i < bc.size(); ++i)
    out += "../";
  for(std::size_t i = k; i < sc.size(); ++i) {
    if(i > k)
      out += "/";
    out += sc[i];
  }
  return Path(out);
}

Path Path::currentDirectory() {
  std::string text;
  if(!platform::currentDirectory(text))
    throw std::runtime_error("Failed to retrieve current working directory.");
  return Path(text);
}

Path Path::home() {
  std::string text;
  if(!platform::homeDirectory(text))
    throw std::runtime_error("Home directory not defined.");
  return Path(text);
}

// The names are passed to the system as UTF-8 bytes, which is what it takes here.
bool Path::exists() const {
  int error = platform::accessExists(text_);
  if(error == 0)
    return true;
  if(error == ENOENT)
    return false;
  throw ErrnoError(error);
}

bool Path::isDirectory() const {
  platform::FileStatus status;
  int error = platform::fileStatus(text_, status);
  if(error == ENOENT)
    return false;
  if(error != 0)
    throw ErrnoError(error);
  return status.isDirectory;
}

std::int32_t Path::fileSize() const {
  platform::FileStatus status;
  int error = platform::fileStatus(text_, status);
  if(error != 0)
    throw ErrnoError(error);
  // Compared before the cast, which would otherwise turn a size above 2147483647 into a wrong
  // number.
  if(status.size > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
    throw ErrnoError(EOVERFLOW);
  return static_cast<std::int32_t>(status.size);
}

}  // namespace Pathie
