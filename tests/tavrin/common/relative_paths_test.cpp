/*
 * Checks how makePathsAbsolute rewrites relative paths in a YAML tree, in place, against the
 * directory of the configuration file. The tests load a small tree, resolve it, and compare either
 * the one-line text that show makes of it or a single node. The key set passed in decides which
 * values count as paths, so the table runs with two keys added by serviceKeys and one tree is
 * repeated without them. The last test changes HOME for the whole process and has to put it back.
 */
#include <gtest/gtest.h>

#include "tavrin/common/cli_helper.h"

namespace {

using tavrin::cli::makePathsAbsolute;
using tavrin::cli::pathOptionNames;

// Flow style keeps the tree on one line, so an expected result can be a plain string. The emitter
// writes an empty string as "", which is why that row escapes its quotes.
std::string show(const YAML::Node& n) {
  YAML::Emitter out;
  out << YAML::Flow << n;
  return out.c_str();
}

// Works on a copy, so the shared pathOptionNames stays as it is for the other tests.
std::set<std::string> serviceKeys() {
  auto keys = pathOptionNames;
  keys.insert("ssplit-prefix-file");
  keys.insert("quality");
  return keys;
}

TEST(RelativePaths, PathOptionNames) {
  EXPECT_EQ(pathOptionNames.size(), 17u);
  for(const char* key : {"models", "vocabs", "shortlist", "input", "output", "sqlite", "valid-script-args"})
    EXPECT_EQ(pathOptionNames.count(key), 1u) << key;
  EXPECT_EQ(pathOptionNames.count("quality"), 0u);
}

TEST(RelativePaths, FixtureTable) {
  struct Case {
    const char* yaml;      // the configuration's tree
    const char* expected;  // after resolution against /m/en-de/config.yml
  } cases[] = {
      {"{models: [model.bin]}", "{models: [/m/en-de/model.bin]}"},
      {"{vocabs: [../shared/vocab.spm]}", "{vocabs: [/m/shared/vocab.spm]}"},
      {"{models: [./a/./b.bin]}", "{models: [/m/en-de/a/b.bin]}"},
      {"{models: [/data/model.bin]}", "{models: [/data/model.bin]}"},
      {"{models: ['C:\\models\\x.bin']}", "{models: [C:/models/x.bin]}"},
      {"{input: [stdin, '-'], output: stdout}", "{input: [stdin, /m/en-de/-], output: stdout}"},
      {"{models: [~/model.bin]}", "{models: [/m/en-de/~/model.bin]}"},
      {"{shortlist: [lex.bin, 50, 50, 0]}", "{shortlist: [/m/en-de/lex.bin, 50, 50, 0]}"},
      {"{shortlist: lex.bin}", "{shortlist: /m/en-de/lex.bin}"},
      {"{sqlite: temporary}", "{sqlite: temporary}"},
      {"{sqlite: Temporary}", "{sqlite: /m/en-de/Temporary}"},
      {"{sqlite: db.sqlite}", "{sqlite: /m/en-de/db.sqlite}"},
      {"{vocabs: ['']}", "{vocabs: [\"\"]}"},
      {"{beam-size: model.bin, other: [a.bin]}", "{beam-size: model.bin, other: [a.bin]}"},
      {"{model: {path: m.bin}}", "{model: {path: m.bin}}"},
      {"{nested: {vocabs: [v.spm], deeper: [{models: [x.bin]}]}}",
       "{nested: {vocabs: [/m/en-de/v.spm], deeper: [{models: [/m/en-de/x.bin]}]}}"},
      {"{models: [[a.bin, b.bin], c.bin]}", "{models: [[/m/en-de/a.bin, /m/en-de/b.bin], /m/en-de/c.bin]}"},
      {"{shortlist: [[a.bin, b.bin], c.bin]}", "{shortlist: [[/m/en-de/a.bin, /m/en-de/b.bin], c.bin]}"},
      {"{ssplit-prefix-file: p.txt, quality: qe.bin}",
       "{ssplit-prefix-file: /m/en-de/p.txt, quality: /m/en-de/qe.bin}"},
  };
  // A key's rule reaches into nested maps and lists. In a shortlist sequence just the first item
  // is a path: [lex.bin, 50, 50, 0] keeps its numbers, and [[a.bin, b.bin], c.bin] leaves c.bin
  // alone.
  for(const auto& c : cases) {
    YAML::Node tree = YAML::Load(c.yaml);
    makePathsAbsolute(tree, "/m/en-de/config.yml", serviceKeys());
    EXPECT_EQ(show(tree), c.expected) << c.yaml;
  }
  // The tree of the last row again, now with neither key in the set, so both values must stay
  // relative.
  YAML::Node tree = YAML::Load("{ssplit-prefix-file: p.txt, quality: qe.bin}");
  makePathsAbsolute(tree, "/m/en-de/config.yml", pathOptionNames);
  EXPECT_EQ(show(tree), "{ssplit-prefix-file: p.txt, quality: qe.bin}");
}

TEST(RelativePaths, ConfigWithoutDirectoryResolvesAgainstTheCurrentDirectory) {
  YAML::Node tree = YAML::Load("{models: [model.bin]}");
  makePathsAbsolute(tree, "config.yml", pathOptionNames);
  EXPECT_EQ(tree["models"][0].as<std::string>(), (Pathie::Path::currentDirectory() / "model.bin").text());
}

TEST(RelativePaths, HomeIsExpandedOnlyInTheBase) {
  const char* old = getenv("HOME");
  // The value is copied because setenv may invalidate the pointer that getenv returned.
  std::string saved = old ? old : "";
  setenv("HOME", "/home/u", 1);
  YAML::Node tree = YAML::Load("{models: [m.bin]}");
  makePathsAbsolute(tree, "~/models/config.yml", pathOptionNames);
  EXPECT_EQ(tree["models"][0].as<std::string>(), "/home/u/models/m.bin");
  if(old)
    setenv("HOME", saved.c_str(), 1);
  else
    unsetenv("HOME");
}

}  // namespace
