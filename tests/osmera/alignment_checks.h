#pragma once

#include <gtest/gtest.h>

#include "osmera/translator/response.h"

namespace qn::test {

/// Every sentence's alignment has a row per target token, each as long as the source sentence
/// and summing to 1.
inline void expectAlignmentsOverTokens(const tavrin::osmera::Response& response, float tolerance) {
  ASSERT_EQ(response.alignments.size(), response.target.numSentences());
  for(std::size_t s = 0; s < response.alignments.size(); ++s) {
    ASSERT_EQ(response.alignments[s].size(), response.target.numTokens(s)) << "sentence " << s;
    for(const auto& row : response.alignments[s]) {
      ASSERT_EQ(row.size(), response.source.numTokens(s)) << "sentence " << s;
      float sum = 0;
      for(float w : row)
        sum += w;
      EXPECT_NEAR(sum, 1.0f, tolerance) << "sentence " << s;
    }
  }
}

}  // namespace qn::test
