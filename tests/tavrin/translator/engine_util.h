/*
 * Builds a decoder from a model directory and runs it for tests, either by free search or by
 * forcing a given target through it. Options are layered first from defaults, configuration file
 * and overrides; Engine then makes the vocabulary, an optional shortlist generator, one graph and
 * the scorers on that graph. Both translate and forcedSteps turn id lists into a padded batch
 * through batchOf and reuse the same graph and scorers, so their calls on one Engine must run one
 * after another. AlignedFile holds model bytes for the in-memory route.
 */
#pragma once

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tavrin/common/cli_helper.h"
#include "tavrin/common/config_parser.h"
#include "tavrin/common/options.h"
#include "tavrin/common/types.h"
#include "tavrin/data/corpus_base.h"
#include "tavrin/data/shortlist.h"
#include "tavrin/data/vocab.h"
#include "tavrin/graph/expression_graph.h"
#include "tavrin/tensors/backend.h"
#include "tavrin/translator/beam_search.h"
#include "tavrin/translator/scorers.h"

namespace qn::test {

/// The options the service reads for a model directory: the translation-mode defaults, the
/// directory's configuration (file `configName`) with its paths resolved, then the caller's overrides.
inline std::shared_ptr<tavrin::Options> modelDirOptions(const std::string& dir, const YAML::Node& overrides,
                                                        const std::string& configName = "config.ridgemul8bitalpha.yml") {
  tavrin::ConfigParser parser(tavrin::cli::mode::translation);
  // Cloned because YAML nodes share their data on copy; the assignments below would otherwise
  // write into the parser's own configuration.
  YAML::Node config = YAML::Clone(parser.getConfig());
  const std::string path = dir + "/" + configName;
  YAML::Node file = YAML::LoadFile(path);
  // Resolved against the configuration file's location and before the merge, so only paths from
  // that file are touched. Paths among the overrides stay as the caller wrote them.
  tavrin::cli::makePathsAbsolute(file, path, tavrin::cli::pathOptionNames);
  // A key replaces the earlier value as a whole; nested maps are not merged. The overrides come
  // last and therefore win over both the file and the defaults.
  for(const auto& entry : file)
    config[entry.first.as<std::string>()] = entry.second;
  for(const auto& entry : overrides)
    config[entry.first.as<std::string>()] = entry.second;
  auto options = std::make_shared<tavrin::Options>();
  options->merge(config, /*overwrite=*/true);
  return options;
}

/// A whole file in memory at a 256-byte boundary, as the service holds model files.
class AlignedFile {
public:
  explicit AlignedFile(const std::string& path) {
    // Opened at the end, so the read position gives the file size; the seek back to 0 is needed
    // before reading.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    size_ = static_cast<std::size_t>(in.tellg());
    // aligned_alloc wants a size that is a multiple of the alignment, so it is rounded up: 300
    // bytes take 512. size() still reports 300.
    data_ = static_cast<char*>(std::aligned_alloc(256, (size_ + 255) / 256 * 256));
    in.seekg(0);
    in.read(data_, static_cast<std::streamsize>(size_));
  }
  ~AlignedFile() { std::free(data_); }
  // The destructor frees the buffer, so a copy would free it a second time.
  AlignedFile(const AlignedFile&) = delete;
  AlignedFile& operator=(const AlignedFile&) = delete;
  const char* data() const { return data_; }
  std::size_t size() const { return size_; }

private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
};

/// One worker's decoder as the service builds it: graph, scorers, shortlist generator.
struct Engine {
  std::shared_ptr<tavrin::Options> options;
  std::shared_ptr<tavrin::Vocab> vocab;
  // Null when the options name no shortlist; the scorers then get no generator.
  std::shared_ptr<tavrin::data::BinaryShortlistGenerator> shortlist;
  std::shared_ptr<tavrin::ExpressionGraph> graph;
  std::vector<std::shared_ptr<tavrin::Scorer>> scorers;

  /// Builds from the model files, from one model held in memory, or from one model's items.
  explicit Engine(std::shared_ptr<tavrin::Options> opts, const AlignedFile* buffer = nullptr,
                  const std::vector<tavrin::io::Item>* items = nullptr)
      : options(std::move(opts)) {
    vocab = std::make_shared<tavrin::Vocab>(options, 0);
    vocab->load(options->get<std::vector<std::string>>("vocabs")[0]);
    if(options->hasAndNotEmpty("shortlist"))
      shortlist = std::make_shared<tavrin::data::BinaryShortlistGenerator>(options, vocab, vocab, 0, 1, true);
    graph = std::make_shared<tavrin::ExpressionGraph>(true);
    const auto precision = options->get<std::vector<std::string>>("precision", {"float32"});
    // The type comes from the first precision entry, float32 by default, and is set before the
    // scorers are created and initialised on the graph.
    graph->setDefaultElementType(tavrin::typeFromString(precision[0]));
    graph->setDevice({0, tavrin::DeviceType::cpu});
    graph->backend()->configure(options);
    graph->reserveWorkspaceMB(options->get<std::uint64_t>("workspace"));
    // Items take precedence over a buffer, and without either the files named in the options are
    // read. Engine itself keeps neither argument, only what the scorers hold.
    scorers = items    ? tavrin::createScorers(options, {*items})
              : buffer ? tavrin::createScorersFromMemory(options, {{buffer->data(), buffer->size()}})
                       : tavrin::createScorersFromModelFiles(options);
    for(auto& scorer : scorers) {
      scorer->init(graph);
      if(shortlist)
        scorer->setShortlistGenerator(shortlist);
    }
    graph->forward();
  }

