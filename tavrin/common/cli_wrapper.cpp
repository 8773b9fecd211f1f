/*
 * Turns one option declaration into three linked things: an entry in the command-line library, a
 * key with a starting value in the caller's YAML tree, and a record in options_. Traits gives each
 * supported type its help label, its text form and a strict parser. declare() joins them through a
 * callback that converts the words the library hands over and then updates both the record and the
 * tree. Implicit values and aliases refer to an option by its key, so the option has to be
 * declared before either is set.
 */
#include "tavrin/common/cli_wrapper.h"

#include <CLI/CLI.hpp>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <sstream>

#include "tavrin/common/cli_formatter.h"
#include "tavrin/common/logging.h"
#include "tavrin/common/options.h"
#include "tavrin/common/utils.h"

namespace tavrin {
namespace cli {

namespace {

// Has no definition on purpose of use: an option type without a specialisation below fails to
// compile.
template <typename T>
struct Traits;

template <>
struct Traits<bool> {
  // Null makes declare() skip type_name() for a bool.
  static const char* label() { return nullptr; }
  static std::string text(bool v) { return v ? "true" : "false"; }
  static bool convert(const std::string& s, bool& out) {
    // The spelling must match exactly: "True" or "2" is refused and out keeps its old value.
    if(s == "true" || s == "on" || s == "yes" || s == "1")
      out = true;
    else if(s == "false" || s == "off" || s == "no" || s == "0")
      out = false;
    else
      return false;
    return true;
  }
};

// The whole text must be the number: the C readers skip leading blanks and take a sign even for
// unsigned types, so " 12" and " -1" would otherwise pass.
bool startsLikeNumber(const std::string& s) {
  return !s.empty() && !std::isspace(static_cast<unsigned char>(s[0]));
}

template <>
struct Traits<int> {
  static const char* label() { return "INT"; }
  static std::string text(int v) { return std::to_string(v); }
  static bool convert(const std::string& s, int& out) {
    if(!startsLikeNumber(s))
      return false;
    // strtoll reports overflow through errno but does not clear it, so a stale error would refuse
    // a good number.
    errno = 0;
    char* end = nullptr;
    // Base 0 goes by the prefix: "0x10" gives 16 and "010" gives 8. For a text without digits,
    // such as "-", end stays at the start and the test of *end refuses it.
    long long v = std::strtoll(s.c_str(), &end, 0);
    // 3000000000 fits long long, so it parses and is refused here instead of being narrowed to a
    // wrong int.
    if(errno != 0 || *end != '\0' || v < INT32_MIN || v > INT32_MAX)
      return false;
    out = static_cast<int>(v);
    return true;
  }
};

template <>
struct Traits<size_t> {
  static const char* label() { return "UINT"; }
  static std::string text(size_t v) { return std::to_string(v); }
  static bool convert(const std::string& s, size_t& out) {
    if(!startsLikeNumber(s) || s[0] == '-')
      return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(s.c_str(), &end, 0);
    if(errno != 0 || *end != '\0')
      return false;
    out = static_cast<size_t>(v);
    return true;
  }
};

template <typename F>
std::string streamText(F v) {
  // A stream prints up to six significant digits without trailing zeros: 0.0001f shows as 0.0001,
  // where std::to_string would give 0.000100.
  std::ostringstream os;
  os << v;
  return os.str();
}

template <typename F>
bool convertFloating(const std::string& s, F& out) {
  if(!startsLikeNumber(s))
    return false;
  errno = 0;
  char* end = nullptr;
  long double v = std::strtold(s.c_str(), &end);
  // The suffix of a C++ literal does not pass: reading "7.f" stops at the f, so *end is not the
  // terminator.
  if(errno == ERANGE || *end != '\0')
    return false;
  // Narrowing a finite value beyond the type's range is undefined; infinity itself is kept.
  if(std::isfinite(v) && std::fabs(v) > static_cast<long double>(std::numeric_limits<F>::max()))
    return false;
  out = static_cast<F>(v);
  return true;
}

template <>
struct Traits<float> {
  static const char* label() { return "FLOAT"; }
  static std::string text(float v) { return streamText(v); }
  static bool convert(const std::string& s, float& out) { return convertFloating(s, out); }
};

template <>
struct Traits<double> {
  static const char* label() { return "FLOAT"; }
  static std::string text(double v) { return streamText(v); }
  static bool convert(const std::string& s, double& out) { return convertFloating(s, out); }
};

template <>
struct Traits<std::string> {
  static const char* label() { return "TEXT"; }
  static std::string text(const std::string& v) { return v; }
  static bool convert(const std::string& s, std::string& out) {
    out = s;
    return true;
  }
};

template <typename E>
struct Traits<std::vector<E>> {
  static const char* label() { return "VECTOR"; }
  // Builds the default shown in the help: {10, 1} becomes "10,1". Input is not split at commas, so
  // "10,1" given as one word is refused for a list of numbers.
  static std::string text(const std::vector<E>& v) {
    std::string out;
    for(size_t i = 0; i < v.size(); ++i)
      out += (i ? "," : "") + Traits<E>::text(v[i]);
    return out;
  }
};

// Scalar form: reads the first word and leaves value untouched when there is none or it does not
// parse.
template <typename T>
bool convertResults(const CLI::results_t& results, T& value) {
  if(results.empty())
    return false;
  T converted{};
  if(!Traits<T>::convert(results[0], converted))
    return false;
  value = converted;
  return true;
}

// List form: replaces the whole list, so given words are not added to a default. A single "[]"
// asks for an empty list, while no words at all count as a failure. After a failure value may be
// partly filled, so the caller passes a copy.
template <typename E>
bool convertResults(const CLI::results_t& results, std::vector<E>& value) {
  value.clear();
  if(results.size() == 1 && results[0] == "[]")
    return true;
  bool ok = true;
  for(const auto& r : results) {
    E e{};
    ok = Traits<E>::convert(r, e) && ok;
    value.push_back(e);
  }
  return ok && !value.empty();
}

template <typename T>
constexpr bool isList = false;
template <typename E>
constexpr bool isList<std::vector<E>> = true;

// Words separated by white space, as the shell would hand them over.
std::vector<std::string> splitWords(const std::string& text) {
  return utils::splitAtAnyOf(text, " \t\n\v\f\r");
}

}  // namespace

CLIFormatter::CLIFormatter(uint64_t columnWidth, uint64_t screenWidth)
    : columnWidth_(columnWidth), screenWidth_(screenWidth) {
  column_width(columnWidth);
}

// Wraps a description between words and indents the following lines to the description column.
// With column 40 and screen 80, a text of up to 40 characters stays whole and a longer one is
// broken. Screen width 0 turns wrapping off, which is what the constructor of CLIWrapper asks for.
std::string CLIFormatter::make_option_desc(const CLI::Option* option) const {
  const std::string& desc = option->get_description();
  if(screenWidth_ == 0 || screenWidth_ >= columnWidth_ + desc.size())
    return desc;
  // The widths are unsigned, so a plain subtraction would wrap to a huge number when the column is
  // wider than the screen.
  const uint64_t width = screenWidth_ > columnWidth_ ? screenWidth_ - columnWidth_ : 0;
  std::string out;
  uint64_t used = 0;
  bool first = true;
  for(const auto& word : splitWords(desc)) {
    if(!first)
      out += ' ';
    first = false;
    if(used + word.size() > width) {
      out += '\n' + std::string(columnWidth_, ' ');
      used = 0;
    }
    out += word;
    used += word.size() + 1;
  }
  return out;
}

CLIWrapper::CLIWrapper(YAML::Node& config, const std::string& description, const std::string& defaultGroup,
                       const std::string& footer)
    : app_(std::make_shared<CLI::App>(description, "")),
      defaultGroup_(defaultGroup),
      currentGroup_(defaultGroup),
      config_(config) {
  if(!footer.empty())
    app_->footer("\n" + footer);
  app_->get_help_ptr()->group(defaultGroup_);
  app_->failure_message(&CLIWrapper::failureMessage);
  app_->formatter(std::make_shared<CLIFormatter>(40, 0));
  versionOption_ = app_->add_flag("--version", "Print the version number and exit")->group(defaultGroup_);
}

CLIWrapper::~CLIWrapper() = default;

// Both options_ and the YAML tree use this key, so an option with short names alone, such as "-w",
// throws BadNameString.
std::string CLIWrapper::optionKey(const std::string& names) {
  // Validates every name with the library's rules before anything is declared.
  auto parsed = CLI::detail::get_names(CLI::detail::split_names(names));
  const auto& longNames = std::get<1>(parsed);
  if(longNames.empty())
    throw CLI::BadNameString("Option '" + names + "' has no long name");
  // The first long name as written is the key.
  for(const auto& name : CLI::detail::split_names(names)) {
    std::string n = CLI::detail::trim_copy(name);
    if(n.size() > 2 && n[0] == '-' && n[1] == '-')
      return n.substr(2);
  }
  return longNames.front();
}

// hasDefault decides only whether the help shows a default; the tree and the record receive value
// either way.
template <typename T>
CLI::Option* CLIWrapper::declare(const std::string& names, const std::string& help, const T& value, bool hasDefault) {
  const std::string key = optionKey(names);
  auto holder = std::make_shared<any_type>(value);

  // Looks the record up by key when it runs, because the record enters options_ after this lambda
  // is built. It captures this, so the wrapper must not move while app_ can still parse.
  CLI::callback_t callback = [this, key](const CLI::results_t& given) {
    OptionRecord& rec = options_.at(key);
    rec.source = 2;
    CLI::results_t results = given;
    // An implicit list is kept as one string: "100 1024" becomes two words, while a scalar keeps
    // its text whole.
    if(results.empty() && rec.hasImplicit)
      results = isList<T> ? splitWords(rec.implicit) : CLI::results_t{rec.implicit};
    // Converting into a copy keeps the stored value and the tree unchanged when a word does not
    // parse.
    T converted = rec.value->valueAs<T>();
    if(!convertResults(results, converted))
      return false;
    rec.value->valueAs<T>() = converted;
    config_[key] = detail::yamlValue(converted);
    return true;
  };

  // The library refuses a name declared twice; nothing may reach the tree before it has.
  CLI::Option* option = app_->add_option(names, callback, help);
  config_[key] = detail::yamlValue(value);
  // The unordered map loses the order of declaration; index keeps it.
  const uint64_t index = optionCounter_++;
  if(const char* label = Traits<T>::label())
    option->type_name(label);
  if constexpr(isList<T>)
    option->expected(0, CLI::detail::expected_max_vector_size);
  if(!currentGroup_.empty())
    option->group(currentGroup_);
  if(hasDefault)
    option->default_str(Traits<T>::text(value));
  auto inserted = options_.emplace(key, OptionRecord{option, holder, index, 0, false, {}});
  if constexpr(std::is_same_v<T, bool>) {
    // Zero or one word: "--skip" alone can take the implicit "true" set below, and "--skip false"
    // turns the option off.
    option->expected(0, 1);
  }
  if(std::is_same_v<T, bool> && inserted.second) {
    inserted.first->second.hasImplicit = true;
    inserted.first->second.implicit = "true";
  }
  return inserted.first->second.option;
}

// The text is converted when it is used, so one that does not fit the option's type shows up
// during parsing and not here.
void CLIWrapper::setImplicit(const std::string& key, const std::string& value) {
  auto it = options_.find(key);
  ABORT_IF(it == options_.end(), "Option '{}' is not defined so its implicit value can not be set", key);
  it->second.hasImplicit = true;
  it->second.implicit = value;
  // A minimum above 0 would make the library demand a word, and the implicit value could not be
  // reached.
  if(it->second.option->get_expected_min() > 0)
    it->second.option->expected(0, it->second.option->get_expected_max());
}

std::string CLIWrapper::selectGroup(const std::string& title) {
  std::string previous = currentGroup_;
  currentGroup_ = title.empty() ? defaultGroup_ : title;
  return previous;
}

// fill writes into the new element of aliases_, so it must not register another alias: growing the
// vector would leave its reference dangling.
void CLIWrapper::alias(const std::string& key, const std::string& value, const std::function<void(YAML::Node&)>& fill) {
  ABORT_IF(options_.count(key) == 0, "Option '{}' is not defined so alias can not be created", key);
  aliases_.push_back({key, value, YAML::Node()});
  fill(aliases_.back().optionValues);
}

// The pointer survives later declarations, because unordered_map does not move its elements when
// it rehashes.
const OptionRecord* CLIWrapper::record(const std::string& key) const {
  auto it = options_.find(key);
  return it == options_.end() ? nullptr : &it->second;
}

std::string CLIWrapper::failureMessage(const CLI::App* app, const CLI::Error& error) {
  std::string message = "Error: " + std::string(error.what()) + "\n";
  if(const CLI::Option* help = app->get_help_ptr()) {
    const auto& longNames = help->get_lnames();
    std::string name = longNames.empty() ? help->get_name() : "--" + longNames.front();
    message += "Run with " + name + " for more information.\n";
  }
  return message;
}

// declare() is defined here but called from the add() templates in the header, so an option type
// links only if it is listed below. A new type needs a Traits specialisation as well.
template CLI::Option* CLIWrapper::declare<bool>(const std::string&, const std::string&, const bool&, bool);
template CLI::Option* CLIWrapper::declare<int>(const std::string&, const std::string&, const int&, bool);
template CLI::Option* CLIWrapper::declare<size_t>(const std::string&, const std::string&, const size_t&, bool);
template CLI::Option* CLIWrapper::declare<float>(const std::string&, const std::string&, const float&, bool);
template CLI::Option* CLIWrapper::declare<double>(const std::string&, const std::string&, const double&, bool);
template CLI::Option* CLIWrapper::declare<std::string>(const std::string&, const std::string&, const std::string&,
                                                       bool);
template CLI::Option* CLIWrapper::declare<std::vector<std::string>>(const std::string&, const std::string&,
                                                                    const std::vector<std::string>&, bool);
template CLI::Option* CLIWrapper::declare<std::vector<int>>(const std::string&, const std::string&,
                                                            const std::vector<int>&, bool);
template CLI::Option* CLIWrapper::declare<std::vector<size_t>>(const std::string&, const std::string&,
                                                               const std::vector<size_t>&, bool);
template CLI::Option* CLIWrapper::declare<std::vector<float>>(const std::string&, const std::string&,
                                                              const std::vector<float>&, bool);

}  // namespace cli
}  // namespace tavrin
