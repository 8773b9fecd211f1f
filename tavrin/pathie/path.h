#pragma once

#include <cstdint>
#include <string>

#include "tavrin/pathie/encoding.h"
#include "tavrin/pathie/errors.h"

namespace Pathie {

/// The engine's path value: one UTF-8 text kept in normal form with "/" as the only separator.
/// Text operations are pure; the platform queries read the file system when called. A value is
/// safe to share between threads for reading.
class Path {
public:
  /// The path ".".
  Path();
  /// The normal form of a text: backslashes become "/", repeated "/" collapse (but for the two
  /// leading backslashes of a network name), a trailing "/" goes except in a root, "C:" gets "/".
  explicit Path(const std::string& text);

  /// A copy of the text.
  std::string text() const { return text_; }

  /// This path, "/" and the other (normalised); an absolute right-hand side is not special.
  Path operator/(const Path& other) const;
  Path operator/(const std::string& other) const;

  bool operator==(const Path& other) const { return text_ == other.text_; }
  bool operator!=(const Path& other) const { return text_ != other.text_; }

  /// Begins with "/" or has ":" as its second character.
  bool isAbsolute() const;
  bool isRelative() const { return !isAbsolute(); }
  /// Exactly "/" or a drive root such as "C:/".
  bool isRoot() const;

  /// The last component.
  Path basename() const;
  /// Everything before the last component; never empty.
  Path parent() const;
  /// The last component's extension with its leading ".", or empty.
  std::string extension() const;
  /// The number of components, a root counting as one.
  std::size_t componentCount() const;
  /// The drive root when the second character is ":", else "/".
  Path root() const;

  /// The path with "." and ".." components removed textually.
  Path resolveDots() const;
  /// The path made absolute against the current directory, a leading "~" expanded and dots
  /// resolved. Throws std::runtime_error when the current or home directory is unknown.
  Path absolute() const;
  /// This path when absolute, else base / this path.
  Path absolute(const Path& base) const;
  /// The path that leads from base to this path. Both must be absolute, else
  /// std::invalid_argument.
  Path relative(const Path& base) const;

  /// The process's current directory; std::runtime_error when the system cannot give it.
  static Path currentDirectory();
  /// The user's home directory; std::runtime_error when there is none.
  static Path home();

  /// Whether the name exists; ErrnoError for failures other than "not found".
  bool exists() const;
  /// Whether the name is a directory (false when missing); ErrnoError for other failures.
  bool isDirectory() const;
  /// The file's size in bytes; ErrnoError for any failure, sizes of 2 GiB and more included.
  std::int32_t fileSize() const;

private:
  void normalize();

  std::string text_;
};

}  // namespace Pathie
