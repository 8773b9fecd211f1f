/*
 * Checks both directions of the native messaging protocol: request bodies parsed into typed
 * requests or errors, and replies turned into text and sent through a channel. Parsing is driven
 * by one table, whose rows describe() makes comparable as strings. The reply tests first fix the
 * exact JSON layout, then rely on it to hit the size limit to the byte. String streams stand in
 * for the program's input and output, so frames and the count of pending requests can be
 * inspected.
 */
#include "src/cli/NativeMsgRequest.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <sstream>

#include "src/cli/NativeMsgChannel.h"
#include "tests/nativemessaging/frame.h"

namespace {

// What a parsed request says, flattened so that one table covers every kind.
std::string describe(const ParsedRequest& parsed) {
  // Stays empty for an alternative not handled below, which matches no row of the table. Flags
  // print as three digits in the order html, quality, alignments, so "100" would mean html only.
  std::ostringstream text;
  if(const auto* r = std::get_if<TranslationRequest>(&parsed))
    text << "translate " << r->id << " src=" << r->src.toStdString() << " trg=" << r->trg.toStdString()
         << " model=" << r->model.toStdString() << " pivot=" << r->pivot.toStdString()
         << " text=" << r->text.toStdString() << " flags=" << r->html << r->quality << r->alignments;
  else if(const auto* r = std::get_if<ListRequest>(&parsed))
    text << "list " << r->id << " remote=" << r->includeRemote;
  else if(const auto* r = std::get_if<DownloadRequest>(&parsed))
    text << "download " << r->id << " " << r->modelID.toStdString();
  else if(const auto* r = std::get_if<MalformedRequest>(&parsed))
    text << "error " << r->id << " " << r->error.toStdString();
  return text.str();
}

// The id -1 stands for "no id could be read"; errorReply() leaves it out of the reply.
const std::string kNoId = "error -1 ID field in message cannot be null!";
// The leading space is the one describe() puts between id and error; the error text itself starts
// at "either". Both strings must stay above the table, which copies them during static
// initialization in order of definition.
const std::string kEither = " either the data fields src and trg, or the field model has to be specified";

struct ParseCase {
  // Converted with QByteArray(const char*), which stops at the first zero byte, so a row can't
  // contain one.
  const char* body;
  std::string expected;
};

// An id that is present but not a whole number within 32 bits becomes 0 and is still answered:
// 2147483647 is kept, 2147483648 gives 0. Optional fields of the wrong type read as empty or
// false, and an array as data reads as an empty object. Translate takes either model or both src
// and trg, not all three; model with src alone passes, and an empty trg counts as absent. Byte
// positions start at 0: in `{"id":7,"command":"ListModels"` the 30 bytes are 0 to 29, so the end
// is at byte 30.
const ParseCase kParseCases[] = {
    {"{}", kNoId},
    {"", kNoId},
    {"not json", kNoId},
    {"\xff\xfe{\"id\":1}", kNoId},
    {"{\"id\":\"\xc3\x28\"}", kNoId},
    {"[{\"id\":1}]", kNoId},
    {"{\"id\":null,\"command\":\"ListModels\",\"data\":{}}", kNoId},
    {"{\"id\":1}", "error 1 command field in message cannot be null!"},
    {"{\"id\":1,\"command\":null}", "error 1 command field in message cannot be null!"},
    {"{\"id\":\"7\",\"command\":\"ListModels\",\"data\":{}}", "list 0 remote=0"},
    {"{\"id\":3.0,\"command\":\"ListModels\",\"data\":{}}", "list 3 remote=0"},
    {"{\"id\":3.5,\"command\":\"ListModels\",\"data\":{}}", "list 0 remote=0"},
    {"{\"id\":2147483647,\"command\":\"ListModels\",\"data\":{}}", "list 2147483647 remote=0"},
    {"{\"id\":2147483648,\"command\":\"ListModels\",\"data\":{}}", "list 0 remote=0"},
    {"{\"id\":-2147483648,\"command\":\"ListModels\",\"data\":{}}", "list -2147483648 remote=0"},
    {"{\"id\":1e300,\"command\":\"ListModels\",\"data\":{}}", "list 0 remote=0"},
    {"{\"id\":true,\"command\":\"ListModels\",\"data\":{}}", "list 0 remote=0"},
    {"{\"id\":[1],\"command\":\"ListModels\",\"data\":{}}", "list 0 remote=0"},
    {"{\"id\":1,\"command\":\"translate\",\"data\":{}}",
     "error 1 Unrecognised message command: translate AvailableCommands: ListModels DownloadModel Translate"},
    {"{\"id\":1,\"command\":5,\"data\":{}}",
     "error 1 Unrecognised message command:  AvailableCommands: ListModels DownloadModel Translate"},
    {"{\"id\":1,\"command\":\"ListModels\"}", "error 1 data field in message cannot be null!"},
    {"{\"id\":-4,\"command\":\"ListModels\",\"data\":null}", "error -4 data field in message cannot be null!"},
    {"{\"id\":1,\"command\":\"ListModels\",\"data\":{}}", "list 1 remote=0"},
    {"{\"id\":1,\"command\":\"ListModels\",\"data\":[1]}", "list 1 remote=0"},
    {"{\"id\":1,\"command\":\"ListModels\",\"data\":{\"includeRemote\":true}}", "list 1 remote=1"},
    {"{\"id\":1,\"command\":\"ListModels\",\"data\":{\"includeRemote\":\"yes\"}}", "list 1 remote=0"},
    {"{\"id\":1,\"command\":\"ListModels\",\"data\":{\"includeRemote\":1}}", "list 1 remote=0"},
    {"{\"id\":2,\"command\":\"DownloadModel\",\"data\":{}}", "error 2 data field key modelID cannot be null!"},
    {"{\"id\":2,\"command\":\"DownloadModel\",\"data\":{\"modelID\":\"deen1\"}}", "download 2 deen1"},
    {"{\"id\":2,\"command\":\"DownloadModel\",\"data\":{\"modelID\":5}}", "download 2 "},
    {"{\"id\":5,\"command\":\"Translate\",\"data\":{\"src\":\"en\",\"trg\":\"de\"}}",
     "error 5 data field key text cannot be null!"},
    {"{\"id\":5,\"command\":\"Translate\",\"data\":{\"text\":\"Hi\",\"src\":\"en\",\"trg\":\"de\"}}",
     "translate 5 src=en trg=de model= pivot= text=Hi flags=000"},
    {"{\"id\":5,\"command\":\"Translate\",\"data\":{\"text\":7,\"model\":\"m1\",\"pivot\":\"p1\",\"html\":true,"
     "\"quality\":true,\"alignments\":true,\"extra\":1},\"more\":2}",
     "translate 5 src= trg= model=m1 pivot=p1 text= flags=111"},
    {"{\"id\":5,\"command\":\"Translate\",\"data\":{\"text\":\"x\",\"model\":\"m1\",\"src\":\"en\"}}",
     "translate 5 src=en trg= model=m1 pivot= text=x flags=000"},
    {"{\"id\":5,\"command\":\"Translate\",\"data\":{\"text\":\"x\",\"html\":\"true\",\"model\":\"m1\"}}",
     "translate 5 src= trg= model=m1 pivot= text=x flags=000"},
    {"{\"id\":5,\"command\":\"Translate\",\"data\":{\"text\":\"x\",\"model\":\"m\",\"src\":\"en\",\"trg\":\"de\"}}",
     "error 5" + kEither},
    {"{\"id\":5,\"command\":\"Translate\",\"data\":{\"text\":\"x\",\"src\":\"en\"}}", "error 5" + kEither},
    {"{\"id\":5,\"command\":\"Translate\",\"data\":{\"text\":\"x\"}}", "error 5" + kEither},
    {"{\"id\":5,\"command\":\"Translate\",\"data\":{\"text\":\"x\",\"src\":\"en\",\"trg\":\"\"}}", "error 5" + kEither},
    // Repeating a key after an array or object is refused unread (Qt's parser would keep the
    // earlier value for good); the id is still read where it can be.
    {"{\"srcTags\":{\"\":\"\"},\"srcTags\":\"\"}", kNoId},
    {"{\"id\":7,\"command\":\"ListModels\",\"data\":{\"a\":[1],\"a\":2}}",
     "error 7 Malformed message: the key \"a\" is repeated after an array or object value in the object that ends "
     "at byte 52"},
    {"{\"pad\":[1],\"pad\":2,\"id\":3,\"command\":\"ListModels\",\"data\":{}}",
     "error 3 Malformed message: the key \"pad\" is repeated after an array or object value in the object that "
     "ends at byte 58"},
    {"{\"id\":1,\"command\":\"ListModels\",\"data\":{\"includeRemote\":true},\"data\":{}}",
     "error 1 Malformed message: the key \"data\" is repeated after an array or object value in the object that "
     "ends at byte 70"},
    {"{\"id\":{\"a\":[1],\"a\":1},\"command\":\"ListModels\",\"data\":{}}",
     "error 0 Malformed message: the key \"a\" is repeated after an array or object value in the object that ends "
     "at byte 20"},
    // Plain values repeated are read as before: the last one counts.
    {"{\"id\":1,\"id\":4,\"command\":\"ListModels\",\"data\":{\"includeRemote\":true,\"includeRemote\":false}}",
     "list 4 remote=0"},
    // Not JSON, with an id before the fault.
    {"{\"id\":7,\"command\":\"Translate\",\"data\":{\"text\":\"\xff\",\"model\":\"m\"}}",
     "error 7 Malformed message: invalid UTF8 string at byte 46"},
    {"{\"id\":7,\"command\":\"ListModels\"", "error 7 Malformed message: unexpected end at byte 30"},
    {"{\"id\":-7,\"command\":\"ListModels\" \"data\":{}}",
     "error -7 Malformed message: unexpected character at byte 32"},
    {"{\"id\":7,\"id\":8,\"command\":\"ListModels\",\"data\":{\"a\":",
     "error 8 Malformed message: unexpected end at byte 50"},
    {"{\"data\":{\"id\":7},\"command\":", kNoId},
};

TEST(NativeMsgRequest, ParsesEveryRow) {
  for(const ParseCase& c : kParseCases) {
    // Adds the body to a failure message, as all rows share one assertion.
    SCOPED_TRACE(c.body);
    EXPECT_EQ(describe(parseRequest(QByteArray(c.body))), c.expected);
  }
}

std::string reply(const QJsonObject& object) {
  return replyText(object).toStdString();
}

TEST(NativeMsgRequest, RepliesAreIndentedWithSortedKeys) {
  // Written out by hand rather than built with Qt, so a change in indentation, key order or the
  // final newline shows up.
  const std::string golden =
      "{\n"
      "    \"error\": \"ID field in message cannot be null!\",\n"
      "    \"success\": false\n"
      "}\n";
  // Guards the literal itself against an accidental edit: 2 + 52 + 21 + 2 bytes for its four
  // lines.
  EXPECT_EQ(golden.size(), 77u);
  EXPECT_EQ(reply(errorReply(-1, "ID field in message cannot be null!")), golden);
  // 0 is written as an ordinary id, unlike -1 above. It is also what an unusable id becomes.
  EXPECT_EQ(reply(errorReply(0, "x")), "{\n    \"error\": \"x\",\n    \"id\": 0,\n    \"success\": false\n}\n");
  // An empty array still takes two lines, and a negative id other than -1 is written.
  EXPECT_EQ(reply(successReply(-3, QJsonArray())),
            "{\n    \"data\": [\n    ],\n    \"id\": -3,\n    \"success\": true\n}\n");
  // An update carries "update" in place of "success", which is how it differs from a final reply.
  EXPECT_EQ(reply(updateReply(-3, QJsonObject{{"read", 10}})),
            "{\n    \"data\": {\n        \"read\": 10\n    },\n    \"id\": -3,\n    \"update\": true\n}\n");
}

TEST(NativeMsgRequest, FinalRepliesStayWithinTheBrowsersLimit) {
  struct Case {
    const char* name;
    // Length of the text in ASCII characters, so also its bytes in the reply. With 1048576 - 111
    // the reply is exactly 1048576 bytes and goes out; one character more makes 1048577 and is
    // refused.
    int textSize;
    bool fits;
  };
  // The success reply around a text of n bytes has 111 bytes of its own.
  const Case cases[] = {{"small", 10, true},
                        {"at_limit", 1048576 - 111, true},
                        {"over", 1048576 - 110, false},
                        {"far_over", 1200000, false}};
  for(const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Left empty: nothing is read here, only sent.
    std::istringstream in;
    std::ostringstream out, err;
    NativeMsgChannel channel(in, out, err);
    const QJsonObject data{{"target", QJsonObject{{"text", QString(c.textSize, 'a')}}}};
    // Size the reply would have if sent whole; the error below has to quote this number, not the
    // size of the text.
    const std::size_t full = replyText(successReply(9, data)).size();
    sendSuccess(channel, 9, data);
    std::vector<std::string> bodies;
    ASSERT_TRUE(qn::test::splitFrames(out.str(), bodies));
    // Exactly one frame, so an oversize reply is replaced, neither split nor followed by the
    // error.
    ASSERT_EQ(bodies.size(), 1u);
    // Ties the sizes worked out by hand to the constant, so a change to the limit or to the JSON
    // layout fails here.
    EXPECT_EQ(full <= NativeMsgChannel::kMaxReply, c.fits);
    if(c.fits) {
      EXPECT_EQ(bodies[0].size(), full);
    } else {
      // The error keeps id 9, so the caller can still match it to its request. For the "over" row
      // it names 1048577 bytes.
      EXPECT_EQ(
          bodies[0],
          reply(errorReply(9, QString("Reply of %1 bytes exceeds the browser's limit of 1048576 bytes").arg(full))));
    }
    EXPECT_EQ(channel.pendingRequests(), -1);  // ended once (nothing was counted in)
  }
}

// Unlike a final reply, an update that is too large vanishes without an error in its place.
TEST(NativeMsgRequest, OversizeUpdatesAreDropped) {
  std::istringstream in;
  std::ostringstream out, err;
  NativeMsgChannel channel(in, out, err);
  // The text alone is 1048576 bytes, so the JSON around it takes the update over the limit.
  sendUpdate(channel, 4, QJsonObject{{"url", QString(1 << 20, 'u')}});
  EXPECT_EQ(out.str(), "");
  // Sent on the same channel to show that a dropped update leaves it usable; the output then holds
  // this one frame and no trace of the first.
  sendUpdate(channel, 4, QJsonObject{{"read", 1}});
  EXPECT_EQ(out.str(), qn::test::frame(reply(updateReply(4, QJsonObject{{"read", 1}}))));
  // Updates don't end a request, so the count stays at 0, where one final reply would take it to
  // -1.
  EXPECT_EQ(channel.pendingRequests(), 0);
}

}  // namespace
