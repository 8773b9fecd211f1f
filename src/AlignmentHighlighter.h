#pragma once

#include "src/Translation.h"

#include <QColor>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTextDocument>
#include <QVector>

/// Shades character ranges of one text document through the extra formats of its blocks, with
/// an alpha that follows each range's probability; never changes the text. GUI thread only.
class AlignmentHighlighter : public QObject {
  Q_OBJECT
public:
  /// Shades nothing yet; the colour starts as opaque blue.
  explicit AlignmentHighlighter(QObject* parent = nullptr);
  /// Removes the shading it applied.
  ~AlignmentHighlighter() override;

  /// Changes the colour and re-shades the current ranges with it.
  void setColor(const QColor& color);
  /// Moves to another document, clearing the shading of the previous one; the same one is kept.
  void setDocument(QTextDocument* document);
  /// Replaces the shaded ranges (document positions, sorted by begin first).
  void highlight(QVector<WordAlignment> alignments);

private:
  void applyFormats(const QVector<WordAlignment>& alignments);

  QPointer<QTextDocument> document;
  QColor color;
  QVector<WordAlignment> current;

  Q_DISABLE_COPY(AlignmentHighlighter)
};

/// The UTF-16 position (as in a Qt text document) of code point `index` of a text, clamped to
/// its end.
int utf16Position(const QString& text, qint64 index);
/// The number of code points before UTF-16 position `position` of a text (clamped to its ends);
/// a position inside a surrogate pair counts the pair.
int codePointPosition(const QString& text, int position);
/// Alignment ranges counted in code points of a text turned into UTF-16 positions of that text.
QVector<WordAlignment> toUtf16Ranges(QVector<WordAlignment> alignments, const QString& text);