  /// A batch of source id sentences, padded with the end-of-sentence id, ids 0, 1, ...
  std::shared_ptr<tavrin::data::CorpusBatch> batchOf(const std::vector<std::vector<std::uint32_t>>& sources) const {
    std::size_t width = 0;
    for(const auto& s : sources)
      width = std::max(width, s.size());
    auto sub = std::make_shared<tavrin::data::SubBatch>(sources.size(), width, vocab);
    // Counts real words without padding: sentences of 2 and 3 ids give width 3 and a count of 5,
    // not 6.
    std::size_t words = 0;
    for(std::size_t i = 0; i < sources.size(); ++i)
      for(std::size_t k = 0; k < sources[i].size(); ++k) {
        sub->wordIds()[sub->indexOf(i, k)] = tavrin::Word::fromWordIndex(sources[i][k]);
        sub->mask()[sub->indexOf(i, k)] = 1.0f;
        ++words;
      }
    sub->setWords(words);
    auto batch = std::make_shared<tavrin::data::CorpusBatch>(std::vector<std::shared_ptr<tavrin::data::SubBatch>>{sub});
    std::vector<std::size_t> ids;
    for(std::size_t i = 0; i < sources.size(); ++i)
      ids.push_back(i);
    batch->setSentenceIds(ids);
    return batch;
  }

  // Returns one history per source. A new search object is made per call, while the graph and
  // scorers carry over.
  tavrin::Histories translate(const std::vector<std::vector<std::uint32_t>>& sources) {
    return tavrin::BeamSearch(options, scorers, vocab).search(graph, batchOf(sources));
  }

  /// The weighted log-probability of each word of a forced target (ending in the end of
  /// sentence) of sentence k of a batch, every other row forced through end-of-sentence ids; a
  /// word outside the batch's shortlist scores the lowest float.
  std::vector<float> forcedSteps(const std::vector<std::vector<std::uint32_t>>& sources, std::size_t k,
                                 const std::vector<std::uint32_t>& target) {
    auto batch = batchOf(sources);
    const std::size_t rows = sources.size();
    std::vector<std::shared_ptr<tavrin::ScorerState>> states;
    // All scorers are cleared before any starts, because they share one graph: clearing between
    // starts could remove nodes of a state just made.
    for(auto& s : scorers)
      s->clear(graph);
    for(auto& s : scorers)
      states.push_back(s->startState(graph, batch));
    // With beam size 1, row r has the single hypothesis r, so this list serves both as hypothesis
    // indices and as batch indices. No row is ever dropped.
    std::vector<std::uint32_t> all;
    for(std::size_t r = 0; r < rows; ++r)
      all.push_back(static_cast<std::uint32_t>(r));
    std::vector<float> steps;
    for(std::size_t t = 0; t < target.size(); ++t) {
      std::vector<std::uint32_t> hyps;
      tavrin::Words words;
      // The first step has no previous words and gets empty lists. Later ones feed sentence k the
      // previous target word, whatever the model itself would have chosen.
      if(t > 0) {
        hyps = all;
        words.assign(rows, vocab->getEosId());
        words[k] = tavrin::Word::fromWordIndex(target[t - 1]);
      }
      std::vector<tavrin::NodePtr> logits;
      for(std::size_t s = 0; s < scorers.size(); ++s) {
        states[s] = scorers[s]->step(graph, states[s], hyps, words, all, 1);
        logits.push_back(states[s]->getLogProbs().getLogits());
      }
      // The first step runs the graph from its start; later steps run only the nodes added since,
      // so earlier results are not computed again.
      if(t == 0)
        graph->forward();
      else
        graph->forwardPending();
      float step = 0;
      for(std::size_t s = 0; s < scorers.size(); ++s) {
        std::uint32_t column = target[t];
        // Scores are laid out by shortlist column, so the word id is turned into its position in
        // the list of the first scorer, which is used for all scorers.
        if(auto list = scorers[0]->getShortlist())
          column = list->findPosition(column);
        // A word missing from the shortlist ends the whole call with a one-element result, even
        // after earlier steps succeeded. The result then need not be as long as the target.
        if(column == 0xFFFFFFFFu)
          return {tavrin::BeamSearch::INVALID_PATH_SCORE};
        const std::size_t V = static_cast<std::size_t>(logits[s]->shape()[-1]);
        // The rows lie one after another: with 8 columns, sentence 2 and column 5 are at index 2 *
        // 8 + 5 = 21. The beam dimension is 1 and adds no offset.
        step += scorers[s]->getWeight() * logits[s]->val()->get<float>(k * V + column);
      }
      steps.push_back(step);
    }
    return steps;
  }
  std::vector<float> forcedSteps(const std::vector<std::uint32_t>& source, const std::vector<std::uint32_t>& target) {
    return forcedSteps(std::vector<std::vector<std::uint32_t>>{source}, 0, target);
  }
};

// An entry that is not an unsigned number makes the conversion throw.
inline std::vector<std::uint32_t> idsOf(const YAML::Node& list) {
  std::vector<std::uint32_t> ids;
  for(const auto& v : list)
    ids.push_back(v.as<std::uint32_t>());
  return ids;
}

inline std::vector<std::uint32_t> idsOf(const tavrin::Words& words) {
  std::vector<std::uint32_t> ids;
  for(const auto& w : words)
    ids.push_back(w.toWordIndex());
  return ids;
}

}  // namespace qn::test
