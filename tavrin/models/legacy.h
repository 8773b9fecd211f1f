#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tavrin/models/encoder_decoder.h"

namespace tavrin {

/// Name pairs (legacy name, engine name) shared by both legacy model types.
const std::vector<std::pair<std::string, std::string>>& legacyCommonNames();

/// The recurrent s2s model whose files name the weights in the older scheme: one encoder and
/// one decoder layer of GRU cells, two decoder base cells, no skip connections. Renames on load
/// and save and writes a legacy decoder configuration beside a saved model. Used by one thread.
class Tolvar : public EncoderDecoder {
public:
  /// Fatal when the options ask for anything outside that network.
  Tolvar(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<Options> options);
  ~Tolvar() override = default;

  void load(std::shared_ptr<ExpressionGraph> graph, const std::string& name, bool markReloaded = true) override;
  void save(std::shared_ptr<ExpressionGraph> graph, const std::string& name,
            bool saveTranslatorConfig = false) override;
  void load(std::shared_ptr<ExpressionGraph> graph, const std::vector<io::Item>& items,
            bool markReloaded = true) override;
  /// A binary image in memory, renamed like a loaded file.
  void mmap(std::shared_ptr<ExpressionGraph> graph, const void* ptr, std::size_t length,
            bool markReloaded = true) override;

  /// The table load renames by (legacy name to engine name), with the options' tying rule.
  std::map<std::string, std::string> loadNameMap() const;
  /// The table save renames by (engine name to legacy name).
  static std::map<std::string, std::string> saveNameMap();

private:
  void saveLegacyConfig(const std::string& name);
};

/// The second legacy type: a bidirectional encoder of legacy GRU cells, with stacked encoder
/// cells and deeper decoder base cells named by generated entries, and layer-normalisation
/// names. Its table is built once, at construction. Used by one thread.
class Corlath : public EncoderDecoder {
public:
  Corlath(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<Options> options);
  ~Corlath() override = default;

  void load(std::shared_ptr<ExpressionGraph> graph, const std::string& name, bool markReloaded = true) override;
  void save(std::shared_ptr<ExpressionGraph> graph, const std::string& name,
            bool saveTranslatorConfig = false) override;
  void load(std::shared_ptr<ExpressionGraph> graph, const std::vector<io::Item>& items,
            bool markReloaded = true) override;
  /// A binary image in memory, renamed like a loaded file.
  void mmap(std::shared_ptr<ExpressionGraph> graph, const void* ptr, std::size_t length,
            bool markReloaded = true) override;

  /// Legacy name to engine name.
  const std::map<std::string, std::string>& getNameMap() const { return nameMap_; }
  /// Engine name to legacy name; empty until the first save.
  const std::map<std::string, std::string>& getReverseNameMap() const { return reverseNameMap_; }

private:
  std::map<std::string, std::string> createNameMap();
  void saveLegacyConfig(const std::string& name);

  std::map<std::string, std::string> nameMap_;
  std::map<std::string, std::string> reverseNameMap_;
};

}  // namespace tavrin
