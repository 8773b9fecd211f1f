// Reading outside JSON: texts that would make Qt's parser keep memory for good are refused before
// it sees them, everything else reads exactly as Qt reads it. Run under LeakSanitizer, a text
// that reached the parser with such a repeat fails the whole binary.
#include "src/JsonReader.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>
#include <string>

namespace {

// Gives depth opening brackets, the inner text and as many closing ones: nested(2) is [[1]]. With
// the default inner text the depth is the number of array levels, so 1024 and 1025 sit on either
// side of the limit.
std::string nested(int depth, const std::string& inner = "1") {
  return std::string(static_cast<std::size_t>(depth), '[') + inner + std::string(static_cast<std::size_t>(depth), ']');
}

// One text for readJson and what must come of it. The expected text must not be empty, since the
// loop looks at its first character; no JSON text starts with an exclamation mark, so the marker
// cannot be mistaken for a document.
struct ReadCase {
  const char* name;
  std::string text;
  std::string expected;  // the document in compact form, or "!" and the error
};

// For cases whose repeated key reads as a. Each appends the zero-based offset of the object's
// closing brace: in {"a":[1],"a":2} it is the last of 15 bytes, hence 14.
const std::string kRepeated =
    "!the key \"a\" is repeated after an array or object value in the object that ends at byte ";

TEST(JsonReader, RefusesWhatQtWouldLeakAndReadsTheRestAsQtDoes) {
  // Longer than the 64 characters of a key that the message shows, so its case checks the
  // shortening. The offset still counts both names in full: 211.
  const std::string longKey(100, 'k');
  const ReadCase cases[] = {
      {"finding", R"({"srcTags":{"":""},"srcTags":""})",
       "!the key \"srcTags\" is repeated after an array or object "
       "value in the object that ends at byte 31"},
      {"array_first", R"({"a":[1],"a":2})", kRepeated + "14"},
      {"empty_object_first", R"({"a":{},"a":2})", kRepeated + "13"},
      {"third_time", R"({"a":1,"b":2,"a":[3],"a":4})", kRepeated + "26"},
      {"escaped_name", R"({"a":[1],"\u0061":2})", kRepeated + "19"},
      {"unknown_escape", R"({"a\q":[1],"aq":2})",  // Qt reads \q as q
       "!the key \"aq\" is repeated after an array or object value in the object that ends at byte 17"},
      {"escaped_quote", R"({"a\"":[1],"a\u0022":2})",
       "!the key \"a\"\" is repeated after an array or object value "
       "in the object that ends at byte 22"},
      {"surrogate_pair", "{\"\\ud83d\\ude00\":[1],\"\xF0\x9F\x98\x80\":2}",
       "!the key \"\xF0\x9F\x98\x80\" is repeated after an array or object value in the object that ends at byte 28"},
      {"inside_array", R"([0,{"b":{"c":[1],"c":0}}])",
       "!the key \"c\" is repeated after an array or object value in "
       "the object that ends at byte 22"},
      {"long_name", "{\"" + longKey + "\":[],\"" + longKey + "\":0}",
       "!the key \"" + longKey.substr(0, 64)
           + "...\" is repeated after an array or object value in the object that "
             "ends at byte 211"},
      // Repeats Qt reads without harm: the last value counts, as before.
      {"plain_values", R"({"a":"x","b":1,"a":"y"})", R"({"a":"y","b":1})"},
      {"container_last", R"({"a":1,"a":[2]})", R"({"a":[2]})"},
      {"same_name_in_two_objects", R"([{"a":[1]},{"a":[2]}])", R"([{"a":[1]},{"a":[2]}])"},
      {"lone_surrogate_differs", R"({"\ud83d":[1],"\ud83d\ude00":2})", R"({"\ud83d":[1],"😀":2})"},
      {"byte_order_mark", "\xEF\xBB\xBF{\"a\":1}", R"({"a":1})"},
      {"raw_tab", "{\"a\":\"x\ty\"}", R"({"a":"x\ty"})"},
      {"deepest", nested(1024), nested(1024)},
      {"too_deep", nested(1025), "!nested deeper than 1024 levels at byte 1024"},
      {"too_deep_hostile", std::string(5000000, '['), "!nested deeper than 1024 levels at byte 1024"},
      // Faults found by the scan, and the ones Qt finds.
      {"empty", "", "!unexpected end at byte 0"},
      {"cut", R"({"a":[1)", "!unexpected end at byte 7"},
      {"no_colon", R"({"a" 1})", "!unexpected character at byte 5"},
      {"garbage_after", R"({"a":1}x)", "!unexpected character at byte 7"},
      {"bad_escape", R"({"a":"\u12zz"})", "!unexpected character at byte 8"},
      {"escaped_byte_of_a_character", "{\"a\":\"\\\xc3\xa9\"}", "!unexpected character at byte 7"},
      {"number", R"({"a":1e400})", "!illegal number at byte 10"},
      {"utf8", "{\"a\":\"\xff\"}", "!invalid UTF8 string at byte 6"},
      {"scalar", "5", "!illegal value at byte 1"},
  };
  for(const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Filled beforehand, so that a successful read has to clear the text and not merely leave it
    // alone.
    QString error = "stale";
    const QJsonDocument document = readJson(QByteArray::fromStdString(c.text), &error);
    if(c.expected[0] == '!') {
      EXPECT_TRUE(document.isNull());
      EXPECT_EQ(error.toStdString(), c.expected.substr(1));
    } else {
      EXPECT_TRUE(error.isEmpty()) << error.toStdString();
      EXPECT_EQ(document.toJson(QJsonDocument::Compact).toStdString(), c.expected);
    }
  }
}

// Undefined stands for a member that is absent or whose value could not be read to its end. It
// differs from Null, which a member holding null gives.
struct MemberCase {
  const char* text;
  QJsonValue expected;
};

// Unlike readJson, this reader still yields what came before a cut or a fault. The second id in
// {"id":1,"id":2} wins, but when the text ends after its colon, the 1 stands. Members called id in
// nested objects do not count, and an array or object comes back empty whatever it held.
TEST(JsonReader, ReadsATopLevelMemberUpToTheFirstFault) {
  const MemberCase cases[] = {
      {R"({"id":5,"x":)", 5},
      {R"({"id" : 7 , "x")", 7},
      {R"({"x":{"id":1},"id":2)", 2},
      {R"({"x":{"id":1})", QJsonValue(QJsonValue::Undefined)},
      {R"({"id":1,"id":)", 1},
      {R"({"id":1,"id":2})", 2},
      {R"({"id":"s",)", "s"},
      {R"({"id":null})", QJsonValue(QJsonValue::Null)},
      {R"({"id":[1,{"a":[1],"a":2}],)", QJsonArray()},
      {R"({"id":{"a":[1])", QJsonValue(QJsonValue::Undefined)},
      {R"({"id":{"a":[1]})", QJsonObject()},
      {R"([{"id":1}])", QJsonValue(QJsonValue::Undefined)},
      {R"({"id":12abc})", QJsonValue(QJsonValue::Undefined)},
      {"\xff{\"id\":1}", QJsonValue(QJsonValue::Undefined)},
  };
  for(const MemberCase& c : cases) {
    SCOPED_TRACE(c.text);
    // The comparison covers the type as well as the value, so Undefined, Null and an empty
    // container cannot pass for one another.
    EXPECT_EQ(readJsonMember(QByteArray(c.text), QStringLiteral("id")), c.expected);
  }
}

}  // namespace
