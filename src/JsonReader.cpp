#include "src/JsonReader.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonParseError>
#include <algorithm>
#include <string>
#include <vector>

namespace {

// Qt refuses deeper documents itself; the scan stops at the same depth, so that a hostile text
// cannot make it hold millions of open containers.
constexpr std::size_t kMaxDepth = 1024;

// Longest part of a repeated key quoted in an error text.
constexpr int kQuotedKey = 64;

void appendUtf8(std::string& out, char32_t point) {
  if(point < 0x80) {
    out += static_cast<char>(point);
  } else if(point < 0x800) {
    out += static_cast<char>(0xC0 | point >> 6);
    out += static_cast<char>(0x80 | (point & 0x3F));
  } else if(point < 0x10000) {
    // Lone surrogates too: one form per UTF-16 unit keeps keys that Qt tells apart apart.
    out += static_cast<char>(0xE0 | point >> 12);
    out += static_cast<char>(0x80 | (point >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | point >> 18);
    out += static_cast<char>(0x80 | (point >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (point >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (point & 0x3F));
  }
}

int hexDigit(char c) {
  if(c >= '0' && c <= '9')
    return c - '0';
  if(c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if(c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// Numbers and the three literals; Qt checks their exact form.
bool isScalarChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '+' || c == '.';
}

// One pass over a JSON text that follows its structure (containers, strings, keys) without
// building anything: finds keys repeated within an object after an array or object value,
// compared as Qt compares them (after escapes are decoded), and where a member of the top-level
// object lies. Scalars are only
// delimited; Qt checks them. Never recurses; bounded by the depth limit.
class Scanner {
public:
  enum class Outcome { Complete, RepeatedKey, TooDeep, Malformed };

  Scanner(const QByteArray& text, bool checkKeys, std::string wanted = std::string())
      : data_(text.constData()),
        size_(static_cast<std::size_t>(text.size())),
        checkKeys_(checkKeys),
        wanted_(std::move(wanted)) {}

  Outcome run();

  std::size_t offset() const { return pos_; }  // where the scan stopped (after a closing brace)
  const std::string& repeated() const { return repeated_; }
  bool endedEarly() const { return pos_ >= size_; }  // a malformed text that stops short
  bool captured() const { return captured_; }
  std::size_t captureStart() const { return captureStart_; }
  std::size_t captureEnd() const { return captureEnd_; }

private:
  struct Key {
    std::string name;  // decoded
    std::size_t order;
    bool container;  // its value is an array or an object
  };
  struct Frame {
    bool object;
    std::vector<Key> keys;  // when keys are checked
  };

  void skipSpace() {
    while(pos_ < size_ && (data_[pos_] == ' ' || data_[pos_] == '\t' || data_[pos_] == '\n' || data_[pos_] == '\r'))
      ++pos_;
  }
  bool readString(std::string* decoded);
  bool readKey(Frame& frame, bool topLevel);
  void valueEnded(std::size_t depth) {
    if(capturing_ && depth == 1) {
      capturing_ = false;
      captured_ = true;
      captureStart_ = pendingStart_;
      captureEnd_ = pos_;
    }
  }
  // Whether a key repeats after an array or object value, the case Qt's parser leaks; a repeated
  // key whose earlier values are plain is read as Qt reads it (the last value counts).
  bool findRepeated(Frame& frame) {
    std::sort(frame.keys.begin(), frame.keys.end(),
              [](const Key& a, const Key& b) { return a.name < b.name || (a.name == b.name && a.order < b.order); });
    for(std::size_t i = 0; i + 1 < frame.keys.size(); ++i)
      if(frame.keys[i].container && frame.keys[i].name == frame.keys[i + 1].name) {
        repeated_ = frame.keys[i].name;
        return true;
      }
    return false;
  }

  const char* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
  bool checkKeys_;
  std::string wanted_;
  std::string repeated_;
  bool capturing_ = false;
  std::size_t pendingStart_ = 0;
  bool captured_ = false;
  std::size_t captureStart_ = 0;
  std::size_t captureEnd_ = 0;
};

bool Scanner::readString(std::string* decoded) {
  ++pos_;  // the opening quote
  while(pos_ < size_) {
    const char c = data_[pos_++];
    if(c == '"')
      return true;
    if(c != '\\') {
      if(decoded)
        *decoded += c;
      continue;
    }
    if(pos_ >= size_)
      return false;
    const char escape = data_[pos_++];
    char plain = 0;
    switch(escape) {
      case '"':
        plain = '"';
        break;
      case '\\':
        plain = '\\';
        break;
      case '/':
        plain = '/';
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u':
        break;
      default:
        // Qt reads any other escaped ASCII character as itself; what it makes of an escaped
        // byte of a multi-byte character is not JSON, and is refused.
        if(static_cast<unsigned char>(escape) >= 0x80) {
          --pos_;
          return false;
        }
        plain = escape;
    }
    if(escape != 'u') {
      if(decoded)
        *decoded += plain;
      continue;
    }
    auto unit = [this](std::size_t at) -> int {
      if(at + 4 > size_)
        return -1;
      int value = 0;
      for(std::size_t i = 0; i < 4; ++i) {
        const int digit = hexDigit(data_[at + i]);
        if(digit < 0)
          return -1;
        value = value << 4 | digit;
      }
      return value;
    };
    const int first = unit(pos_);
    if(first < 0)
      return false;
    pos_ += 4;
    char32_t point = static_cast<char32_t>(first);
    // A surrogate pair is one character, as it is in UTF-16 and in the raw UTF-8 form.
    if(first >= 0xD800 && first < 0xDC00 && pos_ + 1 < size_ && data_[pos_] == '\\' && data_[pos_ + 1] == 'u') {
      const int second = unit(pos_ + 2);
      if(second >= 0xDC00 && second < 0xE000) {
        point = 0x10000 + ((static_cast<char32_t>(first) - 0xD800) << 10) + (static_cast<char32_t>(second) - 0xDC00);
        pos_ += 6;
      }
    }
    if(decoded)
      appendUtf8(*decoded, point);
  }
  return false;
}

bool Scanner::readKey(Frame& frame, bool topLevel) {
  skipSpace();
  if(pos_ >= size_ || data_[pos_] != '"')
    return false;
  std::string key;
  const bool keep = checkKeys_ || (topLevel && !wanted_.empty());
  if(!readString(keep ? &key : nullptr))
    return false;
  skipSpace();
  if(pos_ >= size_ || data_[pos_] != ':')
    return false;
  ++pos_;
  if(topLevel) {
    capturing_ = !wanted_.empty() && key == wanted_;
    if(capturing_) {
      skipSpace();
      pendingStart_ = pos_;
    }
  }
  if(checkKeys_)
    frame.keys.push_back(Key{std::move(key), frame.keys.size(), false});
  return true;
}

Scanner::Outcome Scanner::run() {
  if(size_ >= 3 && data_[0] == '\xEF' && data_[1] == '\xBB' && data_[2] == '\xBF')
    pos_ = 3;  // a byte-order mark, which Qt skips too
  std::vector<Frame> stack;
  for(;;) {
    // At the start of a value.
    skipSpace();
    if(pos_ >= size_)
      return Outcome::Malformed;
    const char c = data_[pos_];
    if(checkKeys_ && !stack.empty() && stack.back().object)
      stack.back().keys.back().container = c == '{' || c == '[';
    if(c == '{' || c == '[') {
      if(stack.size() >= kMaxDepth)
        return Outcome::TooDeep;
      stack.push_back(Frame{c == '{', {}});
      ++pos_;
      skipSpace();
      if(pos_ < size_ && data_[pos_] == (c == '{' ? '}' : ']')) {
        // Empty: closed below.
      } else if(c == '{') {
        if(!readKey(stack.back(), stack.size() == 1))
          return Outcome::Malformed;
        continue;
      } else {
        continue;
      }
    } else {
      if(c == '"') {
        if(!readString(nullptr))
          return Outcome::Malformed;
      } else {
        const std::size_t start = pos_;
        while(pos_ < size_ && isScalarChar(data_[pos_]))
          ++pos_;
        if(pos_ == start)
          return Outcome::Malformed;
      }
      valueEnded(stack.size());
    }
    // After a value (or inside an empty container): a separator or the end of containers.
    for(;;) {
      skipSpace();
      if(stack.empty())
        return pos_ == size_ ? Outcome::Complete : Outcome::Malformed;
      if(pos_ >= size_)
        return Outcome::Malformed;
      Frame& top = stack.back();
      const char next = data_[pos_];
      if(next == ',') {
        ++pos_;
        if(top.object && !readKey(top, stack.size() == 1))
          return Outcome::Malformed;
        break;
      }
      if(next != (top.object ? '}' : ']'))
        return Outcome::Malformed;
      ++pos_;
      if(checkKeys_ && top.object && findRepeated(top))
        return Outcome::RepeatedKey;
      stack.pop_back();
      valueEnded(stack.size());
    }
  }
}

void setError(QString* error, const QString& text) {
  if(error)
    *error = text;
}

}  // namespace

QJsonDocument readJson(const QByteArray& text, QString* error) {
  Scanner scanner(text, true);
  switch(scanner.run()) {
    case Scanner::Outcome::Complete:
      break;
    case Scanner::Outcome::RepeatedKey: {
      QString key = QString::fromUtf8(scanner.repeated().data(), static_cast<int>(scanner.repeated().size()));
      if(key.size() > kQuotedKey)
        key = key.left(kQuotedKey) + QStringLiteral("...");
      setError(error, QStringLiteral("the key \"%1\" is repeated after an array or object value in the object "
                                     "that ends at byte %2")
                          .arg(key)
                          .arg(scanner.offset() - 1));
      return QJsonDocument();
    }
    case Scanner::Outcome::TooDeep:
      setError(error, QStringLiteral("nested deeper than %1 levels at byte %2").arg(kMaxDepth).arg(scanner.offset()));
      return QJsonDocument();
    case Scanner::Outcome::Malformed:
      setError(error, scanner.endedEarly() ? QStringLiteral("unexpected end at byte %1").arg(scanner.offset())
                                           : QStringLiteral("unexpected character at byte %1").arg(scanner.offset()));
      return QJsonDocument();
  }
  QJsonParseError parseError{};
  QJsonDocument document = QJsonDocument::fromJson(text, &parseError);
  if(parseError.error != QJsonParseError::NoError) {
    setError(error, QStringLiteral("%1 at byte %2").arg(parseError.errorString()).arg(parseError.offset));
    return QJsonDocument();
  }
  if(error)
    error->clear();
  return document;
}

QJsonValue readJsonMember(const QByteArray& text, const QString& key) {
  Scanner scanner(text, false, key.toStdString());
  scanner.run();
  if(!scanner.captured())
    return QJsonValue(QJsonValue::Undefined);
  const QByteArray value = text.mid(static_cast<int>(scanner.captureStart()),
                                    static_cast<int>(scanner.captureEnd() - scanner.captureStart()));
  if(value.startsWith('{'))
    return QJsonObject();
  if(value.startsWith('['))
    return QJsonArray();
  // A lone scalar holds no container, so Qt reads it without the repeated-key fault.
  const QJsonDocument wrapped = QJsonDocument::fromJson('[' + value + ']');
  return wrapped.isArray() ? wrapped.array().at(0) : QJsonValue(QJsonValue::Undefined);
}
