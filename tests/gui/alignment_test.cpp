// Alignment shading of text documents, the conversion between code points and Qt's UTF-16
// positions, and the alignment worker's single pending slot.
#include "src/AlignmentHighlighter.h"
#include "src/AlignmentWorker.h"
#include "tests/osmera/response_helpers.h"

#include <QPlainTextEdit>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>

#include <atomic>
#include <memory>
#include <thread>

// Qt Test runs the private slots in the order declared here. A slot ending in _data fills the
// table for the slot of the same name, which then runs once per row.
class AlignmentTest : public QObject {
  Q_OBJECT
private slots:
  void initTestCase();
  void shadesWithProbabilityAlpha();
  void walkAcrossBlocks_data();
  void walkAcrossBlocks();
  void walkStartsAtFirstRange();
  void unsortedRangesAreSorted();
  void setDocumentAndDestruction();
  void positionsFollowCodePoints_data();
  void positionsFollowCodePoints();
  void workerAnswersEmptyTranslation();
  void workerAnswersOnlyNewest();
  void workerDropsPendingOnDestruction();
};

namespace {

// One shaded stretch as a block's layout holds it: start counts from the beginning of the block,
// not of the document.
struct Shade {
  int block;
  int start;
  int length;
  QColor colour;
  bool operator==(const Shade& o) const {
    // Colours compare through rgba(), at 8 bits a channel, so tiny differences in QColor's finer
    // internal values do not fail a test.
    return block == o.block && start == o.start && length == o.length && colour.rgba() == o.colour.rgba();
  }
};

QList<Shade> shades(QTextDocument& document) {
  QList<Shade> result;
  // The shading is read from the layouts' additional formats. These are not part of the document's
  // own character formats or text, which is why highlighting leaves toPlainText() unchanged.
  for(QTextBlock b = document.begin(); b.isValid(); b = b.next())
    for(const auto& f : b.layout()->formats())
      result << Shade{b.blockNumber(), f.start, f.length, f.format.background().color()};
  return result;
}

QColor withAlpha(QColor c, float alpha) {
  c.setAlphaF(alpha);
  return c;
}

// The default weight of 1 gives an alpha of 0.5, the "half" colour that the table rows expect.
WordAlignment range(std::uint64_t begin, std::uint64_t end, float prob = 1.0f) {
  return {begin, end, prob};
}

// The UTF-16 position of a code-point index, through Qt's own UCS-4 conversion.
int qtPosition(const QString& text, std::uint64_t index) {
  // Counting in UCS-4 gives one element per code point. An emoji followed by "a" has 2 elements,
  // and index 1 maps to UTF-16 position 2. An index past the end is cut to the length.
  const QVector<uint> ucs4 = text.toUcs4();
  return QString::fromUcs4(ucs4.constData(), static_cast<int>(std::min<std::uint64_t>(index, ucs4.size()))).size();
}

}  // namespace

// Lets the list travel through QVariant, which the "expected" column and QFETCH need. The macro
// has to stand outside every namespace, after Shade is known.
Q_DECLARE_METATYPE(QList<Shade>)

void AlignmentTest::initTestCase() {
  // The spies store signal arguments as QVariants, so both argument types must be registered
  // before the first spy is made.
  qRegisterMetaType<QVector<WordAlignment>>("QVector<WordAlignment>");
  qRegisterMetaType<Translation::Direction>("Translation::Direction");
}

// The alpha is half the weight: 1.0 shades at 0.5 and 0.1 at 0.05.
void AlignmentTest::shadesWithProbabilityAlpha() {
  QTextDocument document(QStringLiteral("Hello wide world"));
  AlignmentHighlighter highlighter;
  highlighter.setDocument(&document);
  highlighter.highlight({range(0, 5, 1.0f), range(11, 16, 0.1f)});
  const QColor blue(Qt::blue);
  QCOMPARE(shades(document), (QList<Shade>{{0, 0, 5, withAlpha(blue, 0.5f)}, {0, 11, 5, withAlpha(blue, 0.05f)}}));
  // Eight bits cannot hold 0.05: 12/255 is about 0.047 and 13/255 about 0.051. Getting 50 here
  // shows that the colour keeps its finer alpha.
  QCOMPARE(qRound(shades(document).at(1).colour.alphaF() * 1000), 50);

  // A new colour repaints the present ranges at once, without another highlight() call, and keeps
  // their alpha.
  highlighter.setColor(QColor(237, 212, 0));
  QCOMPARE(shades(document).at(0).colour, withAlpha(QColor(237, 212, 0), 0.5f));
  QCOMPARE(document.toPlainText(), QStringLiteral("Hello wide world"));

  highlighter.highlight({});
  QVERIFY(shades(document).isEmpty());
}

