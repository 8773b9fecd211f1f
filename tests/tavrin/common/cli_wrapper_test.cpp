/*
 * Checks the wrapper that declares command-line options and mirrors their values in a YAML tree.
 * Each test builds its own tree and wrapper, adds options, then compares the tree, the option's
 * record and the CLI11 option behind it. No command line is parsed: `give` calls an option's
 * conversion callback directly, and `show` turns a node into one line of text for comparison. The
 * last test covers the failure message and the wrapping of help text.
 */
#include "tavrin/common/cli_wrapper.h"

#include "tavrin/common/cli_formatter.h"

#include <gtest/gtest.h>
#include <CLI/CLI.hpp>

namespace {

using tavrin::cli::CLIWrapper;

// Flow style puts lists and maps on one line, such as "[1, 2, 3]", so a whole tree can be compared
// with one literal. The result is copied into a string before the emitter that owns the characters
// goes away.
std::string show(const YAML::Node& n) {
  YAML::Emitter out;
  out << YAML::Flow << n;
  return out.c_str();
}

// Runs the option's conversion callback as a parse would.
bool give(CLIWrapper& cli, const std::string& key, const std::vector<std::string>& results) {
  // The key must already be declared. The returned bool says whether the conversion succeeded, and
  // the tree is updated as a side effect.
  return cli.record(key)->option->get_callback()(results);
}

TEST(CLIWrapper, KeysAndZeroValues) {
  YAML::Node tree;
  CLIWrapper cli(tree, "test", "General options");
  EXPECT_EQ(CLIWrapper::optionKey("--workspace,-w"), "workspace");
  EXPECT_EQ(CLIWrapper::optionKey("-w,--workspace"), "workspace");
  EXPECT_EQ(CLIWrapper::optionKey(" --a , --b "), "a");
  // A short name alone gives no key, and a short name longer than one letter is malformed even
  // beside a good long name.
  EXPECT_THROW(CLIWrapper::optionKey("-w"), CLI::BadNameString);
  EXPECT_THROW(CLIWrapper::optionKey("--ok,-ww"), CLI::BadNameString);
  cli.add<bool>("--flag", "a flag");
  cli.add<int>("--number", "an int");
  cli.add<std::string>("--text", "a text");
  cli.add<std::vector<std::string>>("--list", "a list");
  cli.add<std::vector<float>>("--floats", "floats");
  // An option declared without a default still gets a typed zero value in the tree, in order of
  // declaration.
  EXPECT_EQ(show(tree), "{flag: false, number: 0, text: \"\", list: [], floats: []}");
  // The help's default text stays empty here, although the tree holds false: no default was
  // passed.
  EXPECT_EQ(cli.record("flag")->option->get_default_str(), "");
  EXPECT_FALSE(tree["help"].IsDefined());
  EXPECT_FALSE(tree["version"].IsDefined());
  EXPECT_THROW(cli.add<int>("--bad,-xy", "bad"), CLI::BadNameString);
  EXPECT_FALSE(tree["bad"].IsDefined());  // a malformed names changes nothing
}

TEST(CLIWrapper, DefaultTextsAndYamlForms) {
  YAML::Node tree;
  CLIWrapper cli(tree, "test", "General options");
  cli.add<bool>("--on", "", true);
  cli.add<float>("--small", "", 0.0001f);
  cli.add<float>("--tiny", "", 0.00001f);
  cli.add<double>("--d", "", 0.1);
  cli.add<std::vector<size_t>>("--sizes", "", {1, 2});
  cli.add<std::vector<std::string>>("--names", "", {"a", "b"});
  EXPECT_EQ(cli.record("on")->option->get_default_str(), "true");
  EXPECT_EQ(cli.record("small")->option->get_default_str(), "0.0001");
  // Floats are written in their short form. Going through double first would give digits such as
  // 9.99999975e-06 instead of 1e-05.
  EXPECT_EQ(cli.record("tiny")->option->get_default_str(), "1e-05");
  EXPECT_EQ(cli.record("sizes")->option->get_default_str(), "1,2");
  EXPECT_EQ(cli.record("names")->option->get_default_str(), "a,b");
  EXPECT_EQ(cli.record("on")->implicit, "true");
  EXPECT_EQ(tree["small"].Scalar(), "0.0001");
  EXPECT_EQ(tree["tiny"].Scalar(), "1e-05");
  EXPECT_EQ(tree["d"].Scalar(), "0.1");
  EXPECT_EQ(cli.record("small")->option->get_type_name(), "FLOAT");
  EXPECT_EQ(cli.record("names")->option->get_type_name(), "VECTOR");
}

TEST(CLIWrapper, ConversionCallbacks) {
  YAML::Node tree;
  CLIWrapper cli(tree, "test", "General options");
  cli.add<bool>("--b", "", true);
  cli.add<int>("--i", "");
  cli.add<size_t>("--s", "");
  cli.add<float>("--f", "");
  cli.add<std::vector<int>>("--li", "");
  struct Case {
    const char* key;
    std::vector<std::string> results;
    bool ok;
    const char* yaml;  // the tree's value afterwards when ok
  } cases[] = {
      {"b", {"off"}, true, "false"},    {"b", {"yes"}, true, "true"},
      {"b", {}, true, "true"},  // given alone: the implicit value
      {"b", {"maybe"}, false, nullptr}, {"i", {"0x10"}, true, "16"},
      {"i", {"-5"}, true, "-5"},        {"i", {"2147483648"}, false, nullptr},
      {"i", {" 12"}, false, nullptr},  // the whole text must be the number
      {"i", {"12 "}, false, nullptr},   {"s", {"0x10"}, true, "16"},
      {"s", {"010"}, true, "8"},        {"s", {"-1"}, false, nullptr},
      {"s", {" -1"}, false, nullptr},  // would wrap to 2^64-1
      {"s", {"\t7"}, false, nullptr},   {"s", {"18446744073709551615"}, true, "18446744073709551615"},
      {"s", {"12abc"}, false, nullptr}, {"s", {""}, false, nullptr},
      {"f", {"0.5"}, true, "0.5"},      {"f", {"1e999999"}, false, nullptr},
      {"f", {"1e300"}, false, nullptr},  // beyond float: narrowing it is undefined
      {"f", {"-1e39"}, false, nullptr}, {"f", {" 0.5"}, false, nullptr},
      {"f", {"inf"}, true, ".inf"},     {"li", {"1", "2", "3"}, true, "[1, 2, 3]"},
      {"li", {"[]"}, true, "[]"},       {"li", {"1", "x"}, false, nullptr},
  };
  // The cases share one wrapper, so a key's value carries over from case to case; the tree is
  // therefore compared just after a successful conversion.
  for(const auto& c : cases) {
    EXPECT_EQ(give(cli, c.key, c.results), c.ok) << c.key;
    if(c.ok) {
      EXPECT_EQ(show(tree[c.key]), c.yaml) << c.key;
    }
    // The source is 2 after a failed conversion too, so it does not tell whether the value was
    // accepted.
    EXPECT_EQ(cli.record(c.key)->source, 2);
  }
  // A failed bool conversion leaves the earlier value in place.
  give(cli, "b", {"off"});
  give(cli, "b", {"maybe"});
  EXPECT_EQ(show(tree["b"]), "false");
  // The value lives both in the tree and in the record, and the failed "maybe" must leave the two
  // at the false set by "off".
  EXPECT_FALSE(cli.record("b")->value->valueAs<bool>());
}

TEST(CLIWrapper, GroupsAndDuplicates) {
  YAML::Node tree;
  CLIWrapper cli(tree, "test", "General options");
  // selectGroup returns the title that was current before the call, so a caller can put it back
  // later.
  EXPECT_EQ(cli.selectGroup("Model options"), "General options");
  cli.add<int>("--depth", "");
  EXPECT_EQ(cli.record("depth")->option->get_group(), "Model options");
  // An empty title selects the group named in the constructor.
  EXPECT_EQ(cli.selectGroup(""), "Model options");
  EXPECT_EQ(cli.currentGroupTitle(), "General options");
  cli.add<int>("--width", "", 3);
  EXPECT_THROW(cli.add<int>("--width", "", 4), CLI::OptionAlreadyAdded);
  EXPECT_EQ(cli.record("width")->option->get_default_str(), "3");  // the first record stays
  EXPECT_EQ(tree["width"].Scalar(), "3");                          // and so does its default
}

TEST(CLIWrapper, FailureMessageAndWrappedHelp) {
  YAML::Node tree;
  CLIWrapper cli(tree, "test", "General options");
  CLI::App app("x");
  // The message comes from the exception passed in; the app itself has parsed nothing.
  EXPECT_EQ(CLIWrapper::failureMessage(&app, CLI::ConversionError("bad value")),
            "Error: bad value\nRun with --help for more information.\n");
  // The 30 columns include the 10 of indent, leaving 20 for text: "one two three four" takes 18,
  // and "five" would make it 23, so the line breaks there.
  tavrin::cli::CLIFormatter narrow(10, 30);
  CLI::App host;
  auto* opt = host.add_option("--o", "one two three four five six seven");
  EXPECT_EQ(narrow.make_option_desc(opt), "one two three four \n          five six seven");
  // Width 0 turns wrapping off.
  tavrin::cli::CLIFormatter wide(10, 0);
  EXPECT_EQ(wide.make_option_desc(opt), "one two three four five six seven");
}

}  // namespace
