#pragma once

#include <string>
#include <vector>

#include "osmera/translator/response.h"

namespace qn::test {

/// Cuts a plain text as the segmenter would: sentences in paragraph mode without prefixes,
/// each word a token with the white space before it, punctuation a token of its own, then an empty end-of-sentence
/// token.
tavrin::osmera::SpannedText segmentWords(std::string text);

/// A spanned text from its parts: gaps[0], the tokens of sentence 0, gaps[1], ... gaps[n]
/// (one more gap than sentences); every sentence gets an empty end-of-sentence token.
tavrin::osmera::SpannedText spanned(const std::vector<std::string>& gaps,
                                    const std::vector<std::vector<std::string>>& sentences);

/// One alignment per sentence of the source, the identity over its tokens.
std::vector<tavrin::osmera::SoftAlignment> identityAlignments(const tavrin::osmera::SpannedText& source);

/// A translation of the segmented plain text that keeps the words (reversed within every
/// sentence when asked) with alignments that follow them.
tavrin::osmera::Response wordForWordResponse(std::string plain, bool reversed = false);

}  // namespace qn::test
