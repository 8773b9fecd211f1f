#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "osmera/splitter/sentence_splitter.h"
#include "osmera/splitter/sentence_stream.h"
#include "osmera/translator/response.h"
#include "tavrin/data/vocab_base.h"

namespace tavrin {
class Options;
class Vocab;
}  // namespace tavrin

namespace tavrin::osmera {

class AlignedVector;

/// A model's vocabularies: the last configured one is the target, the others are sources;
/// entries naming the same buffer or path share one vocabulary. Read-only once built, so any
/// number of threads may use it.
class Vocabs {
public:
  /// Loads from the buffers, or from the paths of option "vocabs" when there are none; fatal
  /// with fewer than two.
  Vocabs(std::shared_ptr<Options> options, const std::vector<std::shared_ptr<AlignedVector>>& buffers);

  const std::vector<std::shared_ptr<Vocab>>& sources() const { return sources_; }
  const std::shared_ptr<Vocab>& target() const { return target_; }

private:
  void load(const std::vector<std::shared_ptr<AlignedVector>>& buffers);
  void load(const std::vector<std::string>& paths);

  std::vector<std::shared_ptr<Vocab>> sources_;
  std::shared_ptr<Vocab> target_;
  std::shared_ptr<Options> options_;
};

/// One sentence as the engine translates it: token ids closed by the end-of-sentence id.
using Segment = Words;
using Segments = std::vector<Segment>;

/// Cuts a request's text into sentences and encodes them with the first source vocabulary,
/// keeping each token's bytes; sentences longer than "max-length-break" become several segments.
/// Read-only after construction: any number of threads may segment at once.
class InputSegmenter {
public:
  /// Reads "max-length-break" and "ssplit-mode" (fatal for an unknown mode and for a break of
  /// 1); prefixes from the buffer, else from "ssplit-prefix-file".
  InputSegmenter(const std::shared_ptr<Options>& options, const Vocabs& vocabs, std::string_view prefixBuffer);

  /// Replaces `source` by the text with its sentences and tokens and appends one segment per
  /// sentence (chunk). Fatal check, naming the position, for text that is not valid UTF-8.
  void segment(std::string text, SpannedText& source, Segments& segments) const;

  /// Re-encodes the sentences of an already segmented text, keeping its sentences (none cut).
  void segmentAnnotated(SpannedText& source, Segments& segments) const;

  std::size_t maxLengthBreak() const { return maxLengthBreak_; }
  SplitMode splitMode() const { return mode_; }

private:
  Words encodeSentence(std::string_view sentence, std::vector<ByteRange>& ranges) const;
  void wrapLongSentence(const Words& words, const std::vector<ByteRange>& ranges, Segments& segments,
                        SpannedText& source) const;

  const Vocabs* vocabs_;
  std::size_t maxLengthBreak_ = 0;
  SentenceSplitter splitter_;
  SplitMode mode_ = SplitMode::Paragraph;
};

}  // namespace tavrin::osmera
