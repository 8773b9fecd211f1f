/*
 * Loads the vocabularies of a model and turns input text into segments of word ids, recording in a
 * SpannedText which bytes each token came from. Raw text goes through segment, which splits it
 * into sentences and has wrapLongSentence cut the long ones; text that already has sentence
 * boundaries goes through segmentAnnotated, which keeps them. In both, each segment ends in the
 * end-of-sentence word and is matched by one sentence of the source, which ResponseBuilder later
 * relies on when it compares the counts.
 */
#include "osmera/translator/text_processor.h"

#include <algorithm>
#include <limits>
#include <map>
#include <utility>

#include "osmera/translator/byte_array_util.h"
#include "tavrin/common/logging.h"
#include "tavrin/common/options.h"
#include "tavrin/data/vocab.h"

namespace tavrin::osmera {

Vocabs::Vocabs(std::shared_ptr<Options> options, const std::vector<std::shared_ptr<AlignedVector>>& buffers)
    : options_(std::move(options)) {
  if(buffers.empty())
    load(options_->get<std::vector<std::string>>("vocabs"));
  else
    load(buffers);
}

// The last buffer is the target vocabulary and those before it are the sources. Entries that point
// to the same buffer share one Vocab, loaded once and constructed with the index of its first use.
void Vocabs::load(const std::vector<std::shared_ptr<AlignedVector>>& buffers) {
  ABORT_IF(buffers.size() < 2, "Insufficient number of vocabularies.");
  sources_.resize(buffers.size());
  std::map<const AlignedVector*, std::shared_ptr<Vocab>> byBuffer;
  for(std::size_t i = 0; i < buffers.size(); ++i) {
    // A reference to the map's slot, so filling it below also registers the vocabulary for later
    // entries.
    auto& vocab = byBuffer[buffers[i].get()];
    if(!vocab) {
      vocab = std::make_shared<Vocab>(options_, i);
      vocab->loadFromSerialized(std::string_view(buffers[i]->begin(), buffers[i]->size()));
    }
    sources_[i] = vocab;
  }
  target_ = sources_.back();
  sources_.pop_back();
}

// Sharing goes by the exact path string: two spellings of one file are loaded as two vocabularies.
void Vocabs::load(const std::vector<std::string>& paths) {
  ABORT_IF(paths.size() < 2, "Insufficient number of vocabularies.");
  sources_.resize(paths.size());
  std::map<std::string, std::shared_ptr<Vocab>> byPath;
  for(std::size_t i = 0; i < paths.size(); ++i) {
    auto& vocab = byPath[paths[i]];
    if(!vocab) {
      vocab = std::make_shared<Vocab>(options_, i);
      vocab->load(paths[i]);
    }
    sources_[i] = vocab;
  }
  target_ = sources_.back();
  sources_.pop_back();
}

InputSegmenter::InputSegmenter(const std::shared_ptr<Options>& options, const Vocabs& vocabs,
                               std::string_view prefixBuffer)
    : vocabs_(&vocabs), splitter_(loadProtectedPrefixes(*options, prefixBuffer)) {
  maxLengthBreak_ = options->get<std::size_t>("max-length-break");
  // A break of 1 leaves no room for a token beside the end of sentence: cutting would not advance.
  ABORT_IF(maxLengthBreak_ == 1, "max-length-break must be 0 or at least 2");
  mode_ = string2splitmode(options->get<std::string>("ssplit-mode"));
}

// The end-of-sentence word is not part of the result; the callers add it along with its empty
// range.
Words InputSegmenter::encodeSentence(std::string_view sentence, std::vector<ByteRange>& ranges) const {
  return vocabs_->sources().front()->encodeWithByteRanges(sentence, ranges);
}

void InputSegmenter::segment(std::string text, SpannedText& source, Segments& segments) const {
  // The text must be in its final place before splitting, because addSentenceRanges needs views
  // into the source's own text.
  source = SpannedText(std::move(text));
  SentenceStream stream(source.text, splitter_, mode_);
  std::string_view sentence;
  while(stream.next(sentence)) {
    if(sentence.empty())
      continue;
    std::vector<ByteRange> ranges;
    Words words = encodeSentence(sentence, ranges);
    if(!words.empty())
      wrapLongSentence(words, ranges, segments, source);
  }
  // Dropping the text would report an empty translation as a success.
  ABORT_IF(!stream.error().empty(), "{}", stream.error());
}

void InputSegmenter::wrapLongSentence(const Words& words, const std::vector<ByteRange>& ranges, Segments& segments,
                                      SpannedText& source) const {
  const Word eos = vocabs_->sources().front()->getEosId();
  // One place per segment is kept for the end of sentence. With a break of 4, seven words become
  // chunks of 3, 3 and 1, or 4, 4 and 2 with their end words.
  const std::size_t step = maxLengthBreak_ - 1;  // 0 wraps round to no limit
  const std::size_t n = words.size();
  for(std::size_t offset = 0; offset < n; offset += step) {
    const std::size_t count = std::min(step, n - offset);
    Segment chunk(words.begin() + offset, words.begin() + offset + count);
    chunk.push_back(eos);
    segments.push_back(std::move(chunk));
    std::vector<ByteRange> chunkRanges(ranges.begin() + offset, ranges.begin() + offset + count);
    const ByteRange& last = chunkRanges.back();
    // The end-of-sentence token covers no bytes and sits right after the chunk's last token, so
    // the sentence has as many tokens as the segment has words.
    chunkRanges.emplace_back(last.data() + last.size(), 0);
    source.addSentenceRanges(chunkRanges, chunkRanges.front().data());
    if(count < step)
      break;
  }
}

// Sentences are never cut or dropped here, whatever their length, so their numbering survives for
// chainAlignments. One that encodes to no words still yields a segment holding just the end of
// sentence.
void InputSegmenter::segmentAnnotated(SpannedText& source, Segments& segments) const {
  SpannedText replacement(source.text);
  const Word eos = vocabs_->sources().front()->getEosId();
  for(std::size_t i = 0; i < source.numSentences(); ++i) {
    // From the first token after gap i to the start of the next gap: with gaps {0, 3, 5}, sentence
    // 0 runs from tokenStarts[1] to tokenStarts[3].
    const std::uint64_t begin = source.index.tokenStarts[source.index.gaps[i] + 1];
    const std::uint64_t end = source.index.tokenStarts[source.index.gaps[i + 1]];
    std::string_view sentence = std::string_view(replacement.text).substr(begin, end - begin);
    std::vector<ByteRange> ranges;
    Words words = encodeSentence(sentence, ranges);
    words.push_back(eos);
    const char* eosAt =
        ranges.empty() ? sentence.data() + sentence.size() : ranges.back().data() + ranges.back().size();
    ranges.emplace_back(eosAt, 0);
    segments.push_back(std::move(words));
    replacement.addSentenceRanges(ranges, ranges.front().data());
  }
  // Assigned only after the loop, which still reads the old index of source. The index holds
  // offsets rather than pointers, so it stays valid in the copy.
  source = replacement;
}

}  // namespace tavrin::osmera
