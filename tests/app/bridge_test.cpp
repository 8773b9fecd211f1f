/*
 * Tests of TavrinInterface against a real micro model, and of the wordsPerSecond helper. A
 * Recorder turns the bridge's signals into one ordered list of strings, and the tests drive the
 * bridge with setModel, translate and enqueue, pump the event loop until a condition holds, then
 * check that list. Progress is mostly measured in "idle" events: a load ends with one and so does
 * a translated text, so the counts the tests wait for add up over a test. Each Recorder belongs to
 * the thread that runs the test and sees signals only while that thread processes events.
 */
#include "src/TavrinInterface.h"
#include "tests/app/app_environment.h"

#include "tavrin/common/logging.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>

#include <climits>
#include <functional>
#include <memory>

namespace {

// Collects the bridge's signals on the test's thread, through queued connections.
class Recorder : public QObject {
public:
  // Queued connections run these lambdas in the recorder's own thread, during processEvents, so
  // the lists need no lock. The events keep the order in which they were queued, which the tests
  // compare by index.
  explicit Recorder(TavrinInterface& bridge) {
    connect(
        &bridge, &TavrinInterface::pendingChanged, this, [this](bool busy) { events << (busy ? "busy" : "idle"); },
        Qt::QueuedConnection);
    connect(
        &bridge, &TavrinInterface::translationReady, this,
        [this](Translation t) {
          events << "ready:" + t.translation();
          translations << t;
        },
        Qt::QueuedConnection);
    connect(
        &bridge, &TavrinInterface::error, this, [this](QString message) { events << "error:" + message; },
        Qt::QueuedConnection);
    connect(
        &bridge, &TavrinInterface::modelLoadFailed, this,
        [this](QString directory, QString kept, QString message) {
          events << "failed:" + message;
          failures << QStringList{directory, kept};
        },
        Qt::QueuedConnection);
  }
  // Delivers events until the condition holds; the deadline only guards against a hang.
  bool waitFor(const std::function<bool()>& condition) {
    // The limit is ten minutes in milliseconds. It is this long so that a slow machine does not
    // fail a test that would still finish.
    QDeadlineTimer deadline(600000);
    while(!condition() && !deadline.hasExpired())
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // Asked once more, so a condition met by the last round of events counts even if the deadline
    // passed meanwhile.
    return condition();
  }
  // Counts every idle since the recorder was made or its events were last cleared, not those since
  // the previous call. Callers therefore pass a running total.
  bool waitForIdle(int count) {
    return waitFor([&] { return events.count("idle") >= count; });
  }
  QStringList events;
  QList<Translation> translations;
  QList<QStringList> failures;  // the directory that failed, the one kept
};

// Makes a fresh copy of the micro model under the test's data folder, so that a test may delete or
// cut its files without touching the original. An earlier copy is removed first because
// QFile::copy does not overwrite. The check is an EXPECT since a fatal ASSERT cannot be used in a
// function that returns a value.
QString copyMicroModel(const QString& name) {
  const QString dir = qn::test::dataHome() + "/" + name;
  QDir(dir).removeRecursively();
  QDir().mkpath(dir);
  for(const QString& file : QDir(QN_MICRO_MODEL_DIR).entryList(QDir::Files))
    EXPECT_TRUE(QFile::copy(QN_MICRO_MODEL_DIR "/" + file, dir + "/" + file));
  return dir;
}

class BridgeTest : public ::testing::Test {
protected:
  void SetUp() override {
    tavrin::enableThrowOnAbort();
    micro = copyMicroModel("micro");
  }
  QString micro;
  // The first value is the number of workers, which the tests below change to 1 and to 0.
  EngineSettings settings{2, 64, true};
};

// The five events are busy and idle for the load, then busy, ready and idle for "Hello". A text
// kept from before the load, or an event caused by the empty model name, would make the list
// longer.
TEST_F(BridgeTest, TextsBeforeAModelAreIgnored) {
  TavrinInterface bridge;
  Recorder recorder(bridge);
  bridge.translate("ignored before any model");
  bridge.setModel("", settings);
  bridge.translate("ignored after an empty model");
  bridge.setModel(micro, settings);
  ASSERT_TRUE(recorder.waitForIdle(1));
  bridge.translate("Hello");
  ASSERT_TRUE(recorder.waitForIdle(2));
  ASSERT_EQ(recorder.events.size(), 5) << recorder.events.join(" | ").toStdString();
  EXPECT_EQ(recorder.events[0], "busy");
  EXPECT_EQ(recorder.events[1], "idle");
  EXPECT_EQ(recorder.events[2], "busy");
  EXPECT_TRUE(recorder.events[3].startsWith("ready:"));
  EXPECT_EQ(recorder.events[4], "idle");
  // The speed is rounded up, so a text with at least one word cannot show 0.
  EXPECT_GE(recorder.translations[0].wordsPerSecond(), 1);
  EXPECT_FALSE(recorder.translations[0].alignments(Translation::SourceToTarget, 0, 5).isEmpty());
}

// Shows that model() follows the last request and not the model actually loaded, so it must not be
// used to tell which model translates.
TEST_F(BridgeTest, ModelIsTheDirectoryLastGiven) {
  TavrinInterface bridge;
  Recorder recorder(bridge);
  EXPECT_EQ(bridge.model(), QString());
  // Taken at once, before the worker gets to it, and kept when its load fails.
  const QString missing = qn::test::dataHome() + "/not-a-model";
  bridge.setModel(micro, settings);
  EXPECT_EQ(bridge.model(), micro);
  bridge.setModel(missing, settings);
  EXPECT_EQ(bridge.model(), missing);
  // Waits for the failure itself, so the test does not depend on how many busy and idle events the
  // two requests cause.
  ASSERT_TRUE(recorder.waitFor([&] { return !recorder.events.filter("failed:").isEmpty(); }));
  EXPECT_EQ(bridge.model(), missing);
  bridge.setModel("", settings);
  EXPECT_EQ(bridge.model(), QString());
}

// A text given by translate replaces one still waiting, unlike enqueue, which keeps them all.
TEST_F(BridgeTest, OnlyTheNewestTextIsTranslated) {
  TavrinInterface bridge;
  Recorder recorder(bridge);
  bridge.setModel(micro, settings);
  bridge.translate("first");
  bridge.translate("second");
  bridge.translate("third");
  ASSERT_TRUE(recorder.waitFor([&] { return !recorder.translations.isEmpty() && recorder.events.last() == "idle"; }));
  // The load outlasts the three calls: at most the first got in before the others replaced it.
  ASSERT_TRUE(recorder.waitFor([&] { return recorder.events.count("busy") == recorder.events.count("idle"); }));
  // One translation if "third" replaced both others in time, two if "first" had already been
  // taken.
  EXPECT_LE(recorder.translations.size(), 2);
  // The expected text comes from a second bridge that is given "third" alone. Its two idles are
  // the load and the text; if no translation came, value(0) gives a default one and the result is
  // an empty string instead of an access out of range.
  const QString expected = [&] {
    TavrinInterface reference;
    Recorder r(reference);
    reference.setModel(micro, settings);
    reference.translate("third");
    EXPECT_TRUE(r.waitForIdle(2));
    return r.translations.value(0).hasResponse() ? r.translations[0].translation() : QString();
  }();
  EXPECT_EQ(recorder.translations.last().translation(), expected);
}

// Every queued text is answered, in the order given: short texts answered at once from the cache
// wait behind a long one ahead of them that the workers translate, also when they arrive while
// it runs. (A translation can depend on the sentences it is batched with; cached ones do not.)
TEST_F(BridgeTest, QueuedTextsAreAllAnsweredInOrder) {
  QString longText;
  for(int i = 0; i < 200; ++i)
    longText += QString("Sentence number %1 is here. ").arg(i);
  const QStringList shortTexts = {"Hello", "The house is small.", "Good morning"};
  TavrinInterface bridge;
  Recorder recorder(bridge);
  bridge.setModel(micro, settings);
  QStringList alone;
  // Translating each short text by itself first gives the reference answers and fills the cache.
  // Waiting for each answer before the next text keeps them out of a common batch.
  for(const QString& text : shortTexts) {
    bridge.enqueue(text);
    ASSERT_TRUE(recorder.waitFor([&] { return recorder.translations.size() == alone.size() + 1; }));
    alone << recorder.translations.last().translation();
  }
  recorder.translations.clear();
  for(const QString& text : {longText, shortTexts[0], QString(), shortTexts[1]})
    bridge.enqueue(text);
  ASSERT_TRUE(recorder.waitFor([&] { return !recorder.translations.isEmpty(); }));
  bridge.enqueue(shortTexts[2]);
  // The five answers are those for the long text, "Hello", the empty text and the other two short
  // ones. The empty text must be answered in its place like the rest.
  ASSERT_TRUE(recorder.waitFor([&] { return recorder.translations.size() == 5; }))
      << recorder.events.join(" | ").toStdString();
  QStringList got;
  for(const Translation& t : recorder.translations)
    got << t.translation();
  // The long text's answer is left out of the exact comparison and only checked loosely below:
  // more than 100 sentence ends for 200 sentences.
  EXPECT_EQ(got.mid(1), (QStringList{alone[0], "", alone[1], alone[2]}));
  EXPECT_GT(got[0].count(". "), 100) << got[0].toStdString();
}

// With a model set, an empty text is answered rather than ignored, and its speed stays 0 instead
// of being rounded up to 1.
TEST_F(BridgeTest, EmptyTextGivesAnEmptyTranslationAtSpeedZero) {
  TavrinInterface bridge;
  Recorder recorder(bridge);
  bridge.setModel(micro, settings);
  bridge.translate("");
  ASSERT_TRUE(recorder.waitForIdle(2));
  ASSERT_EQ(recorder.translations.size(), 1);
  EXPECT_EQ(recorder.translations[0].translation(), "");
  EXPECT_EQ(recorder.translations[0].wordsPerSecond(), 0);
}

TEST_F(BridgeTest, FailedLoadKeepsTheOldModel) {
  const QString empty = qn::test::dataHome() + "/no-config";
  QDir().mkpath(empty);
  TavrinInterface bridge;
  Recorder recorder(bridge);
  bridge.setModel(micro, settings);
  bridge.translate("Hello");
  ASSERT_TRUE(recorder.waitForIdle(2));
  ASSERT_EQ(recorder.translations.size(), 1);
  const QString before = recorder.translations[0].translation();

  // A null message marks a load that should succeed.
  struct Case {
    QString dir;
    const char* message;
  };
  // The order matters: the directory without a config fails first, then the working model is given
  // again, and after both "Hello" must translate as it did at the start.
  for(const Case& c :
      {Case{empty, "You need to provide at least one model file or a config file"}, Case{micro, nullptr}}) {
    // Clearing restarts the idle count, so in each round the first idle is the model request and
    // the second is the text.
    recorder.events.clear();
    bridge.setModel(c.dir, settings);
    ASSERT_TRUE(recorder.waitForIdle(1));
    if(c.message) {
      // The three events are busy, failed and idle, which puts the failure at index 1.
      ASSERT_EQ(recorder.events.size(), 3) << recorder.events.join(" | ").toStdString();
      EXPECT_TRUE(recorder.events[1].startsWith("failed:")) << recorder.events[1].toStdString();
      EXPECT_TRUE(recorder.events[1].contains(c.message)) << recorder.events[1].toStdString();
    }
    bridge.translate("Hello");
    ASSERT_TRUE(recorder.waitForIdle(2));
    EXPECT_EQ(recorder.translations.last().translation(), before);
  }
}

// The failure names the model still loaded; a text waiting when the load failed is dropped, not
// given to that model, while one given after the failure is its to translate.
TEST_F(BridgeTest, AFailedLoadNamesTheModelKeptAndDropsTheWaitingText) {
  const QString empty = qn::test::dataHome() + "/no-config";
  QDir().mkpath(empty);
  QString longText;
  for(int i = 0; i < 3000; ++i)
    longText += QString("Sentence number %1 is here. ").arg(i);
  for(const QString& before : {micro, QString()}) {
    SCOPED_TRACE(before.isEmpty() ? "nothing loaded before" : "the micro model loaded before");
    TavrinInterface bridge;
    Recorder recorder(bridge);
    // The idle total expected so far. With a model before, the load, the long text and the failed
    // load make it 3 when the failure is checked, and the last "Hello" makes it 4; without one the
    // totals are 1 and 2. The dropped text adds none.
    int idle = 0;
    if(!before.isEmpty()) {
      bridge.setModel(before, settings);
      ASSERT_TRUE(recorder.waitForIdle(++idle));
      // The worker is kept busy, so that the text below waits for it ahead of the failing load.
      bridge.translate(longText);
      ASSERT_TRUE(recorder.waitFor([&] { return recorder.events.count("busy") == 2; }));
      ++idle;
    }
    bridge.translate("Hello");
    bridge.setModel(empty, settings);
    ASSERT_TRUE(recorder.waitForIdle(++idle));
    ASSERT_EQ(recorder.failures.size(), 1) << recorder.events.join(" | ").toStdString();
    EXPECT_EQ(recorder.failures[0], (QStringList{empty, before}));
    // The long text must not be answered either, since the new model request gives it up while it
    // runs.
    EXPECT_TRUE(recorder.translations.isEmpty()) << recorder.events.join(" | ").toStdString();
    bridge.translate("Hello");
    ASSERT_TRUE(recorder.waitForIdle(++idle));
    // With nothing loaded before, the text still ends in an idle but has no model to translate it.
    EXPECT_EQ(recorder.translations.size(), before.isEmpty() ? 0 : 1) << recorder.events.join(" | ").toStdString();
  }
}

// The model in use, given again with its settings, is not read again: going back to it works
// even when its folder has gone meanwhile. Other settings read it again.
TEST_F(BridgeTest, TheModelInUseGivenAgainIsNotReadAgain) {
  for(const bool sameSettings : {true, false}) {
    SCOPED_TRACE(sameSettings ? "the same settings" : "other settings");
    const QString copy = copyMicroModel("in-use");
    TavrinInterface bridge;
    Recorder recorder(bridge);
    bridge.setModel(copy, settings);
    ASSERT_TRUE(recorder.waitForIdle(1));
    ASSERT_TRUE(QDir(copy).removeRecursively());
    // The other settings differ only in the number of workers, 1 instead of 2, and that alone must
    // cause a new read, which fails because the folder is gone.
    bridge.setModel(copy, sameSettings ? settings : EngineSettings{1, 64, true});
    ASSERT_TRUE(recorder.waitForIdle(2));
    if(sameSettings) {
      EXPECT_EQ(recorder.events, (QStringList{"busy", "idle", "busy", "idle"}));
    } else {
      ASSERT_EQ(recorder.failures.size(), 1) << recorder.events.join(" | ").toStdString();
      // The directory that failed and the one kept are the same here: the read from disk failed,
      // while the model already in memory stays.
      EXPECT_EQ(recorder.failures[0], (QStringList{copy, copy}));
    }
    // Either way the model loaded at first translates.
    bridge.translate("Hello");
    ASSERT_TRUE(recorder.waitForIdle(3));
    EXPECT_EQ(recorder.translations.size(), 1) << recorder.events.join(" | ").toStdString();
  }
}

// Only the model file is cut to half; the rest of the directory stays whole. The test expects the
// error signal here, where a directory without a config gives modelLoadFailed.
TEST_F(BridgeTest, TruncatedModelIsAnError) {
  const QString truncated = copyMicroModel("truncated");
  QFile bin(truncated + "/model.ridgemul8.bin");
  ASSERT_TRUE(bin.resize(bin.size() / 2));
  TavrinInterface bridge;
  Recorder recorder(bridge);
  bridge.setModel(truncated, settings);
  bridge.translate("Hello");
  ASSERT_TRUE(recorder.waitFor(
      [&] { return recorder.events.filter("error:").size() == 1 && recorder.events.last() == "idle"; }));
  EXPECT_TRUE(recorder.translations.isEmpty()) << recorder.events.join(" | ").toStdString();
}

// The directory is good and only the settings are wrong, so the failure must leave the engine with
// its earlier settings in use. The idles are the load, "Hello", the failed request and "Hello"
// again, which gives two translations.
TEST_F(BridgeTest, ZeroWorkersIsAnErrorAndKeepsTheOldModel) {
  TavrinInterface bridge;
  Recorder recorder(bridge);
  bridge.setModel(micro, settings);
  bridge.translate("Hello");
  ASSERT_TRUE(recorder.waitForIdle(2));
  bridge.setModel(micro, EngineSettings{0, 64, false});
  ASSERT_TRUE(recorder.waitForIdle(3));
  EXPECT_TRUE(recorder.events.contains("failed:Number of workers should be at least 1 in a threaded workflow"));
  bridge.translate("Hello");
  ASSERT_TRUE(recorder.waitForIdle(4));
  EXPECT_EQ(recorder.translations.size(), 2);
}

// Even the same model with the same settings counts as a change that ends the running text. The
// third idle belongs to that second request, after those of the load and of the abandoned text.
TEST_F(BridgeTest, ModelChangeGivesUpARunningTranslation) {
  QString longText;
  for(int i = 0; i < 3000; ++i)
    longText += QString("Sentence number %1 is here. ").arg(i);
  TavrinInterface bridge;
  Recorder recorder(bridge);
  bridge.setModel(micro, settings);
  ASSERT_TRUE(recorder.waitForIdle(1));
  bridge.translate(longText);
  ASSERT_TRUE(recorder.waitFor([&] { return recorder.events.count("busy") == 2; }));  // the text is running
  bridge.setModel(micro, settings);
  ASSERT_TRUE(recorder.waitForIdle(3));
  EXPECT_TRUE(recorder.translations.isEmpty()) << recorder.events.join(" | ").toStdString();
  bridge.translate("Hello");
  ASSERT_TRUE(recorder.waitForIdle(4));
  EXPECT_EQ(recorder.translations.size(), 1);
}

// The recorder outlives the bridge here, unlike in the other tests, so that it can still receive
// what the bridge queued before it was destroyed.
TEST_F(BridgeTest, DestroyingWhileLoadingReportsNothing) {
  auto bridge = std::make_unique<TavrinInterface>();
  Recorder recorder(*bridge);
  bridge->setModel(micro, settings);
  bridge->translate("Hello");
  ASSERT_TRUE(recorder.waitFor([&] { return !recorder.events.isEmpty(); }));  // the load has begun
  bridge.reset();                                                             // waits for the load, then drops the text
  // Delivers what is still queued; without this a wrongly sent translation would go unnoticed.
  QCoreApplication::processEvents();
  EXPECT_TRUE(recorder.translations.isEmpty()) << recorder.events.join(" | ").toStdString();
}

// Results are rounded up and capped at INT_MAX: 10 words in 3 seconds are 3.33 and give 4, while 1
// word in exactly 1 second stays 1. No words give 0 even in no time, and 5 words in no time give
// the cap instead of a division by zero.
TEST(WordsPerSecond, RoundsUpAndSurvivesEdges) {
  struct Case {
    int words;
    std::int64_t nanoseconds;
    int speed;
  };
  for(const Case& c : {Case{12, 500000000, 24}, Case{10, 3000000000LL, 4}, Case{0, 0, 0}, Case{0, 1000, 0},
                       Case{5, 0, INT_MAX}, Case{INT_MAX, 1, INT_MAX}, Case{1, 1000000000, 1}})
    EXPECT_EQ(wordsPerSecond(c.words, c.nanoseconds), c.speed) << c.words << " words in " << c.nanoseconds;
}

}  // namespace
