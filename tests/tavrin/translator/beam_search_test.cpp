/*
 * Runs the beam search over scorers whose output is scripted, so the expected words, scores and
 * alignments follow from the tests themselves. A script turns a sentence id and a step into one
 * score per column; FakeScorer puts these scores into the graph as constants, and BeamSearch turns
 * them into one history per source sentence. Sentence ids go from the batch into FakeState and are
 * selected again at each step, which ties a row to its script even after finished sentences drop
 * out. The Search fixture supplies the vocabulary, the graph and the default options. The tests
 * vary batching, beam size, factors, weights, shortlists and length limits.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tavrin/common/options.h"
#include "tavrin/data/factored_vocab.h"
#include "tavrin/data/vocab.h"
#include "tavrin/graph/expression_graph.h"
#include "tavrin/graph/node_initializers.h"
#include "tavrin/translator/beam_search.h"
#include "tests/support/fatal.h"
#include "tests/tavrin/io/io_test_util.h"

namespace {

using tavrin::BeamSearch;
using tavrin::Histories;
using tavrin::NodePtr;
using tavrin::Options;
using tavrin::Word;
using tavrin::WordIndex;
using tavrin::Words;
using tavrin::data::CorpusBatch;
using tavrin::data::Shortlist;
using tavrin::data::SubBatch;

// Number of score columns without a shortlist and of entries in the fixture's vocabulary files.
// The two must agree, because a column index is read as a word id.
constexpr int V = 12;
const Word kEos = Word::fromWordIndex(0);

// Scripted log-probabilities: (sentence id, step) -> one score per column.
using Script = std::function<std::vector<float>(std::size_t sentence, std::size_t step)>;

// Distinct, unstructured scores with the scripted word of each step on top.
Script chains(const std::vector<Words>& preferred) {
  // The sequences are captured by value, since several callers pass temporaries that are gone
  // before the search calls the script.
  return [preferred](std::size_t s, std::size_t t) {
    std::vector<float> v(V);
    for(int w = 0; w < V; ++w) {
      // Unsigned arithmetic wraps by definition, so a given sentence, step and column hash to the
      // same value in every run. The comparisons of separate decodes rely on this.
      const std::uint32_t h = (static_cast<std::uint32_t>(s) * 7919u + static_cast<std::uint32_t>(t) * 104729u
                               + static_cast<std::uint32_t>(w) * 1299709u)
                              * 2654435761u;
      // Background scores lie above -6 and at most -1: a remainder of 0 gives -1, one of 99999
      // gives about -6. They stay below the -0.05 of the preferred word, which therefore wins each
      // step.
      v[w] = -1.0f - static_cast<float>(h % 100000u) / 20000.0f;
    }
    // Sentence ids wrap over the sequences, and a sequence repeats its last word past its end: {2,
    // 3, 0} gives 2, 3, 0, 0 and so on. A single sequence thus serves a batch of several
    // sentences.
    const auto& seq = preferred[s % preferred.size()];
    v[seq[std::min(t, seq.size() - 1)].toWordIndex()] = -0.05f;
    return v;
  };
}

// State passed from one step to the next. A fresh one is made per step, so the state handed in is
// left unchanged.
struct FakeState : tavrin::ScorerState {
  tavrin::Logits logits;
  std::vector<std::size_t> rowSentence;  // the sentence id of each row
  // Steps already taken: 0 in the start state. FakeScorer::step reads the script at the previous
  // state's value, so the first word uses script step 0.
  std::size_t step = 0;
  tavrin::Logits getLogProbs() const override { return logits; }
};

// A scorer whose logits are graph constants from a script; it follows the search's rows through
// the batch indices and records what it was asked.
class FakeScorer : public tavrin::Scorer {
public:
  FakeScorer(Script script, float weight = 1.0f, std::shared_ptr<Shortlist> shortlist = nullptr)
      : Scorer("F0", weight), script_(std::move(script)), shortlist_(std::move(shortlist)) {}

  // Empties the whole graph, not just this scorer's nodes. Scorers that share a graph must all be
  // cleared before any of them adds nodes.
  void clear(std::shared_ptr<tavrin::ExpressionGraph> graph) override { graph->clear(); }
  std::shared_ptr<tavrin::ScorerState> startState(std::shared_ptr<tavrin::ExpressionGraph>,
                                                  std::shared_ptr<CorpusBatch> batch) override {
    ++starts;
    // Kept because step receives no batch but needs its padded width for the alignments.
    batch_ = batch;
    auto state = std::make_shared<FakeState>();
    state->rowSentence = batch->getSentenceIds();
    return state;
  }
  // Builds the next state for the rows the search still wants. The batch indices refer to rows of
  // the previous state, not of the original batch, so the sentence ids are selected through that
  // state: rows {0, 1, 2} followed by indices {0, 2} leave sentences 0 and 2, and the next call
  // counts them as rows 0 and 1.
  std::shared_ptr<tavrin::ScorerState> step(std::shared_ptr<tavrin::ExpressionGraph> graph,
                                            std::shared_ptr<tavrin::ScorerState> state,
                                            const std::vector<std::uint32_t>& hypIndices, const Words& words,
                                            const std::vector<std::uint32_t>& batchIndices, int beamSize) override {
    ++steps;
    auto prev = std::dynamic_pointer_cast<FakeState>(state);
    auto next = std::make_shared<FakeState>();
    for(auto b : batchIndices)
      next->rowSentence.push_back(prev->rowSentence.at(b));
    next->step = prev->step + 1;
    const std::size_t rows = next->rowSentence.size();
    // Empty hypothesis indices mark the first step, where a sentence has one hypothesis whatever
    // the beam size. Later steps carry the full beam, with one previous word per beam slot and
    // row.
    const std::size_t beam = hypIndices.empty() ? 1 : static_cast<std::size_t>(beamSize);
    EXPECT_EQ(words.size(), hypIndices.empty() ? 0 : beam * rows);
    // With a shortlist the scores cover its entries only, and column c stands for the c-th listed
    // word instead of word c.
    const std::size_t columns = shortlist_ ? shortlist_->indices().size() : V;
    const std::size_t width = batch_->maxLength();
    std::vector<float> values, align(beam * width * rows);
    for(std::size_t k = 0; k < beam; ++k)
      for(std::size_t r = 0; r < rows; ++r) {
        auto v = script_(next->rowSentence[r], prev->step);
        // Cuts the script's scores to the shortlist's length. The preference stays on the same
        // column, so the word it stands for depends on the shortlist.
        v.resize(columns);
        values.insert(values.end(), v.begin(), v.end());
        // Each alignment value encodes where it came from: sentence 2, source position 1, beam
        // slot 0 gives 210. A mixed-up row, position or slot therefore shows as a wrong number.
        // The layout is beam, then source position, then row, unlike the logits, where the row
        // comes before the column.
        for(std::size_t p = 0; p < width; ++p)
          align[(k * width + p) * rows + r] = static_cast<float>(next->rowSentence[r] * 100 + p * 10 + k);
      }
    // Overwritten by each step, so getAlignment answers for the latest step only.
    alignment_ = align;
    next->logits =
        tavrin::Logits(graph->constant({static_cast<int>(beam), 1, static_cast<int>(rows), static_cast<int>(columns)},
                                       tavrin::inits::fromVector(values)));
    return next;
  }
  std::shared_ptr<Shortlist> getShortlist() override { return shortlist_; }
  std::vector<float> getAlignment() override { return alignment_; }

  int starts = 0, steps = 0;

private:
  Script script_;
  std::shared_ptr<Shortlist> shortlist_;
  std::shared_ptr<CorpusBatch> batch_;
  std::vector<float> alignment_;
};

// A batch of source sentences (each ending with its end-of-sentence id 0) and their ids.
std::shared_ptr<CorpusBatch> batchOf(const std::vector<Words>& sources, std::vector<std::size_t> ids = {}) {
  // Sentences are padded to the longest one. Only real words get a mask of 1; the cells behind a
  // shorter sentence keep what SubBatch put there.
  std::size_t width = 0;
  for(const auto& s : sources)
    width = std::max(width, s.size());
  auto sub = std::make_shared<SubBatch>(sources.size(), width, nullptr);
  for(std::size_t i = 0; i < sources.size(); ++i)
    for(std::size_t k = 0; k < sources[i].size(); ++k) {
      sub->wordIds()[sub->indexOf(i, k)] = sources[i][k];
      sub->mask()[sub->indexOf(i, k)] = 1.0f;
    }
  auto batch = std::make_shared<CorpusBatch>(std::vector<std::shared_ptr<SubBatch>>{sub});
  // Without given ids the sentences are numbered from 0. A test that decodes one sentence of a
  // larger batch passes its original id, because FakeScorer picks script and alignment values by
  // id.
  if(ids.empty())
    for(std::size_t i = 0; i < sources.size(); ++i)
      ids.push_back(i);
  batch->setSentenceIds(ids);
  return batch;
}

Words ws(std::initializer_list<unsigned> ids) {
  Words w;
  for(auto i : ids)
    w.push_back(Word::fromWordIndex(i));
  return w;
}

// Gives each test a fresh temporary directory, vocabulary and graph. The members are initialised
// before the constructor body runs, so the body can already write into the directory and set up
// the graph.
struct Search : ::testing::Test {
  Search() {
    tavrin::enableThrowOnAbort();
    // Line order sets the ids: the end of sentence is 0, the unknown word 1, and w2 to w11 have
    // the number in their name as id.
    std::string text = "</s>\n<unk>\n";
    for(int i = 2; i < V; ++i)
      text += "w" + std::to_string(i) + "\n";
    qn::test::writeFile(dir / "v.txt", text);
    vocab = std::make_shared<tavrin::Vocab>(std::make_shared<Options>(), 0);
    vocab->load(dir / "v.txt");
    graph->setDevice({0, tavrin::DeviceType::cpu});
    graph->reserveWorkspaceMB(16);
  }

  // Normalisation 1 and no word penalty, so a score is the path score divided by the length.
  // N-best and soft alignment are on, which the tests of score breakdowns and alignments need.
  std::shared_ptr<Options> options(std::size_t beam, float maxLength = 3.0f) {
    return std::make_shared<Options>("beam-size", beam, "normalize", 1.0f, "word-penalty", 0.0f, "max-length-factor",
                                     maxLength, "n-best", true, "alignment", "soft");
  }

  // Makes a new BeamSearch per call but reuses the fixture's graph and plain vocabulary. Tests
  // with another vocabulary build the search themselves.
  Histories run(std::shared_ptr<Options> opts, std::vector<std::shared_ptr<tavrin::Scorer>> scorers,
                std::shared_ptr<CorpusBatch> batch) {
    return BeamSearch(opts, scorers, vocab).search(graph, batch);
  }

  qn::test::TempDir dir;
  std::shared_ptr<tavrin::Vocab> vocab;
  std::shared_ptr<tavrin::ExpressionGraph> graph = std::make_shared<tavrin::ExpressionGraph>(true);
};

// A sub-batch of zero sentences and zero width must give no histories, and the scorer must not be
// asked for a step.
TEST_F(Search, AnEmptyBatchRunsNoStep) {
  auto scorer = std::make_shared<FakeScorer>(chains({ws({0})}));
  auto batch =
      std::make_shared<CorpusBatch>(std::vector<std::shared_ptr<SubBatch>>{std::make_shared<SubBatch>(0, 0, nullptr)});
  EXPECT_TRUE(run(options(4), {scorer}, batch).empty());
  EXPECT_EQ(scorer->steps, 0);
}

// The script prefers 3, 4, 0 for both sentences, so the lone end of sentence for the first one
// comes from the search's treatment of an empty line and not from the scores.
TEST_F(Search, AnEmptySourceLineGivesTheEndOfSentence) {
  auto scorer = std::make_shared<FakeScorer>(chains({ws({3, 4, 0})}));
  auto opts = options(3);
  opts->set("word-penalty", 0.5f);
  auto h = run(opts, {scorer}, batchOf({ws({0}), ws({5, 6, 0})}));
  ASSERT_EQ(h.size(), 2u);
  auto finals = h[0]->nBestList(10);
  ASSERT_EQ(finals.size(), 3u);
  for(const auto& f : finals) {
    EXPECT_EQ(std::get<0>(f), ws({0}));
    // The whole score is the penalty for one word: a path score of 0 minus 0.5, divided by length
    // 1. Had the script's score counted, the result would differ.
    EXPECT_EQ(std::get<2>(f), -0.5f);
  }
  EXPECT_EQ(std::get<0>(h[1]->top()), ws({3, 4, 0}));
}

// The middle sentence finishes first: the later rows move down, and their words, scores,
// alignments and breakdowns must still be those of the sentence decoded alone.
TEST_F(Search, BatchedSentencesMatchTheirLoneDecodes) {
  const auto script = chains({ws({2, 3, 4, 5, 0}), ws({0}), ws({7, 8, 0})});
  const std::vector<Words> sources = {ws({4, 5, 6, 0}), ws({2, 0}), ws({3, 0})};
  for(std::size_t beam : {1u, 4u}) {
    auto scorer = std::make_shared<FakeScorer>(script);
    auto batched = run(options(beam), {scorer}, batchOf(sources));
    ASSERT_EQ(batched.size(), 3u);
    const Words expected[] = {ws({2, 3, 4, 5, 0}), ws({0}), ws({7, 8, 0})};
    for(std::size_t i = 0; i < 3; ++i) {
      // The original id is passed on; with the default id 0 the lone decode of sentence 1 would
      // follow sentence 0's script.
      auto alone = run(options(beam), {std::make_shared<FakeScorer>(script)}, batchOf({sources[i]}, {i}));
      const auto a = alone[0]->nBestList(100), b = batched[i]->nBestList(100);
      ASSERT_EQ(a.size(), b.size()) << "sentence " << i << " beam " << beam;
      ASSERT_EQ(a.size(), beam);
      EXPECT_EQ(std::get<0>(b[0]), expected[i]);
      EXPECT_EQ(batched[i]->getSentenceId(), i);
      for(std::size_t n = 0; n < a.size(); ++n) {
        const auto &ha = std::get<1>(a[n]), &hb = std::get<1>(b[n]);
        EXPECT_EQ(std::get<0>(a[n]), std::get<0>(b[n]));
        // Exact equality is intended: both decodes read identical scripted values, so batching
        // must not change even the last bit.
        EXPECT_EQ(std::get<2>(a[n]), std::get<2>(b[n]));
        EXPECT_EQ(ha->getScorerScores(), hb->getScorerScores());
        // With one scorer of weight 1 the breakdown has a single entry, equal to the path score.
        EXPECT_EQ(ha->getScorerScores(), std::vector<float>{hb->getPathScore()});
        EXPECT_EQ(ha->alignmentsAlongPath(), hb->alignmentsAlongPath());
        // FakeScorer reports alignments over the padded width of 4, while the second and third
        // sources have 2 words. The padding must be cut off.
        for(const auto& alignment : hb->alignmentsAlongPath())
          ASSERT_EQ(alignment.size(), sources[i].size());
        // First target word, source position 1, beam slot 0: 10 for sentence 0, 110 for sentence
        // 1, 210 for sentence 2.
        EXPECT_EQ(hb->alignmentsAlongPath()[0][1], static_cast<float>(i * 100 + 10));
      }
    }
  }
}

// A factored vocabulary of lemmas only (one group) gives the words the plain vocabulary's ids, and
// the search runs exactly as over the plain one; with a second group it is refused.
TEST_F(Search, OneGroupFactoredVocabularySearchesLikeThePlainOne) {
  // The first line declares the group, and each later line names an entry and its group. Entries
  // follow the order of the plain file so that the ids agree, which the check on w7 samples.
  std::string factors = "_lemma\n</s> : _lemma\n<unk> : _lemma\n";
  for(int i = 2; i < V; ++i)
    factors += "w" + std::to_string(i) + " : _lemma\n";
  qn::test::writeFile(dir / "v.fsv", factors);
  auto factored = std::make_shared<tavrin::Vocab>(std::make_shared<Options>(), 0);
  factored->load(dir / "v.fsv");
  ASSERT_TRUE(factored->asFactoredVocab());
  EXPECT_EQ((*factored)["w7"], Word::fromWordIndex(7));

  const auto script = chains({ws({2, 3, 4, 0}), ws({7, 0})});
  const auto sources = batchOf({ws({4, 0}), ws({6, 6, 0})});
  for(std::size_t beam : {1u, 4u}) {
    auto plain = run(options(beam), {std::make_shared<FakeScorer>(script)}, sources);
    // Built directly because run would pass the fixture's plain vocabulary.
    auto lemmas = BeamSearch(options(beam), {std::make_shared<FakeScorer>(script)}, factored).search(graph, sources);
    ASSERT_EQ(plain.size(), lemmas.size());
    for(std::size_t i = 0; i < plain.size(); ++i) {
      const auto a = plain[i]->nBestList(100), b = lemmas[i]->nBestList(100);
      ASSERT_EQ(a.size(), b.size()) << "beam " << beam;
      for(std::size_t n = 0; n < a.size(); ++n) {
        EXPECT_EQ(std::get<0>(a[n]), std::get<0>(b[n]));
        EXPECT_EQ(std::get<2>(a[n]), std::get<2>(b[n]));
        EXPECT_EQ(std::get<1>(a[n])->getScorerScores(), std::get<1>(b[n])->getScorerScores());
      }
    }
  }
}

// A scorer over a factored vocabulary of two groups: the lemma scores of FakeScorer and, per row,
// a casing group of two values whose preferred value alternates with the step.
class FactoredScorer : public FakeScorer {
public:
  FactoredScorer(Script script, std::shared_ptr<tavrin::FactoredVocab> vocab, float weight = 1.0f)
      : FakeScorer(std::move(script), weight), vocab_(std::move(vocab)) {}
  // Lets FakeScorer do the row tracking and lemma scores, then replaces the logits of the new
  // state with a pair of groups. The base call must come first, as the casing scores depend on the
  // row sentences and step it sets.
  std::shared_ptr<tavrin::ScorerState> step(std::shared_ptr<tavrin::ExpressionGraph> graph,
                                            std::shared_ptr<tavrin::ScorerState> state,
                                            const std::vector<std::uint32_t>& hypIndices, const Words& words,
                                            const std::vector<std::uint32_t>& batchIndices, int beamSize) override {
    auto next =
        std::dynamic_pointer_cast<FakeState>(FakeScorer::step(graph, state, hypIndices, words, batchIndices, beamSize));
    const std::size_t rows = next->rowSentence.size();
    const std::size_t beam = hypIndices.empty() ? 1 : static_cast<std::size_t>(beamSize);
    std::vector<float> casing;
    for(std::size_t k = 0; k < beam; ++k)
      for(std::size_t r = 0; r < rows; ++r) {
        // The step was already advanced by the base call, so the first word sees 1. Sentence 0
        // then prefers casing value 1 and sentence 1 prefers 0, and both flip at the next word.
        const bool second = (next->step + next->rowSentence[r]) % 2 == 1;
        casing.push_back(second ? -2.0f : -0.1f);
        casing.push_back(second ? -0.1f : -2.0f);
      }
    auto lemmas = std::make_shared<tavrin::RationalLoss>(next->logits.getLogits(), NodePtr());
    auto factors = std::make_shared<tavrin::RationalLoss>(
        graph->constant({static_cast<int>(beam), 1, static_cast<int>(rows), 2}, tavrin::inits::fromVector(casing)),
        NodePtr());
    // The list order is the group order: lemma scores are group 0 and casing scores group 1, as in
    // the vocabulary's file.
    next->logits = tavrin::Logits({lemmas, factors}, vocab_);
    return next;
  }

private:
  std::shared_ptr<tavrin::FactoredVocab> vocab_;
};

// Lemmas w2 .. w6 carry a casing group (ca, ci); the others carry none. Each step chooses the
// lemma, then the casing of the lemmas that carry it: every path holds whole words only, and
// each carried casing is the step's preferred one.
TEST_F(Search, TwoFactorGroupsGiveWholeWords) {
  std::string factors = "_lemma\n_c\nca : _c\nci : _c\n</s> : _lemma\n<unk> : _lemma\n";
  // The _has_c mark makes a lemma carry the casing group. Only w2 to w6 get it, so the end of
  // sentence, the unknown word and w7 to w11 are complete without a casing.
  for(int i = 2; i < V; ++i)
    factors += "w" + std::to_string(i) + " : _lemma" + (i <= 6 ? " _has_c" : "") + "\n";
  qn::test::writeFile(dir / "c.fsv", factors);
  auto wrapper = std::make_shared<tavrin::Vocab>(std::make_shared<Options>(), 0);
  wrapper->load(dir / "c.fsv");
  auto vocab = wrapper->asFactoredVocab();
  ASSERT_TRUE(vocab);

  // The first sequence mixes lemmas with casing (2, 4) and without (9, and 0 for the end), so a
  // path has to switch between the two kinds. The second has none with casing.
  const std::vector<Words> lemmas = {ws({2, 9, 4, 0}), ws({7, 0})};
  const auto script = chains(lemmas);
  const auto sources = batchOf({ws({4, 0}), ws({6, 6, 0})});
  for(std::size_t beam : {1u, 3u}) {
    auto histories = BeamSearch(options(beam),
                                {std::make_shared<FactoredScorer>(script, vocab, 0.5f),
                                 std::make_shared<FactoredScorer>(script, vocab, 0.5f)},
                                wrapper)
                         .search(graph, sources);
    ASSERT_EQ(histories.size(), 2u);
    for(std::size_t i = 0; i < 2; ++i) {
      const auto nbest = histories[i]->nBestList(100);
      ASSERT_FALSE(nbest.empty());
      for(const auto& entry : nbest) {
        // Looking up a word that lacks a factor its lemma carries is expected to end in a fatal
        // check; the compared text is what fatalMessage returns when none fired.
        for(const Word& word : std::get<0>(entry))
          EXPECT_EQ(qn::test::fatalMessage([&] { (*vocab)[word]; }), "(no fatal check)") << "a partial word";
        EXPECT_EQ(std::get<1>(entry)->getScorerScores().size(), 2u) << "one score per scorer";
      }
      const Words best = std::get<0>(nbest[0]);
      ASSERT_EQ(best.size(), lemmas[i].size()) << "beam " << beam;
      for(std::size_t t = 0; t < best.size(); ++t) {
        EXPECT_EQ(vocab->getFactor(best[t], 0), lemmas[i][t].toWordIndex()) << "beam " << beam << " step " << t;
        const std::size_t casing = vocab->getFactor(best[t], 1);
        // The expected casing restates FactoredScorer's rule with a step counted from 0: for
        // sentence 0 and step 2, lemma 4 gets (2 + 1 + 0) % 2 = 1. A lemma without the group must
        // report the marker for no factor.
        if(lemmas[i][t].toWordIndex() >= 2 && lemmas[i][t].toWordIndex() <= 6)
          EXPECT_EQ(casing, (t + 1 + i) % 2) << "beam " << beam << " step " << t;
        else
          EXPECT_EQ(casing, tavrin::FactoredVocab::FACTOR_NA);
      }
    }
  }
}

// Halving a score of this size is exact in binary floating point and two equal halves add back to
// it, which is why two scorers of weight 0.5 are compared with one of weight 1 by equality. The
// breakdown still has one entry per scorer.
TEST_F(Search, AnEnsembleOfHalvesScoresLikeOneModel) {
  const auto script = chains({ws({2, 3, 0}), ws({5, 0})});
  const auto batch = batchOf({ws({4, 0}), ws({6, 6, 0})});
  auto one = run(options(4), {std::make_shared<FakeScorer>(script)}, batch);
  auto two =
      run(options(4), {std::make_shared<FakeScorer>(script, 0.5f), std::make_shared<FakeScorer>(script, 0.5f)}, batch);
  for(std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(std::get<0>(one[i]->top()), std::get<0>(two[i]->top()));
    EXPECT_EQ(std::get<2>(one[i]->top()), std::get<2>(two[i]->top()));
    EXPECT_EQ(std::get<1>(two[i]->top())->getScorerScores().size(), 2u);
  }
}

// FakeScorer fills its alignments here as well, so the empty lists come from the options and not
// from a scorer with nothing to offer.
TEST_F(Search, OptionsOffLeaveListsEmpty) {
  auto opts = std::make_shared<Options>("beam-size", 2, "normalize", 0.0f, "word-penalty", 0.0f, "max-length-factor",
                                        3.0f, "n-best", false, "alignment", "");
  auto h = run(opts, {std::make_shared<FakeScorer>(chains({ws({2, 0})}))}, batchOf({ws({3, 0})}));
  const auto top = h[0]->top();
  EXPECT_EQ(std::get<0>(top), ws({2, 0}));
  EXPECT_TRUE(std::get<1>(top)->getScorerScores().empty());
  EXPECT_TRUE(std::get<1>(top)->getAlignment().empty());
  // With normalize 0 the normalised score is the path score.
  EXPECT_EQ(std::get<2>(top), std::get<1>(top)->getPathScore());
}

TEST_F(Search, UnknownWordSuppression) {
  // Every step prefers column 1, which is the unknown word without a shortlist.
  const auto script = chains({ws({1, 1, 0})});
  // The class input type gives a vocabulary without an unknown word, read from the same file;
  // column 1 is then an ordinary word that must not be suppressed.
  auto classOptions = std::make_shared<Options>("input-types", std::vector<std::string>{"class"});
  auto noUnk = std::make_shared<tavrin::Vocab>(classOptions, 0);
  noUnk->load(dir / "v.txt");
  ASSERT_EQ(noUnk->getUnkId(), Word::NO_ID);
  struct Case {
    const char* name;
    const char* allowUnk;  // null: absent
    std::shared_ptr<Shortlist> shortlist;
    std::shared_ptr<tavrin::Vocab> vocab;
    Word columnOneWord;  // what column 1 stands for
    bool produced;
  };
  auto withUnk = std::make_shared<Shortlist>(std::vector<WordIndex>{0, 1, 2, 3, 4, 5, 6, 7});
  // Leaves out id 1, so column 1 stands for word 2. Suppression has to look the unknown word up in
  // the shortlist; using id 1 directly as a column would block word 2 instead.
  auto withoutUnk = std::make_shared<Shortlist>(std::vector<WordIndex>{0, 2, 3, 4, 5, 6, 7, 8});
  const Case cases[] = {
      {"absent", nullptr, nullptr, vocab, Word::fromWordIndex(1), false},
      {"false", "false", nullptr, vocab, Word::fromWordIndex(1), false},
      {"true", "true", nullptr, vocab, Word::fromWordIndex(1), true},
      {"no unknown word", nullptr, nullptr, noUnk, Word::fromWordIndex(1), true},
      {"unknown word in the shortlist", nullptr, withUnk, vocab, Word::fromWordIndex(1), false},
      {"unknown word outside the shortlist", nullptr, withoutUnk, vocab, Word::fromWordIndex(2), true},
  };
  for(const auto& c : cases) {
    auto opts = options(2);
    // The option is set only where the case names it, which keeps an absent option apart from an
    // explicit false. Both must suppress the word.
    if(c.allowUnk)
      opts->set("allow-unk", std::string(c.allowUnk) == "true");
    auto scorer = std::make_shared<FakeScorer>(script, 1.0f, c.shortlist);
    auto h = BeamSearch(opts, {scorer}, c.vocab).search(graph, batchOf({ws({3, 0})}));
    // The whole n-best list is searched, not just the best entry, so a suppressed word that
    // survives in a lower hypothesis is caught too.
    bool produced = false;
    for(const auto& entry : h[0]->nBestList(10))
      for(Word w : std::get<0>(entry))
        produced = produced || w == c.columnOneWord;
    EXPECT_EQ(produced, c.produced) << c.name;
  }
}

// With factor 0.1 the limits are 0.3 and 0.2 words for sources of 3 and 2 ids, yet each hypothesis
// must hold one word. It need not be the end of sentence: the script prefers word 2 there.
TEST_F(Search, ALimitBelowOneWordStillGivesOneWord) {
  auto h = run(options(3, 0.1f), {std::make_shared<FakeScorer>(chains({ws({2, 3, 0})}))},
               batchOf({ws({4, 5, 0}), ws({6, 0})}));
  for(const auto& history : h) {
    auto finals = history->nBestList(10);
    EXPECT_EQ(finals.size(), 3u);
    for(const auto& f : finals)
      EXPECT_EQ(std::get<0>(f).size(), 1u);
    // The start and the single step.
    EXPECT_EQ(history->size(), 2u);
  }
}

TEST_F(Search, TheLimitIsPerSentence) {
  // Never the end of sentence: each output has factor x its own source length words.
  const auto script = chains({ws({2})});
  auto h = run(options(2, 2.0f), {std::make_shared<FakeScorer>(script)}, batchOf({ws({4, 0}), ws({5, 6, 7, 8, 0})}));
  // Source lengths include the end of sentence: 2 x 2 = 4 here and 2 x 5 = 10 below. A limit taken
  // from the padded width of 5 would give 10 for both.
  EXPECT_EQ(std::get<0>(h[0]->top()).size(), 4u);
  EXPECT_EQ(std::get<0>(h[1]->top()).size(), 10u);
}

TEST_F(Search, RequiredOptions) {
  // The beam size is read on construction, so no scorers or batch are needed to reach this check.
  EXPECT_EQ(qn::test::fatalMessage([&] { BeamSearch(std::make_shared<Options>(), {}, vocab); }),
            "Required option 'beam-size' has not been set");
  auto opts = std::make_shared<Options>("beam-size", 2);
  auto scorer = std::make_shared<FakeScorer>(chains({ws({0})}));
  // Construction succeeds with the beam size alone; the missing normalisation shows only once a
  // search is run.
  EXPECT_EQ(qn::test::fatalMessage([&] {
              run(opts, {scorer}, batchOf({ws({3, 0})}));
            }),
            "Required option 'normalize' has not been set");
}

}  // namespace