void AlignmentTest::walkAcrossBlocks_data() {
  // Three lines: "one" at 0, "two" at 4, "three" at 8.
  QTest::addColumn<QVector<WordAlignment>>("before");
  // "before" is highlighted first and "after" second, so each row also checks that the first
  // shading is gone.
  QTest::addColumn<QVector<WordAlignment>>("after");
  QTest::addColumn<QList<Shade>>("expected");
  // Ranges count over the whole document, shades within a block. Range 9 to 12 lies in the block
  // that starts at 8, so it becomes start 1, length 3.
  const QColor half = withAlpha(Qt::blue, 0.5f);
  QTest::newRow("into a later block") << QVector<WordAlignment>{} << QVector<WordAlignment>{range(9, 12)}
                                      << QList<Shade>{{2, 1, 3, half}};
  // The walk may not end with the last new range: the old shading sits two blocks further on.
  QTest::newRow("new range before the old one clears it")
      << QVector<WordAlignment>{range(8, 13)} << QVector<WordAlignment>{range(0, 3)} << QList<Shade>{{0, 0, 3, half}};
  // Here the walk has to begin before the first new range, at the block that the old one shaded.
  QTest::newRow("old range before the new one is cleared")
      << QVector<WordAlignment>{range(0, 3)} << QVector<WordAlignment>{range(4, 7)} << QList<Shade>{{1, 0, 3, half}};
  QTest::newRow("several blocks") << QVector<WordAlignment>{range(4, 7)}
                                  << QVector<WordAlignment>{range(0, 1), range(1, 3), range(8, 10)}
                                  << QList<Shade>{{0, 0, 1, half}, {0, 1, 2, half}, {2, 0, 2, half}};
  QTest::newRow("cleared") << QVector<WordAlignment>{range(4, 7), range(8, 9)} << QVector<WordAlignment>{}
                           << QList<Shade>{};
}

void AlignmentTest::walkAcrossBlocks() {
  QFETCH(QVector<WordAlignment>, before);
  QFETCH(QVector<WordAlignment>, after);
  QFETCH(QList<Shade>, expected);
  QTextDocument document(QStringLiteral("one\ntwo\nthree"));
  AlignmentHighlighter highlighter;
  highlighter.setDocument(&document);
  highlighter.highlight(before);
  highlighter.highlight(after);
  QCOMPARE(shades(document), expected);
}

void AlignmentTest::walkStartsAtFirstRange() {
  // Blocks before the first range are not visited: a format set there by someone else stays.
  QTextDocument document(QStringLiteral("one\ntwo\nthree"));
  QTextLayout::FormatRange foreign;
  foreign.start = 0;
  foreign.length = 1;
  foreign.format.setBackground(Qt::red);
  // Set directly on the layout, where the highlighter puts its own formats, so a visit to this
  // block would replace it.
  document.begin().layout()->setFormats({foreign});
  AlignmentHighlighter highlighter;
  highlighter.setDocument(&document);
  highlighter.highlight({range(9, 12)});
  // One format is the foreign red one in the first block, the other the new shading in the third.
  QCOMPARE(shades(document).size(), 2);
  QCOMPARE(shades(document).at(0).colour, QColor(Qt::red));
  // Two empty lists walk no block at all (a walk would clear the foreign format).
  AlignmentHighlighter idle;
  idle.setDocument(&document);
  idle.highlight({});
  QCOMPARE(shades(document).at(0).colour, QColor(Qt::red));
}

void AlignmentTest::unsortedRangesAreSorted() {
  QTextDocument document(QStringLiteral("one\ntwo\nthree"));
  AlignmentHighlighter highlighter;
  highlighter.setDocument(&document);
  // The walk goes forward through the blocks, so the ranges must be in order of their begins.
  // Taking 0 to 3 while standing in the block that starts at 8 would give a start of -8.
  highlighter.highlight({range(8, 13, 0.2f), range(0, 3, 1.0f), range(4, 7, 1.0f)});
  const QList<Shade> got = shades(document);
  QCOMPARE(got.size(), 3);
  for(const Shade& s : got)
    QVERIFY(s.start >= 0);
  // Sorting moves the weight along with its range: 0.2 stays with 8 to 13 and gives an alpha of
  // 0.1.
  QCOMPARE(got.at(2), (Shade{2, 0, 5, withAlpha(Qt::blue, 0.1f)}));
}

