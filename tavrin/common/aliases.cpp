/*
 * Registers shorthand options with the command-line wrapper, each as a key, a trigger value and a
 * function that writes settings into a YAML node. addAliases is the entry point and chooses by
 * mode_: fp16 is registered in either case, then training mode adds its presets through
 * addTrainingAliases and stops, while the other modes get the gemm-precision shortcuts. The
 * functions write by plain assignment, so running one replaces values that the node already holds
 * for those keys.
 */
#include "tavrin/common/config_parser.h"

namespace tavrin {

namespace {

// One row of the preset table: `task` is the trigger value, and the two flags are passed to
// fillTransformer unchanged.
struct TransformerPreset {
  const char* task;
  bool big;
  bool prenorm;
};

// The transformer presets: big models are wider and learn slower; prenorm ones normalise before
// each layer and once more on top of the stack.
void fillTransformer(YAML::Node& config, bool big, bool prenorm) {
  config["type"] = "transformer";
  config["enc-depth"] = 6;
  config["dec-depth"] = 6;
  config["dim-emb"] = big ? 1024 : 512;
  config["tied-embeddings-all"] = true;
  config["transformer-dim-ffn"] = big ? 4096 : 2048;
  config["transformer-heads"] = big ? 16 : 8;
  // For prenorm the "n" step moves from the end of the postprocess string to the preprocess
  // string, so "dan" with "" becomes "da" with "n".
  config["transformer-postprocess"] = prenorm ? "da" : "dan";
  config["transformer-preprocess"] = prenorm ? "n" : "";
  // Written for prenorm only; for the other presets a value already in the node stays as it is.
  if(prenorm)
    config["transformer-postprocess-top"] = "n";
  config["transformer-ffn-activation"] = "relu";
  config["transformer-dropout"] = 0.1;
  config["learn-rate"] = big ? 0.0002 : 0.0003;
  config["cost-type"] = "ce-mean-words";
  config["lr-warmup"] = big ? 8000 : 16000;
  config["lr-decay-inv-sqrt"] = big ? 8000 : 16000;
  config["label-smoothing"] = 0.1;
  config["clip-norm"] = 0;
  config["sync-sgd"] = true;
  config["exponential-smoothing"] = 1e-4;
  config["max-length"] = 100;
  config["mini-batch-fit"] = true;
  config["mini-batch"] = 1000;
  config["maxi-batch"] = 1000;
  config["workspace"] = big ? 13000 : 9500;
  config["optimizer-params"] = std::vector<float>{0.9f, big ? 0.998f : 0.98f, 1e-09f};
  config["beam-size"] = 8;
  config["valid-mini-batch"] = big ? 8 : 16;
  config["normalize"] = 1.0;
}

}  // namespace

void ConfigParser::addTrainingAliases(cli::CLIWrapper& cli) {
  cli.alias("no-shuffle", "true", [](YAML::Node& config) { config["shuffle"] = "none"; });
  cli.alias("best-deep", "true", [](YAML::Node& config) {
    config["layer-normalization"] = true;
    config["tied-embeddings"] = true;
    config["enc-type"] = "alternating";
    config["enc-cell-depth"] = 2;
    config["enc-depth"] = 4;
    config["dec-cell-base-depth"] = 4;
    config["dec-cell-high-depth"] = 2;
    config["dec-depth"] = 4;
    config["skip"] = true;
    config["learn-rate"] = 0.0003;
    config["cost-type"] = "ce-mean-words";
    config["lr-decay-inv-sqrt"] = 16000;
    config["label-smoothing"] = 0.1;
    config["clip-norm"] = 0;
    config["sync-sgd"] = true;
    config["exponential-smoothing"] = 1e-4;
    config["mini-batch-fit"] = true;
    config["mini-batch"] = 1000;
    config["maxi-batch"] = 1000;
  });
  const TransformerPreset presets[] = {{"transformer-base", false, false},
                                       {"transformer-big", true, false},
                                       {"transformer-base-prenorm", false, true},
                                       {"transformer-big-prenorm", true, true}};
  // All four rows share the key "task" and differ in the trigger value. `p` is captured by copy
  // because `presets` is local and a reference would dangle once this function returns. Example:
  // "transformer-big" runs fillTransformer with big = true and prenorm = false, giving dim-emb
  // 1024, 16 heads and postprocess "dan".
  for(const auto& p : presets)
    cli.alias("task", p.task, [p](YAML::Node& config) { fillTransformer(config, p.big, p.prenorm); });
}

// Aliases are registered for help and reference; nothing expands them when a configuration is
// read, so a trigger set to true changes no other option.
void ConfigParser::addAliases(cli::CLIWrapper& cli) {
  // Copied into a local so that the alias function captures a plain bool and does not depend on
  // this parser's lifetime.
  const bool training = mode_ == cli::mode::training;
  cli.alias("fp16", "true", [training](YAML::Node& config) {
    if(training) {
      config["precision"] = std::vector<std::string>{"float16", "float32", "float32"};
      config["cost-scaling"] = std::vector<std::string>{"7", "2000", "2", "0.05", "10", "1"};
    } else {
      config["precision"] = std::vector<std::string>{"float16"};
    }
  });
  // The early return keeps the gemm-precision shortcuts out of training mode.
  if(training) {
    addTrainingAliases(cli);
    return;
  }
  // Pairs of option key and gemm-precision value. Two keys may share a value: "optimize" and
  // "int16" both select "int16".
  const std::pair<const char*, const char*> gemmShortcuts[] = {{"int16", "int16"},
                                                               {"optimize", "int16"},
                                                               {"int8", "int8"},
                                                               {"int8Alpha", "int8Alpha"},
                                                               {"int8shift", "int8shift"},
                                                               {"int8shiftAlpha", "int8shiftAlpha"},
                                                               {"int8shiftAll", "int8shiftAll"},
                                                               {"int8shiftAlphaAll", "int8shiftAlphaAll"}};
  for(const auto& [key, precision] : gemmShortcuts) {
    // A named copy for the lambda to own, since C++17 does not let a lambda capture a structured
    // binding.
    std::string value = precision;
    cli.alias(key, "true", [value](YAML::Node& config) { config["gemm-precision"] = value; });
  }
}

}  // namespace tavrin
