#pragma once

#include <QMetaType>
#include <QString>
#include <QVector>

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

namespace tavrin::osmera {
struct Response;
class SpannedText;
}  // namespace tavrin::osmera

/// One token of the other side aligned with a selection: its code-point range and the weight.
struct WordAlignment {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  float prob = 0;
};

/// The number of code points that begin in the first min(offset, size) bytes of a UTF-8 text.
std::size_t charIndexForByteOffset(std::string_view text, std::size_t offset);
/// The byte offset of code point `index` of a UTF-8 text, clamped to the text's length.
std::size_t byteOffsetForCharIndex(std::string_view text, long long index);

/// A finished translation with its speed; copies share one immutable response, so it is cheap to
/// copy and safe to read from several threads.
class Translation {
public:
  /// Which side a selection lies in; any value other than SourceToTarget counts as TargetToSource.
  enum Direction : std::int32_t { SourceToTarget = 0, TargetToSource = 1 };

  /// No translation: no response, speed -1.
  Translation();
  /// Takes the service's response into shared ownership.
  Translation(tavrin::osmera::Response&& response, int wordsPerSecond);

  /// The translated text; needs a response.
  QString translation() const;
  /// Source words per second, -1 without a translation.
  int wordsPerSecond() const { return speed_; }
  /// The tokens of the other side aligned (weight at least 0.1) with the code-point range
  /// [begin, end] (either order) of the selected side, by begin and then descending weight.
  QVector<WordAlignment> alignments(Direction direction, int begin, int end) const;

  bool hasResponse() const { return response_ != nullptr; }

private:
  const tavrin::osmera::SpannedText& selectedSide(Direction direction) const;
  const tavrin::osmera::SpannedText& otherSide(Direction direction) const;

  std::shared_ptr<const tavrin::osmera::Response> response_;
  int speed_ = -1;
};

/// The (sentence, token) of a spanned text whose token ends at or after byte x; nothing past the
/// last sentence or in a sentence without tokens.
std::optional<std::pair<std::size_t, std::size_t>> findTokenAt(const tavrin::osmera::SpannedText& text,
                                                               std::uint64_t x);

Q_DECLARE_METATYPE(Translation)
Q_DECLARE_METATYPE(WordAlignment)
Q_DECLARE_METATYPE(QVector<WordAlignment>)
Q_DECLARE_METATYPE(Translation::Direction)
