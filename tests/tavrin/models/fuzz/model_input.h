#pragma once

#include <yaml-cpp/yaml.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tavrin/common/io.h"
#include "tavrin/common/logging.h"
#include "tavrin/common/options.h"
#include "tavrin/models/encoder_decoder.h"

namespace qn::fuzz {

/// A model folder as a fuzz input: the stored settings (YAML) up to the first NUL, then the
/// weights as a binary model image (none when empty). The settings go into the options as the
/// scorers merge them: only the keys that describe the model, over the caller's.
/// The largest value an option (each of its values, for a list) may take.
struct SizeCap {
  const char* key;
  long long most;
};

struct ModelInput {
  std::vector<std::uint64_t> image;  // aligned copy the items were read from
  std::size_t imageSize = 0;
  std::vector<tavrin::io::Item> items;

  /// Fills `options` and the items; false when the settings ask (`caps`) for a model larger than the caps
  /// (a real model file would have to hold its weights, so large ones cost the fuzzer only time).
  /// Fatal checks and YAML exceptions for what the engine refuses.
  bool read(const std::uint8_t* data, std::size_t size, tavrin::Options& options, const std::vector<SizeCap>& caps) {
    const std::string all(reinterpret_cast<const char*>(data), size);
    const std::size_t cut = std::min(all.find('\0'), all.size());
    const YAML::Node config = YAML::Load(all.substr(0, cut));
    if(config && !config.IsNull()) {
      ABORT_IF(!config.IsMap(), "The model's stored configuration is not a map of options");
      YAML::Node features(YAML::NodeType::Map);
      for(const auto& entry : config) {
        const auto key = entry.first.as<std::string>();
        if(tavrin::modelFeatureKeys().count(key))
          features[key] = entry.second;
      }
      options.merge(features, /*overwrite=*/true);
    }
    const YAML::Node tree = options.tree();
    for(const auto& [key, cap] : caps) {
      const YAML::Node node = tree[key];
      if(!node)
        continue;
      if(node.IsSequence()) {
        if(node.size() > 4)
          return false;
        for(const auto& element : node)
          if(element.as<long long>() > cap)
            return false;
      } else if(node.IsScalar() && node.as<long long>() > cap) {
        return false;
      }
    }
    if(cut + 1 < size) {
      image.assign((size - cut - 1 + 7) / 8, 0);
      std::memcpy(image.data(), data + cut + 1, size - cut - 1);
      imageSize = size - cut - 1;
      items = tavrin::io::loadItemsFromMemory(image.data(), imageSize);
    }
    return true;
  }
};

}  // namespace qn::fuzz