void AlignmentTest::setDocumentAndDestruction() {
  QTextDocument first(QStringLiteral("first text")), second(QStringLiteral("second text"));
  auto highlighter = std::make_unique<AlignmentHighlighter>();
  highlighter->setDocument(&first);
  highlighter->highlight({range(0, 5)});
  // Setting the same document again keeps the shading; changing to another document clears it from
  // the old one.
  highlighter->setDocument(&first);
  QCOMPARE(shades(first).size(), 1);
  highlighter->setDocument(&second);
  QVERIFY(shades(first).isEmpty());
  highlighter->highlight({range(7, 11)});
  QCOMPARE(shades(second).size(), 1);
  // Destroying the highlighter also removes its shading from a document that lives on.
  highlighter.reset();
  QVERIFY(shades(second).isEmpty());

  // A document that goes away ends the work on it.
  AlignmentHighlighter survivor;
  {
    QTextDocument gone(QStringLiteral("brief"));
    survivor.setDocument(&gone);
    survivor.highlight({range(0, 2)});
  }
  // The document was destroyed with the block above. Both calls must do nothing with it, although
  // ranges had been set on it.
  survivor.highlight({range(0, 1)});
  survivor.setColor(Qt::green);
}

void AlignmentTest::positionsFollowCodePoints_data() {
  QTest::addColumn<QString>("source");
  QTest::addColumn<bool>("reversed");
  QTest::addColumn<QString>("word");
  QTest::newRow("plain") << "Hello wide world." << false << "world";
  QTest::newRow("after an emoji") << QString::fromUtf8("\xF0\x9F\x98\x80 Hello wide world.") << false << "world";
  // Three emojis and a reversed word order keep source and target positions apart, so using one
  // text's offsets on the other would show.
  QTest::newRow("emojis, reordered") << QString::fromUtf8(
      "\xF0\x9F\x98\x80\xF0\x9F\x8E\x89 Hello \xF0\x9F\x8C\x8D wide world.")
                                     << true << "wide";
}

void AlignmentTest::positionsFollowCodePoints() {
  QFETCH(QString, source);
  QFETCH(bool, reversed);
  QFETCH(QString, word);
  const Translation translation(qn::test::wordForWordResponse(source.toStdString(), reversed), 1);
  const QString target = translation.translation();

  // The cursor inside the word, as a Qt cursor reports it.
  const int cursor = source.indexOf(word) + 2;
  const int index = codePointPosition(source, cursor);
  QCOMPARE(qtPosition(source, index), cursor);
  const QVector<WordAlignment> raw = translation.alignments(Translation::SourceToTarget, index, index);
  QVERIFY(!raw.isEmpty());
  // The ranges lie in the target, so the target text and not the source decides how far they
  // shift.
  const QVector<WordAlignment> converted = toUtf16Ranges(raw, target);
  QCOMPARE(converted.size(), raw.size());
  for(int i = 0; i < raw.size(); ++i) {
    QCOMPARE(converted[i].begin, std::uint64_t(qtPosition(target, raw[i].begin)));
    QCOMPARE(converted[i].end, std::uint64_t(qtPosition(target, raw[i].end)));
    QCOMPARE(converted[i].prob, raw[i].prob);
  }
  QVERIFY(target.mid(int(converted[0].begin), int(converted[0].end - converted[0].begin)).contains(word));
  QCOMPARE(utf16Position(target, raw[0].begin), int(converted[0].begin));

  // The shading lands on the word in the output box.
  QPlainTextEdit output;
  output.setPlainText(target + QLatin1Char('\n'));
  AlignmentHighlighter highlighter;
  highlighter.setDocument(output.document());
  highlighter.highlight(converted);
  const QList<Shade> got = shades(*output.document());
  QCOMPARE(got.size(), converted.size());
  // Trimmed, so that a blank shaded together with the word does not matter.
  QCOMPARE(target.mid(got[0].start, got[0].length).trimmed(), word);
}

