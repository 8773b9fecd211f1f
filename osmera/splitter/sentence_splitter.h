#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace tavrin {
class Options;
}

namespace tavrin::osmera {

/// How a nonbreaking prefix holds back a sentence boundary after its full stop.
enum class PrefixType {
  None = 0,         // not a prefix
  NonBreaking = 1,  // no boundary before an upper-case or title-case word
  NumericOnly = 2,  // nor before a digit
};

/// The nonbreaking prefixes of a language and the rules that find where the next sentence ends.
/// Filled once by a load call, read-only afterwards: any number of threads may split with one
/// splitter at once (every match state is per thread).
class SentenceSplitter {
public:
  using PrefixMap = std::map<std::string, PrefixType, std::less<>>;

  SentenceSplitter() = default;

  /// Adds every line of a prefix file; a file that cannot be opened adds nothing, silently.
  void loadFromFile(const std::string& path);

  /// Adds every line of a prefix file already in memory, trailing carriage returns removed.
  void loadFromBuffer(std::string_view buffer);

  /// Parses one prefix-file line: a word, optionally followed by "#NUMERIC_ONLY#". Lines without
  /// a word, or not valid UTF-8, add nothing; a word seen again takes the later type.
  void addPrefixLine(std::string_view line);

  /// The type of the last white-space-separated word of the view; None when it is no prefix.
  PrefixType prefixTypeOf(std::string_view word) const;

  /// Cuts the next sentence off the front of the rest of a chunk and returns it without
  /// surrounding white space; `rest` moves past it (empty once the chunk is used up). The chunk
  /// must be valid UTF-8 (the stream checks it).
  std::string_view nextSentence(std::string_view& rest) const;

  const PrefixMap& prefixes() const { return prefixes_; }

private:
  PrefixMap prefixes_;
};

/// The splitter of a model: loaded from the prefix buffer when it is not empty, else from the
/// file named by the option "ssplit-prefix-file" (environment references expanded), else empty
/// with a warning. Logs which one on "general".
SentenceSplitter loadProtectedPrefixes(const Options& options, std::string_view prefixBuffer = {});

}  // namespace tavrin::osmera
