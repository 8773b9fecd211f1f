/*
 * Converts parameter names between an older naming scheme and the engine's own while models are
 * loaded and saved, for two recurrent model types. Tables of name pairs feed a map for each
 * direction. Loading from a file or a memory image first produces a list of items, which is
 * filtered and renamed before the graph receives it. Saving runs the other way: the graph's items
 * are renamed, a placeholder and the configuration text are added, and the file is written. On
 * request a save also writes a legacy decoder configuration and the engine's own one next to the
 * model.
 */
#include "tavrin/models/legacy.h"

#include <yaml-cpp/yaml.h>

#include "tavrin/common/binary.h"
#include "tavrin/common/file_stream.h"
#include "tavrin/common/io.h"
#include "tavrin/common/logging.h"
#include "tavrin/graph/expression_graph.h"
#include "tavrin/pathie/path.h"

namespace tavrin {

// Both sides of the pairs must stay unique: loading keys a map by the legacy name and saving keys
// one by the engine name, so a repeated name would keep just one partner. The list is built on the
// first call and shared afterwards.
const std::vector<std::pair<std::string, std::string>>& legacyCommonNames() {
  static const std::vector<std::pair<std::string, std::string>> names = {
      {"decoder_U", "decoder_cell1_U"},
      {"decoder_Ux", "decoder_cell1_Ux"},
      {"decoder_W", "decoder_cell1_W"},
      {"decoder_Wx", "decoder_cell1_Wx"},
      {"decoder_b", "decoder_cell1_b"},
      {"decoder_bx", "decoder_cell1_bx"},
      {"decoder_U_nl", "decoder_cell2_U"},
      {"decoder_Ux_nl", "decoder_cell2_Ux"},
      {"decoder_Wc", "decoder_cell2_W"},
      {"decoder_Wcx", "decoder_cell2_Wx"},
      {"decoder_b_nl", "decoder_cell2_b"},
      {"decoder_bx_nl", "decoder_cell2_bx"},
      {"ff_logit_prev_W", "decoder_ff_logit_l1_W0"},
      {"ff_logit_lstm_W", "decoder_ff_logit_l1_W1"},
      {"ff_logit_ctx_W", "decoder_ff_logit_l1_W2"},
      {"ff_logit_prev_b", "decoder_ff_logit_l1_b0"},
      {"ff_logit_lstm_b", "decoder_ff_logit_l1_b1"},
      {"ff_logit_ctx_b", "decoder_ff_logit_l1_b2"},
      {"ff_logit_W", "decoder_ff_logit_l2_W"},
      {"ff_logit_b", "decoder_ff_logit_l2_b"},
      {"ff_state_W", "decoder_ff_state_W"},
      {"ff_state_b", "decoder_ff_state_b"},
      {"Wemb_dec", "decoder_Wemb"},
      {"Wemb", "encoder_Wemb"},
      {"encoder_U", "encoder_bi_U"},
      {"encoder_Ux", "encoder_bi_Ux"},
      {"encoder_W", "encoder_bi_W"},
      {"encoder_Wx", "encoder_bi_Wx"},
      {"encoder_b", "encoder_bi_b"},
      {"encoder_bx", "encoder_bi_bx"},
      {"encoder_r_U", "encoder_bi_r_U"},
      {"encoder_r_Ux", "encoder_bi_r_Ux"},
      {"encoder_r_W", "encoder_bi_r_W"},
      {"encoder_r_Wx", "encoder_bi_r_Wx"},
      {"encoder_r_b", "encoder_bi_r_b"},
      {"encoder_r_bx", "encoder_bi_r_bx"},
  };
  return names;
}

namespace {

// Added to the common pairs by both loadNameMap and saveNameMap, so an entry placed here is
// renamed in both directions.
const std::vector<std::pair<std::string, std::string>>& tolvarOwnNames() {
  static const std::vector<std::pair<std::string, std::string>> names = {
      {"ff_logit_l1_gamma0", "decoder_ff_logit_l1_gamma0"},
      {"ff_logit_l1_gamma1", "decoder_ff_logit_l1_gamma1"},
      {"ff_logit_l1_gamma2", "decoder_ff_logit_l1_gamma2"},
      {"ff_state_gamma", "decoder_ff_state_gamma"},
      {"encoder_gamma1", "encoder_bi_gamma1"},
      {"encoder_gamma2", "encoder_bi_gamma2"},
      {"encoder_r_gamma1", "encoder_bi_r_gamma1"},
      {"encoder_r_gamma2", "encoder_bi_r_gamma2"},
  };
  return names;
}

// These names start with "ff_", so the suffix loop at the end of createNameMap passes them over
// and they have to be listed. The trailing digit follows the common table: prev is 0, lstm is 1,
// ctx is 2.
const std::vector<std::pair<std::string, std::string>>& corlathOwnNames() {
  static const std::vector<std::pair<std::string, std::string>> names = {
      {"ff_state_ln_s", "decoder_ff_state_ln_s"},          {"ff_state_ln_b", "decoder_ff_state_ln_b"},
      {"ff_logit_prev_ln_s", "decoder_ff_logit_l1_ln_s0"}, {"ff_logit_lstm_ln_s", "decoder_ff_logit_l1_ln_s1"},
      {"ff_logit_ctx_ln_s", "decoder_ff_logit_l1_ln_s2"},  {"ff_logit_prev_ln_b", "decoder_ff_logit_l1_ln_b0"},
      {"ff_logit_lstm_ln_b", "decoder_ff_logit_l1_ln_b1"}, {"ff_logit_ctx_ln_b", "decoder_ff_logit_l1_ln_b2"},
  };
  return names;
}

// Bookkeeping items of the legacy trainer that no parameter stands for.
bool isBookkeeping(const std::string& name) {
  // Matches whole names. saveRenamed writes a "decoder_c_tt" item, and this test drops it again
  // when such a file is loaded.
  return name == "decoder_c_tt" || name == "uidx" || name == "history_errs";
}

// The items without the bookkeeping ones, renamed by the table; the caller's list stays.
std::vector<io::Item> renamedForLoad(const std::vector<io::Item>& items,
                                     const std::map<std::string, std::string>& names) {
  std::vector<io::Item> renamed;
  renamed.reserve(items.size());
  for(const auto& item : items) {
    if(isBookkeeping(item.name))
      continue;
    renamed.push_back(item);
    // The lookup uses the original item's name and the rename touches the copy. A name without an
    // entry, such as "special:model.yml", passes through unchanged.
    auto it = names.find(item.name);
    if(it != names.end())
      renamed.back().name = it->second;
  }
  return renamed;
}

// The graph's parameters under their legacy names, the placeholder the legacy loaders expect
// and the model configuration, written to the file.
void saveRenamed(const std::shared_ptr<ExpressionGraph>& graph, const std::string& name,
                 const std::map<std::string, std::string>& names, const std::string& configText) {
  std::vector<io::Item> items;
  graph->save(items);
  // Names missing from the table are kept, so a parameter that has no legacy name is stored under
  // its engine name.
  for(auto& item : items) {
    auto it = names.find(item.name);
    if(it != names.end())
      item.name = it->second;
  }
  // The shape {1, 0} has no elements, yet the item carries one zero byte. It is added after the
  // rename loop, as is the configuration, so neither goes through the table.
  io::Item placeholder;
  placeholder.name = "decoder_c_tt";
  placeholder.shape = Shape({1, 0});
  placeholder.type = ElementType::float32;
  placeholder.bytes.assign(1, 0);
  items.push_back(std::move(placeholder));
  io::appendTextItem(configText, "special:model.yml", items);
  io::saveItems(name, items);
}

// The items of a binary image in memory, read in place.
std::vector<io::Item> mappedItems(const std::shared_ptr<ExpressionGraph>& graph, const void* ptr, std::size_t length) {
  // Checked before the image is parsed, so a graph that is not in inference mode stops here with
  // no items read.
  ABORT_IF(!graph->isInference(), "Memory mapping only supported for CPU inference mode");
  std::vector<io::Item> items;
  io::binary::loadItems(ptr, length, items, true);
  return items;
}

std::vector<std::string> twoVocabularies(const std::vector<std::string>& vocabs, const char* type) {
  // Makes indexes 0 and 1 valid for the callers, which take the source from the first and the
  // target from the second. Further entries are returned but not used by them.
  ABORT_IF(vocabs.size() < 2, "--type {} needs a source and a target vocabulary in 'vocabs' (it has {})", type,
           vocabs.size());
  return vocabs;
}

}  // namespace

Tolvar::Tolvar(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<Options> options)
    : EncoderDecoder(std::move(graph), std::move(options)) {
  // The options are read through the base class, which has to be constructed before these checks
  // can run.
  ABORT_IF(opt<int>("enc-depth") > 1, "--type tolvar does not support multiple encoder layers, use --type s2s");
  ABORT_IF(opt<int>("enc-cell-depth") > 1, "--type tolvar does not support stacked encoder cells, use --type s2s");
  ABORT_IF(opt<bool>("skip"), "--type tolvar does not support skip connections, use --type s2s");
  ABORT_IF(opt<int>("dec-depth") > 1, "--type tolvar does not support multiple decoder layers, use --type s2s");
  // Unlike the upper limits around it, this is an exact match: a depth of 1 is refused as well as
  // 3, because the name table describes precisely decoder_cell1 and decoder_cell2.
  ABORT_IF(opt<int>("dec-cell-base-depth") != 2,
           "--type tolvar does not support multiple decoder base cells, use --type s2s");
  ABORT_IF(opt<int>("dec-cell-high-depth") > 1,
           "--type tolvar does not support multiple decoder high cells, use --type s2s");
  ABORT_IF(opt<std::string>("enc-cell") != "gru",
           "--type tolvar does not support other rnn cells than gru, use --type s2s");
  ABORT_IF(opt<std::string>("dec-cell") != "gru",
           "--type tolvar does not support other rnn cells than gru, use --type s2s");
}

// Insertion leaves existing keys alone, while the subscript assignments overwrite. The tying rule
// depends on that: the common table has already mapped "Wemb" to "encoder_Wemb", and emplace would
// leave that entry in place.
std::map<std::string, std::string> Tolvar::loadNameMap() const {
  std::map<std::string, std::string> names(legacyCommonNames().begin(), legacyCommonNames().end());
  names.insert(tolvarOwnNames().begin(), tolvarOwnNames().end());
  names["decoder_cell1_gamma1"] = "decoder_cell1_gamma1";
  names["decoder_cell1_gamma2"] = "decoder_cell1_gamma2";
  // With tied embeddings the engine itself names the source embedding "Wemb".
  if(opt<bool>("tied-embeddings-src") || opt<bool>("tied-embeddings-all"))
    names["Wemb"] = "Wemb";
  return names;
}

// Swaps each pair, so "decoder_cell1_U" leads back to "decoder_U". No options are needed: a tied
// embedding called "Wemb" matches no engine name here and is saved as "Wemb", which loadNameMap
// keeps under tying.
std::map<std::string, std::string> Tolvar::saveNameMap() {
  std::map<std::string, std::string> names;
  for(const auto& table : {&legacyCommonNames(), &tolvarOwnNames()})
    for(const auto& [legacy, engine] : *table)
      names.emplace(engine, legacy);
  return names;
}

// The other load and mmap both end here, so the renaming happens in one place. The caller's reload
// flag is ignored and the graph is given true each time.
void Tolvar::load(std::shared_ptr<ExpressionGraph> graph, const std::vector<io::Item>& items, bool /*markReloaded*/) {
  graph->load(renamedForLoad(items, loadNameMap()), true);
}

void Tolvar::load(std::shared_ptr<ExpressionGraph> graph, const std::string& name, bool /*markReloaded*/) {
  load(graph, io::loadItems(name), true);
}

// Renaming changes item names only, so a mapped image can take the same route as a file.
void Tolvar::mmap(std::shared_ptr<ExpressionGraph> graph, const void* ptr, std::size_t length, bool /*markReloaded*/) {
  load(graph, mappedItems(graph, ptr, length), true);
}

void Tolvar::save(std::shared_ptr<ExpressionGraph> graph, const std::string& name, bool saveTranslatorConfig) {
  LOG(info, "Saving model to {}", name);
  saveRenamed(graph, name, saveNameMap(), modelConfigText());
  // The model file is already written at this point. With fewer than two vocabularies the legacy
  // configuration aborts, leaving the model without either configuration.
  if(saveTranslatorConfig) {
    saveLegacyConfig(name);
    writeDecoderConfig(name);
  }
}

void Tolvar::saveLegacyConfig(const std::string& name) {
  const auto vocabs = twoVocabularies(opt<std::vector<std::string>>("vocabs"), "tolvar");
  const bool relative = opt<bool>("relative-paths");
  YAML::Node config;
  config["relative-paths"] = relative;
  // Relative paths are taken from the model's directory, not the working directory. For a model
  // saved as "run/model.npz" the scorer path becomes "model.npz".
  if(relative) {
    const std::string dir = Pathie::Path(name).parent().text();
    config["source-vocab"] = relativePath(vocabs[0], dir);
    config["target-vocab"] = relativePath(vocabs[1], dir);
    config["scorers"]["F0"]["path"] = Pathie::Path(name).basename().text();
  } else {
    config["source-vocab"] = vocabs[0];
    config["target-vocab"] = vocabs[1];
    config["scorers"]["F0"]["path"] = name;
  }
  config["scorers"]["F0"]["type"] = "Corlath";
  config["weights"]["F0"] = 1.0f;
  // The option is a number but this format stores a switch: 0.6 is written as true, 0 as false.
  config["normalize"] = opt<float>("normalize") > 0.0f;
  config["beam-size"] = opt<std::uint64_t>("beam-size");
  io::OutputFileStream file(name + ".tolvar.yml");
  file << config;
}

// The name table is built in the initialiser list, after the base class has stored the options and
// before the checks below, so createNameMap works on depths and types not yet checked.
Corlath::Corlath(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<Options> options)
    : EncoderDecoder(std::move(graph), std::move(options)), nameMap_(createNameMap()) {
  ABORT_IF(opt<std::string>("enc-type") != "bidirectional",
           "--type corlath does not support other encoder type than bidirectional, use --type s2s");
  ABORT_IF(opt<std::string>("enc-cell") != "gru-corlath",
           "--type corlath does not support other rnn cells than gru-corlath, use --type s2s");
  ABORT_IF(opt<std::string>("dec-cell") != "gru-corlath",
           "--type corlath does not support other rnn cells than gru-corlath, use --type s2s");
  ABORT_IF(opt<int>("dec-cell-high-depth") > 1,
           "--type corlath does not currently support --dec-cell-high-depth > 1, use --type s2s");
}

// Order matters: the layer-normalisation entries are derived last, so that the generated names for
// deeper cells receive them too.
std::map<std::string, std::string> Corlath::createNameMap() {
  std::map<std::string, std::string> names(legacyCommonNames().begin(), legacyCommonNames().end());
  names.insert(corlathOwnNames().begin(), corlathOwnNames().end());
  const char* suffixes[] = {"_U", "_Ux", "_b", "_bx"};
  // Legacy numbering starts at the second cell, so the engine's number is one higher. With a depth
  // of 3, "encoder_U_drt_1" maps to "encoder_bi_cell2_U" and "encoder_U_drt_2" to
  // "encoder_bi_cell3_U". A depth of 1 adds nothing.
  for(int i = 1; i < opt<int>("enc-cell-depth"); ++i) {
    const std::string a = std::to_string(i), b = std::to_string(i + 1);
    for(const char* s : suffixes) {
      names.emplace("encoder" + std::string(s) + "_drt_" + a, "encoder_bi_cell" + b + s);
      names.emplace("encoder_r" + std::string(s) + "_drt_" + a, "encoder_bi_r_cell" + b + s);
    }
  }
  // The common table covers cells 1 and 2, so generation begins at 3 and the legacy number is two
  // lower. With a depth of 4, "decoder_U_nl_drt_1" maps to "decoder_cell3_U" and
  // "decoder_U_nl_drt_2" to "decoder_cell4_U".
  for(int i = 3; i <= opt<int>("dec-cell-base-depth"); ++i) {
    const std::string a = std::to_string(i - 2), b = std::to_string(i);
    for(const char* s : suffixes)
      names.emplace("decoder" + std::string(s) + "_nl_drt_" + a, "decoder_cell" + b + s);
  }
  // Iterates over a copy because new keys sort after the ones they extend. Looping over the
  // growing map would reach "decoder_U_lns", extend it again and never finish.
  const auto current = names;
  // The prefix is tested on the legacy name, so "Wemb" and the "ff_" names get no entries.
  // "decoder_U" yields "decoder_U_lns", mapped to "decoder_cell1_U_lns".
  for(const auto& [key, value] : current)
    if(key.compare(0, 7, "encoder") == 0 || key.compare(0, 7, "decoder") == 0) {
      names.emplace(key + "_lns", value + "_lns");
      names.emplace(key + "_lnb", value + "_lnb");
    }
  return names;
}

void Corlath::load(std::shared_ptr<ExpressionGraph> graph, const std::vector<io::Item>& items, bool /*markReloaded*/) {
  // Uses the table fixed at construction, so later changes to the depth options do not alter the
  // names.
  graph->load(renamedForLoad(items, nameMap_), true);
}

void Corlath::load(std::shared_ptr<ExpressionGraph> graph, const std::string& name, bool /*markReloaded*/) {
  load(graph, io::loadItems(name), true);
}

void Corlath::mmap(std::shared_ptr<ExpressionGraph> graph, const void* ptr, std::size_t length, bool /*markReloaded*/) {
  load(graph, mappedItems(graph, ptr, length), true);
}

void Corlath::save(std::shared_ptr<ExpressionGraph> graph, const std::string& name, bool saveTranslatorConfig) {
  LOG(info, "Saving model to {}", name);
  // Filled on the first save and reused after that, which holds as long as nameMap_ does not
  // change after construction.
  if(reverseNameMap_.empty())
    for(const auto& [legacy, engine] : nameMap_)
      reverseNameMap_.emplace(engine, legacy);
  saveRenamed(graph, name, reverseNameMap_, modelConfigText());
  if(saveTranslatorConfig) {
    saveLegacyConfig(name);
    writeDecoderConfig(name);
  }
}

void Corlath::saveLegacyConfig(const std::string& name) {
  YAML::Node config;
  config["cpu-threads"] = 16;
  config["gpu-threads"] = 0;
  config["maxi-batch"] = 1;
  config["mini-batch"] = 1;
  // Runs before the output file is opened, so a missing vocabulary aborts without leaving a
  // partial configuration.
  const auto vocabs = twoVocabularies(opt<std::vector<std::string>>("vocabs"), "corlath");
  config["source-vocab"] = vocabs[0];
  config["target-vocab"] = vocabs[1];
  config["devices"] = opt<std::vector<std::uint64_t>>("devices");
  config["normalize"] = true;
  config["beam-size"] = 5;
  // Matches the paths, which are written exactly as given. The "relative-paths" option is not
  // consulted here, unlike in Tolvar.
  config["relative-paths"] = false;
  config["scorers"]["F0"]["path"] = name;
  config["scorers"]["F0"]["type"] = "corlath2";
  config["weights"]["F0"] = 1.0f;
  io::OutputFileStream file(name + ".tolvar.yml");
  file << config;
}

}  // namespace tavrin