void AlignmentTest::workerAnswersEmptyTranslation() {
  AlignmentWorker worker;
  QSignalSpy ready(&worker, &AlignmentWorker::ready);
  // Even a request with nothing to look up, and with its positions reversed, gets an answer; the
  // direction comes back with it.
  worker.query(Translation(), Translation::TargetToSource, 3, 1);
  // Polled: the answer comes from the worker's thread and may precede a wait() begun after it.
  QTRY_VERIFY_WITH_TIMEOUT(!ready.isEmpty(), 30000);
  QCOMPARE(ready.count(), 1);
  QVERIFY(ready.at(0).at(0).value<QVector<WordAlignment>>().isEmpty());
  QCOMPARE(ready.at(0).at(1).value<Translation::Direction>(), Translation::TargetToSource);
}

void AlignmentTest::workerAnswersOnlyNewest() {
  const Translation translation(qn::test::wordForWordResponse("alpha beta gamma delta."), 1);
  auto worker = std::make_unique<AlignmentWorker>();
  QSemaphore entered, proceed, answered;
  std::atomic<int> taken{0};
  // The hook runs on the worker's thread. It is set before the first query, so that the worker
  // cannot be reading it meanwhile.
  worker->beforeAnswer = [&] {
    if(taken++ == 0) {
      entered.release();
      proceed.acquire();
    }
  };
  QList<std::uint64_t> begins;  // written on the worker thread, read after it has ended
  // A direct connection runs the lambda on the worker's thread. The test thread blocks on
  // semaphores without running an event loop, so a queued call would not arrive and acquire(2)
  // would wait forever.
  connect(
      worker.get(), &AlignmentWorker::ready, worker.get(),
      [&](QVector<WordAlignment> alignments, Translation::Direction) {
        begins << (alignments.isEmpty() ? ~0ull : alignments.first().begin);
        answered.release();
      },
      Qt::DirectConnection);

  worker->query(translation, Translation::SourceToTarget, 1, 1);  // alpha, held busy
  // Waits until the worker has taken alpha out of the slot. Without this, beta could replace alpha
  // and the first answer would be for another word.
  entered.acquire();
  worker->query(translation, Translation::SourceToTarget, 7, 7);    // beta, replaced
  worker->query(translation, Translation::SourceToTarget, 13, 13);  // gamma
  QVERIFY(worker->hasPending());
  proceed.release();
  // Two answers are due, alpha's and gamma's. Destroying the worker before both have come could
  // drop gamma.
  answered.acquire(2);
  worker.reset();
  // The hook ran twice for three queries, so beta was not even taken up.
  QCOMPARE(taken.load(), 2);
  const QVector<WordAlignment> alpha = translation.alignments(Translation::SourceToTarget, 1, 1);
  const QVector<WordAlignment> gamma = translation.alignments(Translation::SourceToTarget, 13, 13);
  QCOMPARE(begins, (QList<std::uint64_t>{alpha.first().begin, gamma.first().begin}));
}

void AlignmentTest::workerDropsPendingOnDestruction() {
  // A raw pointer, because the hook uses it while the destructor runs; reset() on a unique_ptr
  // stores null before it deletes.
  auto* worker = new AlignmentWorker;
  QSemaphore entered;
  std::atomic<int> taken{0}, answers{0};
  std::atomic<bool> posted{false};
  worker->beforeAnswer = [&] {
    if(taken++ == 0) {
      entered.release();
      // Held until the second request waits and the destructor has emptied the slot again.
      while(!posted)
        std::this_thread::yield();
      while(worker->hasPending())
        std::this_thread::yield();
    }
  };
  connect(
      worker, &AlignmentWorker::ready, worker, [&] { ++answers; }, Qt::DirectConnection);
  worker->query(Translation(), Translation::SourceToTarget, 0, 0);
  entered.acquire();
  worker->query(Translation(), Translation::TargetToSource, 0, 0);
  // Set after the second query, so that the hook sees the slot full first and then waits for the
  // destructor to empty it. Otherwise it could find the slot empty too early and go on.
  posted = true;
  delete worker;
  // The request in progress is still answered; the one that waited is neither taken up nor
  // answered.
  QCOMPARE(taken.load(), 1);
  QCOMPARE(answers.load(), 1);
}

QTEST_MAIN(AlignmentTest)
#include "alignment_test.moc"
