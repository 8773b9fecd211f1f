/*
 * Drives Network's file downloads and plain gets against a local RepositoryServer and checks what
 * its signals report, which requests were sent and what is left in the temporary folder. The
 * helper download() turns the asynchronous signals into one Outcome value, which the table-driven
 * test and several single tests then examine. One server is shared by the whole suite, so a test
 * that counts requests compares with the count taken just before its own download. The event loops
 * and deferred deletions need a QCoreApplication to exist before the tests run.
 */
#include "src/Network.h"
#include "tests/support/repository_server.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QNetworkReply>
#include <QTimer>

#include <algorithm>
#include <cctype>
#include <memory>
#include <vector>

namespace {

// A missing fixture is reported by EXPECT, not ASSERT, because ASSERT returns without a value and
// so cannot stand in a function that returns one; the caller then goes on with an empty array.
QByteArray fixtureArchive() {
  QFile file(QStringLiteral(QN_REPOSITORY_FIXTURE "/en-de-tiny.tar.gz"));
  EXPECT_TRUE(file.open(QIODevice::ReadOnly));
  return file.readAll();
}

QByteArray sha256(const QByteArray& bytes) {
  return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
}

// What one download reported.
struct Outcome {
  // False when downloadFile gave no reply; download() then does not wait in its event loop.
  bool replied = false;
  std::vector<QString> errors;
  int completions = 0;
  QString filename;
  // The start value -1 is no file position, so a later check for 0 proves both that the completion
  // handler ran and that the file was handed over rewound.
  qint64 position = -1;
  QByteArray content;
  QVariant extradata;
};

// Runs one download to its end (a completion or an error) and lets the deferred deletes run.
Outcome download(Network& network, const QUrl& url, const QByteArray& digest, QFile* file = nullptr) {
  // The handlers below write to these locals by reference. As context is declared last it is
  // destroyed first, which disconnects both handlers before the loop and the outcome they use are
  // gone; a later signal from the network cannot reach them.
  Outcome outcome;
  QEventLoop loop;
  QObject context;
  QObject::connect(&network, &Network::error, &context, [&](const QString& text, const QVariant& extra) {
    outcome.errors.push_back(text);
    outcome.extradata = extra;
    loop.quit();
  });
  QObject::connect(&network, &Network::downloadComplete, &context,
                   [&](QFile* done, const QString& name, const QVariant& extra) {
                     ++outcome.completions;
                     outcome.filename = name;
                     // The position is taken before readAll moves it. The content is read here,
                     // not after the loop, because a temporary download disappears together with
                     // its reply.
                     outcome.position = done->pos();
                     outcome.content = done->readAll();
                     outcome.extradata = extra;
                     loop.quit();
                   });
  QNetworkReply* reply = file != nullptr ? network.downloadFile(url, file, digest, QStringLiteral("extra"))
                                         : network.downloadFile(url, digest, QStringLiteral("extra"));
  // A refused download reports its error during the downloadFile call itself. Calling quit on a
  // loop that has not started has no effect, so entering the loop without a reply would wait for
  // the guard timer.
  outcome.replied = reply != nullptr;
  if(outcome.replied) {
    // A guard against a hang only; no test depends on how long a transfer takes.
    QTimer::singleShot(120000, &loop, &QEventLoop::quit);
    loop.exec();
  }
  // Deferred deletions are not delivered by processEvents outside an event loop, so they are sent
  // by hand. The first pass deletes what is already queued, processEvents delivers what that set
  // off, and the second pass deletes what was queued meanwhile. Without this a temporary file
  // could still be there when a test looks.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QCoreApplication::processEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  return outcome;
}

// Hidden entries are not listed, since the filter lacks QDir::Hidden.
QStringList temporaryFiles() {
  return QDir(QDir::tempPath()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
}

class NetworkTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { server = std::make_unique<qn::test::RepositoryServer>(QN_REPOSITORY_FIXTURE); }
  static void TearDownTestSuite() { server.reset(); }
  // GoogleTest leaves out a test's body when SetUp fails fatally, so no test here runs against a
  // server that has no port.
  void SetUp() override { ASSERT_NE(server->port(), 0); }

  static std::unique_ptr<qn::test::RepositoryServer> server;
};
std::unique_ptr<qn::test::RepositoryServer> NetworkTest::server;

// One download and what it must report: a completion with a file name, or one error text.
struct Case {
  const char* label;
  const char* path;
  // Selects the digest handed to downloadFile. Wrong and OfEmpty both lead to the same fixed 32
  // bytes, while Truncated passes the first 16 bytes of the real digest.
  enum Digest { Right, Wrong, Truncated, OfEmpty, LastByteWrong } digest;
  const char* filename;  // a completion when set
  const char* error;     // else the exact error, with {url}, {right} (the digest's hex), {cut}, {late}, {size}
  // Set where the text after the URL is left unchecked and just the beginning must agree.
  bool errorIsPrefix = false;
};

// The label also becomes part of the test's name, so labels must stay distinct once their blanks
// are replaced. In the redirect row the file size of 5 shows that the body of the redirect answer
// itself was hashed, not the archive it points to.
const Case kCases[] = {
    {"matching", "/en-de-tiny.tar.gz", Case::Right, "en-de-tiny.tar.gz", nullptr},
    {"blank in the name", "/as/en%20de-tiny.tar.gz?en-de-tiny.tar.gz", Case::Right, "en de-tiny.tar.gz", nullptr},
    {"mismatch", "/en-de-tiny.tar.gz", Case::Wrong, nullptr,
     "The cryptographic hash of {url} does not match the provided hash.\nExpected: "
     "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff\nActual: {right}\nFile size: {size}"},
    {"empty body", "/empty", Case::OfEmpty, nullptr,
     "The cryptographic hash of {url} does not match the provided hash.\nExpected: "
     "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff\nActual: "
     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\nFile size: 0"},
    {"truncated digest", "/en-de-tiny.tar.gz", Case::Truncated, nullptr,
     "The cryptographic hash of {url} does not match the provided hash.\nExpected: {cut}\nActual: {right}\nFile size: "
     "{size}"},
    // Equal to the real digest in its first half: every byte of the digest counts.
    {"last byte differs", "/en-de-tiny.tar.gz", Case::LastByteWrong, nullptr,
     "The cryptographic hash of {url} does not match the provided hash.\nExpected: {late}\nActual: {right}\nFile size: "
     "{size}"},
    {"redirect not followed", "/redirect/en-de-tiny.tar.gz", Case::Right, nullptr,
     "The cryptographic hash of {url} does not match the provided hash.\nExpected: {right}\nActual: "
     "5edd1832df25e2f1a72585c0ee55c1e585e7f4902eb1d15f7abf1c71c1b296ae\nFile size: 5"},
    {"not found", "/missing.tar.gz", Case::Right, nullptr, "An error occurred while downloading {url}: ", true},
    {"truncated transfer", "/truncated/en-de-tiny.tar.gz", Case::Right, nullptr,
     "An error occurred while downloading {url}: ", true},
    {"stalled transfer", "/stalled/en-de-tiny.tar.gz", Case::Right, nullptr,
     "An error occurred while downloading {url}: Timed out: no data arrived for 0.5 seconds"},
};

class DownloadTable : public NetworkTest, public ::testing::WithParamInterface<Case> {};

TEST_P(DownloadTable, ReportsTheOutcome) {
  const Case& c = GetParam();
  const QByteArray archive = fixtureArchive();
  const QByteArray right = sha256(archive);
  const QByteArray wrong = QByteArray::fromHex("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
  QByteArray late = right;
  // A SHA-256 digest has 32 bytes, so index 31 is the last. Flipping its lowest bit gives a
  // different value whatever it was, for example 0x5a becomes 0x5b. Writing to late detaches it
  // from the data it shares with right, which stays unchanged.
  late[31] = static_cast<char>(late[31] ^ 0x01);
  const QByteArray digest = c.digest == Case::Right           ? right
                            : c.digest == Case::Truncated     ? right.left(16)
                            : c.digest == Case::LastByteWrong ? late
                                                              : wrong;
  Network network;
  // These 500 milliseconds are the "0.5 seconds" that the stalled row expects in its message;
  // change them together.
  network.setTransferTimeout(500);
  const QUrl url(server->url(QString::fromLatin1(c.path)));
  const Outcome outcome = download(network, url, digest);
  ASSERT_TRUE(outcome.replied);
  EXPECT_EQ(outcome.extradata, QVariant(QStringLiteral("extra")));
  if(c.filename != nullptr) {
    // The streamed message is evaluated when the check fails, and then the list has a first
    // element to show.
    EXPECT_TRUE(outcome.errors.empty()) << outcome.errors.front().toStdString();
    EXPECT_EQ(outcome.completions, 1);
    EXPECT_EQ(outcome.filename, QString::fromUtf8(c.filename));
    EXPECT_EQ(outcome.position, 0);
    EXPECT_TRUE(outcome.content == archive);
  } else {
    EXPECT_EQ(outcome.completions, 0);
    ASSERT_EQ(outcome.errors.size(), 1u);
    // Replacing a placeholder that a row does not contain changes nothing, so one chain serves the
    // whole table. For the truncated row {cut} becomes 32 hex digits, against 64 for {right}.
    const QString expected = QString::fromUtf8(c.error)
                                 .replace("{url}", url.toString())
                                 .replace("{right}", QString::fromLatin1(right.toHex()))
                                 .replace("{cut}", QString::fromLatin1(right.left(16).toHex()))
                                 .replace("{late}", QString::fromLatin1(late.toHex()))
                                 .replace("{size}", QString::number(archive.size()));
    if(c.errorIsPrefix) {
      EXPECT_TRUE(outcome.errors.front().startsWith(expected)) << outcome.errors.front().toStdString();
    } else {
      EXPECT_EQ(outcome.errors.front().toStdString(), expected.toStdString());
    }
  }
  // The temporary archive goes with its reply, whatever the outcome.
  EXPECT_TRUE(temporaryFiles().isEmpty()) << temporaryFiles().join(' ').toStdString();
}

INSTANTIATE_TEST_SUITE_P(Network, DownloadTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           // GoogleTest accepts letters, digits and underscores in a parameter
                           // name, so "blank in the name" becomes "blank_in_the_name". The cast
                           // matters because isalnum is undefined for a negative char.
                           std::string name;
                           for(const char* p = info.param.label; *p != '\0'; ++p)
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return name;
                         });

TEST_F(NetworkTest, AnEmptyDigestIsRefusedBeforeAnythingIsSent) {
  Network network;
  // The server has already served other tests, so the proof that nothing was sent is an unchanged
  // count, not a count of zero.
  const int before = server->requests().size();
  const QUrl url(server->url(QStringLiteral("/en-de-tiny.tar.gz")));
  const Outcome outcome = download(network, url, QByteArray());
  EXPECT_FALSE(outcome.replied);
  ASSERT_EQ(outcome.errors.size(), 1u);
  EXPECT_EQ(outcome.errors.front(),
            QStringLiteral("No checksum is known for %1; it is not downloaded.").arg(url.toString()));
  EXPECT_EQ(server->requests().size(), before);
  EXPECT_TRUE(temporaryFiles().isEmpty());
}

// A file on a disk with `room` bytes left, the rest of it on the always-full device: a write that
// does not fit is taken in part and counted short with no error of its own, as Qt reports a write
// that fills a file system part of the way; the next write meets the full disk.
class NearlyFullFile : public QFile {
public:
  // On Linux /dev/full opens normally and fails writes with "No space left on device", which gives
  // a full disk without filling one.
  explicit NearlyFullFile(qint64 room) : QFile(QStringLiteral("/dev/full")), room(room) {}

protected:
  qint64 writeData(const char* data, qint64 length) override {
    // With room for 1000 bytes, a write of 5000 returns 1000 and leaves room at 0; the next write
    // goes to the device and fails. The bytes that are taken are dropped, so the content cannot be
    // read back.
    if(room == 0)
      return QFile::writeData(data, length);
    const qint64 taken = std::min(length, room);
    room -= taken;
    return taken;
  }

private:
  qint64 room;
};

// A disk that is full at once, and one that fills during a write: exactly one error, which says so.
TEST_F(NetworkTest, AFullDiskGivesExactlyOneError) {
  QFile full(QStringLiteral("/dev/full"));
  NearlyFullFile nearlyFull(1000);
  // Both files are declared outside the loop and so outlive the Network that writes to them. The
  // cast gives the braced list a single element type, without which it would not compile.
  for(QFile* file : {static_cast<QFile*>(&full), static_cast<QFile*>(&nearlyFull)}) {
    Network network;
    const Outcome outcome =
        download(network, QUrl(server->url(QStringLiteral("/en-de-tiny.tar.gz"))), sha256(fixtureArchive()), file);
    // The destination opens without trouble, so the download does start; the failure comes with
    // the writing.
    ASSERT_TRUE(outcome.replied);
    // Let anything the aborted reply still has queued arrive.
    QCoreApplication::processEvents();
    EXPECT_EQ(outcome.completions, 0);
    ASSERT_EQ(outcome.errors.size(), 1u);
    EXPECT_EQ(outcome.errors.front(),
              QStringLiteral("An error occurred while writing the downloaded data to disk: No space left on device"));
  }
}

TEST_F(NetworkTest, AnUnopenableDestinationSendsNothing) {
  Network network;
  // The parent folder does not exist, so opening fails. The unchanged request count below shows
  // that the destination is opened before the request goes out.
  QFile missing(QDir::tempPath() + QStringLiteral("/no/such/folder/file"));
  const int before = server->requests().size();
  const Outcome outcome =
      download(network, QUrl(server->url(QStringLiteral("/en-de-tiny.tar.gz"))), sha256(fixtureArchive()), &missing);
  EXPECT_FALSE(outcome.replied);
  ASSERT_EQ(outcome.errors.size(), 1u);
  EXPECT_EQ(outcome.errors.front(), QStringLiteral("Cannot open file for downloading."));
  EXPECT_EQ(server->requests().size(), before);
}

TEST_F(NetworkTest, ADownloadItsCallerAbortsReportsNothing) {
  Network network;
  std::vector<QString> errors;
  int completions = 0;
  QObject context;
  QObject::connect(&network, &Network::error, &context, [&](const QString& text) { errors.push_back(text); });
  QObject::connect(&network, &Network::downloadComplete, &context, [&]() { ++completions; });
  // This test cannot use download(), because it needs the reply while the transfer is still
  // running.
  QNetworkReply* reply =
      network.downloadFile(QUrl(server->url(QStringLiteral("/paced/en-de-tiny.tar.gz"))), sha256(fixtureArchive()));
  ASSERT_NE(reply, nullptr);
  // Abort once part of the archive is in, as the window's Cancel button does.
  QEventLoop loop;
  // Progress may be reported with nothing received yet; waiting for a positive count makes sure
  // that the abort meets a download already under way.
  QObject::connect(reply, &QNetworkReply::downloadProgress, &loop, [&](qint64 received) {
    if(received > 0)
      loop.quit();
  });
  QTimer::singleShot(120000, &loop, &QEventLoop::quit);
  loop.exec();
  reply->abort();
  // Handling one event can queue another, such as a deferred deletion, so several rounds run
  // before the test concludes that no signal came and no file stayed.
  for(int i = 0; i < 3; ++i) {
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  EXPECT_TRUE(errors.empty()) << errors.front().toStdString();
  EXPECT_EQ(completions, 0);
  EXPECT_TRUE(temporaryFiles().isEmpty()) << temporaryFiles().join(' ').toStdString();
}

TEST_F(NetworkTest, AStalledGetEndsAtTheTransferTimeout) {
  Network network;
  network.setTransferTimeout(500);
  // The reply from get belongs to the caller here. Being declared after network, it is also
  // destroyed before it.
  std::unique_ptr<QNetworkReply> reply(network.get(QNetworkRequest(QUrl(server->url("/stalled/models.json")))));
  QEventLoop loop;
  QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
  // A guard against a hang only.
  QTimer::singleShot(120000, &loop, &QEventLoop::quit);
  loop.exec();
  EXPECT_TRUE(reply->isFinished());
  EXPECT_NE(reply->error(), QNetworkReply::NoError);
  EXPECT_TRUE(Network::timedOut(reply.get()));
  EXPECT_EQ(Network::errorText(reply.get()), QStringLiteral("Timed out: no data arrived for 0.5 seconds"));
}

TEST_F(NetworkTest, RequestsCarryTheUserAgent) {
  Network network;
  // The digest only has to be non-empty for the request to be sent. The outcome is ignored, as the
  // test looks at what the server recorded.
  download(network, QUrl(server->url(QStringLiteral("/models.json"))), QByteArray(32, 'x'));
  const auto requests = server->requests();
  ASSERT_FALSE(requests.isEmpty());
  // The last record is this test's own, since earlier tests have left theirs on the shared server.
  // The agent is the application's name and version joined by a slash.
  EXPECT_EQ(requests.last().first, QStringLiteral("/models.json"));
  EXPECT_EQ(requests.last().second, QStringLiteral("Quillnest/v0.0.2+test"));
}

}  // namespace
