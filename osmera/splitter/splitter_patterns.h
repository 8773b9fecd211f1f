#pragma once

#include "osmera/splitter/splitter_regex.h"

namespace tavrin::osmera::patterns {

// The splitter's patterns, each compiled once per process on first use, each with one match
// state per thread, freed when the thread ends.

const SplitterRegex& prefixLine();
const SplitterRegex& boundary();
const SplitterRegex& lowerStart();
const SplitterRegex& upperStart();
const SplitterRegex& digitStart();
const SplitterRegex& validUtf8();

RegexMatch& prefixLineMatch();
RegexMatch& boundaryMatch();
RegexMatch& lowerStartMatch();
RegexMatch& upperStartMatch();
RegexMatch& digitStartMatch();
RegexMatch& validUtf8Match();

/// White space as the patterns see it without Unicode properties: tab, line feed, vertical
/// tab, form feed, carriage return and space. Never the locale's test.
inline bool isSpace(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

}  // namespace tavrin::osmera::patterns
