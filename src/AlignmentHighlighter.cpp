/*
 * Converts between code point counts and UTF-16 positions, and paints weighted ranges onto the
 * block layouts of a document. All shading changes go through highlight, which sorts the ranges,
 * applies them and only then stores them: applyFormats still needs the old ranges in current to
 * know where clearing starts. A new colour repeats the call with the same ranges, while a change
 * of document or destruction calls it with none.
 */
#include "src/AlignmentHighlighter.h"

#include <QBrush>
#include <QTextBlock>
#include <QTextCharFormat>
#include <QTextLayout>

#include <algorithm>
#include <utility>
#include <vector>

namespace {

// The length in UTF-16 units of the code point at `pos`.
int codeUnitsAt(const QString& text, int pos) {
  return text.at(pos).isHighSurrogate() && pos + 1 < text.size() && text.at(pos + 1).isLowSurrogate() ? 2 : 1;
}

bool byBegin(const WordAlignment& a, const WordAlignment& b) {
  return a.begin < b.begin;
}

}  // namespace

// With a letter, an emoji stored as a surrogate pair and another letter, index 2 gives position 3.
// A negative index gives 0.
int utf16Position(const QString& text, qint64 index) {
  int pos = 0;
  for(qint64 passed = 0; passed < index && pos < text.size(); ++passed)
    pos += codeUnitsAt(text, pos);
  return pos;
}

int codePointPosition(const QString& text, int position) {
  const int end = std::clamp(position, 0, text.size());
  int count = 0;
  // In that same text, position 2 lies inside the pair: the walk steps from 0 to 1 to 3 and
  // returns 2.
  for(int pos = 0; pos < end; pos += codeUnitsAt(text, pos))
    ++count;
  return count;
}

QVector<WordAlignment> toUtf16Ranges(QVector<WordAlignment> alignments, const QString& text) {
  // One walk over the text for all ends, visited in ascending order.
  std::vector<std::pair<std::uint64_t, std::uint64_t*>> points;
  points.reserve(static_cast<std::size_t>(alignments.size()) * 2);
  // Each point keeps the original value beside a pointer to its field, so overwriting a field does
  // not disturb the walk. The pointers hold only while alignments is neither resized nor copied.
  for(WordAlignment& a : alignments) {
    points.emplace_back(a.begin, &a.begin);
    points.emplace_back(a.end, &a.end);
  }
  std::stable_sort(points.begin(), points.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  int pos = 0;
  std::uint64_t passed = 0;
  // pos and passed only move forward, which is why the points are sorted; values past the end of
  // the text all become its length.
  for(auto& [value, target] : points) {
    while(passed < value && pos < text.size()) {
      pos += codeUnitsAt(text, pos);
      ++passed;
    }
    *target = static_cast<std::uint64_t>(pos);
  }
  return alignments;
}

AlignmentHighlighter::AlignmentHighlighter(QObject* parent) : QObject(parent), color(Qt::blue) {}

AlignmentHighlighter::~AlignmentHighlighter() {
  highlight(QVector<WordAlignment>());
}

void AlignmentHighlighter::setColor(const QColor& newColor) {
  color = newColor;
  // Passes a copy, so highlight can move its argument back into current.
  highlight(current);
}

void AlignmentHighlighter::setDocument(QTextDocument* newDocument) {
  if(document.data() == newDocument)
    return;
  // Clears while document still points to the old one; current is then empty for the new one.
  highlight(QVector<WordAlignment>());
  document = newDocument;
}

void AlignmentHighlighter::highlight(QVector<WordAlignment> alignments) {
  // The walk below takes ranges by ascending begin; a selection over several tokens can give them
  // in another order, which would leave ranges in blocks before their own.
  if(!std::is_sorted(alignments.cbegin(), alignments.cend(), byBegin))
    std::stable_sort(alignments.begin(), alignments.end(), byBegin);
  applyFormats(alignments);
  current = std::move(alignments);
}

void AlignmentHighlighter::applyFormats(const QVector<WordAlignment>& alignments) {
  if(!document)
    return;
  QTextBlock block = document->end();
  // Starts at the earlier of the first old and first new range, so stale shading is cleared too.
  // With old ranges from block 3 and new ones from block 1, the walk starts at block 1; with
  // neither, block stays invalid and the loop does not run.
  if(!current.isEmpty())
    block = document->findBlock(static_cast<int>(current.first().begin));
  if(!alignments.isEmpty()
     && (!block.isValid() || static_cast<std::uint64_t>(block.position()) > alignments.first().begin))
    block = document->findBlock(static_cast<int>(alignments.first().begin));

  auto next = alignments.cbegin();
  for(; block.isValid(); block = block.next()) {
    QTextLayout* layout = block.layout();
    const bool hadFormats = !layout->formats().isEmpty();
    QVector<QTextLayout::FormatRange> ranges;
    const std::uint64_t blockEnd = static_cast<std::uint64_t>(block.position()) + block.length();
    // next carries over from block to block, and a range goes to the block that holds its begin.
    for(; next != alignments.cend() && next->begin < blockEnd; ++next) {
      QTextLayout::FormatRange range;
      range.start = static_cast<int>(next->begin) - block.position();
      range.length = static_cast<int>(next->end - next->begin);
      QColor shade = color;
      // Replaces the colour's own alpha: probability 1 gives 0.5, so the text stays readable.
      shade.setAlphaF(next->prob * 0.5f);
      range.format.setBackground(QBrush(shade));
      ranges.push_back(range);
    }
    // An empty list removes old formats; blocks with neither old nor new ones are not redrawn.
    if(hadFormats || !ranges.isEmpty()) {
      layout->setFormats(ranges);
      document->markContentsDirty(block.position(), block.length());
    }
  }
}
