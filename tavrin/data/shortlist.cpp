#include "tavrin/data/shortlist.h"

#include <algorithm>

namespace tavrin::data {

WordIndex Shortlist::findPosition(WordIndex word) const {
  const auto it = std::lower_bound(indices_.begin(), indices_.end(), word);
  if(it == indices_.end() || *it != word)
    return Word::NO_ID.toWordIndex();
  return static_cast<WordIndex>(it - indices_.begin());
}

}  // namespace tavrin::data
