/*
 * Declares the engine's options for one mode and thereby fixes the keys, types and starting values
 * of the YAML tree. The constructor adds the general and model options, then those of the chosen
 * mode, and the aliases last. Each add() writes through the wrapper into config_, so the tree
 * holds a value for every option added here before any argument is read. The methods for a mode
 * choose a group title, call helpers that add to the current group, and restore the earlier title.
 * Whether values make sense together is not checked at this stage.
 */
#include "tavrin/common/config_parser.h"

#include "tavrin/common/logging.h"

namespace tavrin {

using cli::mode;
using strings = std::vector<std::string>;

// cli_ keeps a reference to config_ and writes into it with each add(), so config_ must be
// constructed first and live as long. Members are built in the order the class declares them, not
// in the order of this list. The add methods read mode_, so they run in the body, when the members
// are ready.
ConfigParser::ConfigParser(cli::mode m)
    : config_(YAML::NodeType::Map),
      cli_(config_, "Tavrin: fast neural machine translation", "General options", ""),
      mode_(m) {
  addGeneralOptions(cli_);
  addModelOptions(cli_);
  // The modes reuse names with other meanings, and the library refuses a name declared twice, so
  // one parser can hold the options of one mode only. For example, -o is --optimizer in training
  // and --output in the other three.
  switch(mode_) {
    case mode::training:
      addTrainingOptions(cli_);
      // Goes into the same parser as the training options, so the two sets must not share a name.
      // That is why valid-mini-batch and valid-max-length stand beside mini-batch and max-length.
      addValidationOptions(cli_);
      break;
    case mode::translation:
      addTranslationOptions(cli_);
      break;
    case mode::scoring:
      addScoringOptions(cli_);
      break;
    case mode::embedding:
      addEmbeddingOptions(cli_);
      break;
    default:
      // Reached by a mode value outside the four above; without it the parser would carry on with
      // general and model options alone.
      ABORT("wrong CLI mode");
  }
  // Must come after the options, since CLIWrapper::alias() aborts on a key that has not been
  // declared.
  addAliases(cli_);
}

// These options exist in every mode. The group is left selected at the end, which changes nothing:
// the constructor gave the wrapper the same title as its default group.
void ConfigParser::addGeneralOptions(cli::CLIWrapper& cli) {
  cli.selectGroup("General options");
  const bool training = mode_ == mode::training;
  cli.add<bool>("--authors", "Print list of authors and exit");
  cli.add<bool>("--cite", "Print citation and exit");
  // One string covers three cases: empty when the option is not given, "basic" when it is given
  // bare, and otherwise the word that follows it, such as "all".
  cli.add<std::string>("--build-info",
                       "Print the options the engine was built with and exit; \"all\" also prints "
                       "the advanced build options");
  // The key is written without dashes, and the option must already exist, since setImplicit()
  // aborts on an unknown key.
  cli.setImplicit("build-info", "basic");
  // Without a default the tree still has the key, here with an empty list. To tell an option that
  // was not given from one given its zero value, look at source in its record, which becomes 2
  // when the command line sets it.
  cli.add<strings>("--config,-c", "Configuration file(s). If multiple, later overrides earlier");
  // Translation starts with 512 MB and the other modes with 2048. The int chosen here is converted
  // to size_t by the call, so both constants must stay non-negative.
  cli.add<size_t>("--workspace,-w", "Preallocate  arg  MB of work space", mode_ == mode::translation ? 512 : 2048);
  cli.add<std::string>("--log", "Log training process information to file given by arg");
  // String options take whatever text they are given, so a misspelt level passes the parser and
  // has to be caught where the value is used.
  cli.add<std::string>("--log-level",
                       "Set verbosity level of logging: trace, debug, info, warn, err(or), critical, off", "info");
  cli.add<std::string>("--log-time-zone", "Set time zone for the date shown on logging");
  cli.add<bool>("--quiet", "Suppress all logging to stderr. Logging to files still works");
  cli.add<bool>("--quiet-translation", "Suppress logging for translation");
  // The tree holds 0 when the option is missing, which is also the value the help describes as
  // random, so the two cases look alike there.
  cli.add<size_t>("--seed", "Seed for all random number generators. 0 means initialize randomly");
  cli.add<float>("--clip-gemm", "If not 0 clip GEMM input values to +/- arg");
  cli.add<bool>("--interpolate-env-vars", "allow the use of environment variables in paths, of the form ${VAR_NAME}");
  cli.add<bool>("--relative-paths", "All paths are relative to the config file location");
  cli.add<std::string>("--dump-config",
                       "Dump current (modified) configuration to stdout and exit. Possible values: full, minimal, "
                       "expand");
  // Without the option the string is empty, so a non-empty value shows that a dump was asked for.
  // A bare "--dump-config" stores "full".
  cli.setImplicit("dump-config", "full");
  // Outside training the key "sigterm" is not in the tree at all, so code shared between modes
  // cannot count on finding it.
  if(training)
    cli.add<std::string>("--sigterm", "What to do with SIGTERM: save-and-exit or exit-immediately.", "save-and-exit");
}

void ConfigParser::addServerOptions(cli::CLIWrapper& cli) {
  // The earlier title is kept and put back at the end, so a caller that declares more options
  // afterwards stays in its own group.
  auto previous = cli.selectGroup("Server options");
  cli.add<size_t>("--port,-p", "Port number for web socket server", 8080);
  cli.selectGroup(previous);
}

void ConfigParser::addModelOptions(cli::CLIWrapper& cli) {
  auto previous = cli.selectGroup("Model options");
  const bool training = mode_ == mode::training;
  // Translation has the list "models", the other modes have the single string "model", which
  // starts as "model.npz". Both claim -m, so a parser can hold just one of them, and code that
  // reads the path has to know the mode.
  if(mode_ == mode::translation) {
    cli.add<strings>("--models,-m", "Paths to model(s) to be loaded. Supported file extensions: .npz, .bin");
    cli.add<bool>("--model-mmap", "Use memory-mapping when loading model (CPU only)");
  } else {
    cli.add<std::string>(
        "--model,-m", "Path prefix for model to be saved/resumed. Supported file extensions: .npz, .bin", "model.npz");
    if(training)
      cli.add<std::string>("--pretrained-model", "Path prefix for pre-trained model to initialize model weights");
  }
  cli.add<bool>("--ignore-model-config", "Ignore the model configuration saved in npz file");
  cli.add<std::string>("--type", "Model type: tolvar, corlath, s2s, multi-s2s, transformer", "tolvar");
  // The braces make a list of two zeros, shown as "0,0" in the help, not an empty list. Given
  // words replace the list as a whole: "--dim-vocabs 32000" leaves one entry, not 32000 followed
  // by 0.
  cli.add<std::vector<int>>("--dim-vocabs",
                            "Maximum items in vocabulary ordered by rank, 0 uses all items in the provided/created "
                            "vocabulary file",
                            {0, 0});
  cli.add<int>("--dim-emb", "Size of embedding vector", 512);
  cli.add<int>("--lemma-dim-emb", "Re-embedding dimension of lemma in factors", 0);
  cli.add<int>("--dim-rnn", "Size of rnn hidden state", 1024);
  cli.add<std::string>("--enc-type", "Type of encoder RNN : bidirectional, bi-unidirectional, alternating (s2s)",
                       "bidirectional");
  cli.add<std::string>("--enc-cell", "Type of RNN cell: gru, lstm, tanh (s2s)", "gru");
  cli.add<int>("--enc-cell-depth", "Number of transitional cells in encoder layers (s2s)", 1);
  cli.add<int>("--enc-depth", "Number of encoder layers (s2s)", 1);
  cli.add<std::string>("--dec-cell", "Type of RNN cell: gru, lstm, tanh (s2s)", "gru");
  cli.add<int>("--dec-cell-base-depth", "Number of transitional cells in first decoder layer (s2s)", 2);
  cli.add<int>("--dec-cell-high-depth", "Number of transitional cells in next decoder layers (s2s)", 1);
  cli.add<int>("--dec-depth", "Number of decoder layers (s2s)", 1);
  cli.add<bool>("--skip", "Use skip connections (s2s)");
  cli.add<bool>("--layer-normalization", "Enable layer normalization");
  cli.add<bool>("--right-left", "Train right-to-left model");
  // The empty braces build an empty list, the same value the form without a default would store.
  // The difference is that the library is also handed a default text, which is empty for an empty
  // list.
  cli.add<strings>("--input-types",
                   "Provide type of input data if different than 'sequence'. Possible values: sequence, class, "
                   "alignment, weight. You need to provide one type per input file (if --train-sets) or per TSV "
                   "field (if --tsv).",
                   {});
  cli.add<bool>("--best-deep", "Use deep RNN configuration (s2s)");
  // The three tying options are separate keys. Setting tied-embeddings-all leaves the other two
  // false as far as this declaration goes, so a reader has to test them together.
  cli.add<bool>("--tied-embeddings", "Tie target embeddings and output embeddings in output layer");
  cli.add<bool>("--tied-embeddings-src", "Tie source and target embeddings");
  cli.add<bool>("--tied-embeddings-all", "Tie all embedding layers and output layer");
  cli.add<bool>("--output-omit-bias", "Do not use a bias vector in decoder output layer");
  cli.add<int>("--transformer-heads", "Number of heads in multi-head attention (transformer)", 8);
  cli.add<bool>("--transformer-no-projection", "Omit linear projection after multi-head attention (transformer)");
  cli.add<bool>("--transformer-pool",
                "Pool encoder states instead of using cross attention (selects first encoder state, best used with "
                "special token)");
  cli.add<int>("--transformer-dim-ffn", "Size of position-wise feed-forward network (transformer)", 2048);
  cli.add<int>("--transformer-ffn-depth", "Depth of filters (transformer)", 2);
  cli.add<std::string>("--transformer-ffn-activation", "Activation between filters: swish or relu (transformer)",
                       "swish");
  cli.add<int>("--transformer-dim-aan", "Size of position-wise feed-forward network in AAN (transformer)", 2048);
  cli.add<int>("--transformer-aan-depth", "Depth of filter for AAN (transformer)", 2);
  cli.add<std::string>("--transformer-aan-activation", "Activation between filters in AAN: swish or relu (transformer)",
                       "swish");
  cli.add<bool>("--transformer-aan-nogate", "Omit gate in AAN (transformer)");
  // The options for average attention above are declared whichever layer type is chosen here, so
  // their presence in the tree does not show that this type is in use.
  cli.add<std::string>("--transformer-decoder-autoreg",
                       "Type of autoregressive layer in transformer decoder: self-attention, average-attention "
                       "(transformer)",
                       "self-attention");
  // Entries are read as size_t, so "-1" is refused during parsing and does not wrap to a huge
  // layer number. The upper end is not checked against dec-depth.
  cli.add<std::vector<size_t>>("--transformer-tied-layers", "List of tied decoder layers (transformer)");
  // A string because it takes either the word "last" or a layer number. A number therefore arrives
  // as text and its range is not checked here.
  cli.add<std::string>("--transformer-guided-alignment-layer",
                       "Last or number of layer to use for guided alignment training in transformer", "last");
  // One letter stands for one operation, so the order of the letters matters: "dan", the default
  // of transformer-postprocess, names dropout, add and normalize. Other letters are not refused at
  // this point.
  cli.add<std::string>("--transformer-preprocess",
                       "Operation before each transformer layer: d = dropout, a = add, n = normalize");
  cli.add<std::string>("--transformer-postprocess-emb",
                       "Operation after transformer embedding layer: d = dropout, a = add, n = normalize", "d");
  cli.add<std::string>("--transformer-postprocess",
                       "Operation after each transformer layer: d = dropout, a = add, n = normalize", "dan");
  cli.add<std::string>("--transformer-postprocess-top",
                       "Final operation after a full transformer stack: d = dropout, a = add, n = normalize. The "
                       "optional skip connection with 'a' by-passes the entire stack.",
                       "");
  cli.add<bool>("--transformer-train-position-embeddings",
                "Train positional embeddings instead of using static "
                "sinusoidal embeddings");
  cli.add<bool>("--transformer-depth-scaling",
                "Scale down weight initialization in transformer layers by 1 / sqrt(depth)");
  // The brackets belong to the symbol. In a YAML file such a value needs quotes, because an
  // unquoted [MASK] is read as a list with the entry MASK.
  cli.add<std::string>("--bert-mask-symbol", "Masking symbol for BERT masked-LM training", "[MASK]");
  cli.add<std::string>("--bert-sep-symbol", "Sentence separator symbol for BERT next sentence prediction training",
                       "[SEP]");
  cli.add<std::string>("--bert-class-symbol", "Class symbol BERT classifier training", "[CLS]");
  // A fraction and not a percentage: 0.15 means 15 of 100 tokens. The parser does not limit the
  // value to the range from 0 to 1.
  cli.add<float>("--bert-masking-fraction", "Fraction of masked out tokens during training", 0.15f);
  // Starts as true, so leaving the option out does not turn it off. On the command line that takes
  // an explicit word, as in "--bert-train-type-embeddings false".
  cli.add<bool>("--bert-train-type-embeddings",
                "Train bert type embeddings, set to false to use static sinusoidal embeddings", true);
  cli.add<int>("--bert-type-vocab-size", "Size of BERT type vocab (sentence A and B)", 2);
  // In the other modes these keys are missing from the tree, not zero, so model code that also
  // runs for inference must not read them without a check.
  if(training) {
    cli.add<float>("--dropout-rnn", "Scaling dropout along rnn layers and time (0 = no dropout)");
    cli.add<float>("--dropout-src", "Dropout source words (0 = no dropout)");
    cli.add<float>("--dropout-trg", "Dropout target words (0 = no dropout)");
    cli.add<float>("--grad-dropping-rate", "Gradient Dropping rate (0 = no gradient Dropping)");
    cli.add<float>("--grad-dropping-momentum", "Gradient Dropping momentum decay rate (0.0 to 1.0)");
    // Has a default of 100 although grad-dropping-rate starts at 0, so a non-zero warmup is no
    // sign that gradient dropping is on.
    cli.add<size_t>("--grad-dropping-warmup", "Do not apply gradient dropping for the first arg steps", 100);
    cli.add<float>("--transformer-dropout", "Dropout between transformer layers (0 = no dropout)");
    cli.add<float>("--transformer-dropout-attention", "Dropout for transformer attention (0 = no dropout)");
    cli.add<float>("--transformer-dropout-ffn", "Dropout for transformer filter (0 = no dropout)");
  }
  cli.selectGroup(previous);
}

void ConfigParser::addTrainingOptions(cli::CLIWrapper& cli) {
  auto previous = cli.selectGroup("Training options");
  cli.add<std::string>("--cost-type", "Optimization criterion: ce-mean, ce-mean-words, ce-sum, perplexity", "ce-sum");
  cli.add<std::string>("--multi-loss-type", "How to accumulate multi-objective losses: sum, scaled, mean", "sum");
  cli.add<bool>("--unlikelihood-loss", "Use word-level weights as indicators for sequence-level unlikelihood training");
  cli.add<bool>("--overwrite",
                "Do not create model checkpoints, only overwrite main model file with last checkpoint. Reduces disk "
                "usage");
  cli.add<bool>("--no-reload", "Do not load existing model specified in --model arg");
  cli.add<strings>("--train-sets,-t", "Paths to training corpora: source target");
  cli.add<strings>("--vocabs,-v",
                   "Paths to vocabulary files have to correspond to --train-sets. If this parameter is not supplied we "
                   "look for vocabulary files source.{yml,json} and target.{yml,json}. If these files do not exist "
                   "they are created");
  // A list of float cannot have a default, since add() rejects that form with a static_assert.
  // This list and optimizer-params therefore start empty.
  cli.add<std::vector<float>>("--sentencepiece-alphas",
                              "Sampling factors for SentencePiece vocabulary; i-th factor corresponds to i-th "
                              "vocabulary");
  cli.add<std::string>("--sentencepiece-options", "Pass-through command-line options to the SentencePiece trainer");
  cli.add<size_t>("--sentencepiece-max-lines",
                  "Maximum lines to train SentencePiece vocabulary, selected with sampling from all data. When set to "
                  "0 all lines are going to be used.",
                  2000000);
  // A plain count, unlike --after: "10" is accepted, while "10e" stops at the e and is refused by
  // the size_t parser. The value is stored under its own key and is not merged into "after" here.
  cli.add<size_t>("--after-epochs,-e",
                  "Finish after this many epochs, 0 is infinity (deprecated, '--after-epochs N' corresponds to "
                  "'--after Ne')");
  cli.add<size_t>("--after-batches",
                  "Finish after this many batch updates, 0 is infinity (deprecated, '--after-batches N' corresponds "
                  "to '--after Nu')");
  // Kept as text because the unit is part of the value. The default "0e" is zero epochs, which the
  // help defines as no limit.
  cli.add<std::string>("--after,-a",
                       "Finish after this many chosen training units, 0 is infinity (e.g. 100e = 100 epochs, 10Gt = 10 "
                       "billion target labels, 100Ku = 100,000 updates",
                       "0e");
  // The letter chooses what is counted: the default "1000u" is 1000 updates, while "1000t" would
  // be 1000 target labels. An int option would refuse both, so the frequency options are strings.
  cli.add<std::string>("--disp-freq",
                       "Display information every  arg  updates (append 't' for every  arg  target labels)", "1000u");
  cli.add<size_t>("--disp-first", "Display information for the first  arg  updates");
  cli.add<bool>("--disp-label-counts", "Display label counts when displaying the loss", true);
  cli.add<std::string>("--save-freq", "Save model file every  arg  updates (append 't' for every  arg  target labels)",
                       "10000u");
  // The first text is the length of a logical epoch, the second the width of the fractional
  // display. Giving just "100Ku" leaves a list of one entry, so a reader must check the size
  // before taking the second.
  cli.add<strings>(
      "--logical-epoch",
      "Redefine logical epoch counter as multiple of data epochs (e.g. 1e), updates (e.g. 100Ku) or labels "
      "(e.g. 1Gt). Second parameter defines width of fractional display, 0 by default.",
      {"1e", "0"});

  // The helpers do not choose a group, so their options land under the title that is current here.
  // Their position among the other calls also sets the index their records get.
  addInputLengthOptions(cli);
  addTsvOptions(cli);

  cli.add<std::string>("--shuffle",
                       "How to shuffle input data (data: shuffles data and sorted batches; batches: data is read in "
                       "order into batches, but batches are shuffled; none: no shuffling). Use with '--maxi-batch-sort "
                       "none' in order to achieve exact reading order",
                       "data");
  // Sets its own key alone; "shuffle" still holds "data" after this flag is parsed, so the two
  // have to be combined where they are read.
  cli.add<bool>("--no-shuffle", "Shortcut for backwards compatiblity, equivalent to --shuffle none (deprecated)");
  cli.add<bool>("--no-restore-corpus", "Skip restoring corpus state after training is restarted");
  // Short names are case-sensitive, so -T here and -t of --train-sets are two different options.
  cli.add<std::string>("--tempdir,-T", "Directory for temporary (shuffled) files and database", "/tmp");
  // The string has three cases: empty when the option is not given, "temporary" when it is given
  // bare, and otherwise a path. Code that treats each non-empty value as a path would take
  // "temporary" for a file name.
  cli.add<std::string>("--sqlite",
                       "Use disk-based sqlite3 database for training corpus storage, default is temporary with path "
                       "creates persistent storage");
  cli.setImplicit("sqlite", "temporary");
  cli.add<bool>("--sqlite-drop", "Drop existing tables in sqlite3 database");

  addDeviceOptions(cli);
  addBatchingOptions(cli);

  cli.add<std::string>("--optimizer,-o", "Optimization algorithm: sgd, adagrad, adam", "adam");
  // An empty list means that no parameters were given, which is not the same as parameters of
  // zero.
  cli.add<std::vector<float>>("--optimizer-params",
                              "Parameters for optimization algorithm, e.g. betas for Adam. Auto-adjusted to "
                              "--mini-batch-words-ref if given");
  cli.add<float>("--optimizer-delay",
                 "SGD update delay (#batches between updates). 1 = no delay. Can be fractional, e.g. 0.1 to use only "
                 "10% of each batch",
                 1.f);
  cli.add<bool>("--sync-sgd", "Use synchronous SGD instead of asynchronous for multi-gpu training");
  cli.add<float>("--learn-rate,-l", "Learning rate. Auto-adjusted to --mini-batch-words-ref if given", 0.0001f);
  cli.add<bool>("--lr-report", "Report learning rate for each update");
  cli.add<float>("--lr-decay", "Per-update decay factor for learning rate: lr <- lr * arg (0 to disable)");
  // A strategy is set even when decay is off: lr-decay starts at 0, which its help calls disabled,
  // while this option starts as "epoch+stalled". The factor shows whether decay is wanted, not the
  // strategy.
  cli.add<std::string>("--lr-decay-strategy",
                       "Strategy for learning rate decaying: epoch, batches, stalled, epoch+batches, epoch+stalled",
                       "epoch+stalled");
  // The braces give two entries, 10 and then 1, not ten entries of 1. The length matches the two
  // parts of the default strategy "epoch+stalled", so a change to one default calls for a look at
  // the other.
  cli.add<std::vector<size_t>>("--lr-decay-start",
                               "The first number of (epoch, batches, stalled) validations to start learning rate "
                               "decaying (tuple)",
                               {10, 1});
  cli.add<size_t>("--lr-decay-freq",
                  "Learning rate decaying frequency for batches, requires --lr-decay-strategy to be batches", 50000);
  cli.add<bool>("--lr-decay-reset-optimizer", "Reset running statistics of optimizer whenever learning rate decays");
  cli.add<bool>("--lr-decay-repeat-warmup", "Repeat learning rate warmup when learning rate is decayed");
  // The entries are text because a number may carry the unit t or e. The default has one entry,
  // and a second one, the starting point, is present just when it was given.
  cli.add<strings>("--lr-decay-inv-sqrt",
                   "Decrease learning rate at arg / sqrt(no. batches) starting at arg  (append 't' or 'e' for "
                   "sqrt(target labels or epochs)). Add second argument to define the starting point (default: same "
                   "as first value)",
                   {"0"});
  cli.add<std::string>("--lr-warmup",
                       "Increase learning rate linearly for  arg  first batches (append 't' for  arg  first target "
                       "labels)",
                       "0");
  cli.add<float>("--lr-warmup-start-rate", "Start value for learning rate warmup");
  cli.add<bool>("--lr-warmup-cycle", "Apply cyclic warmup");
  cli.add<bool>("--lr-warmup-at-reload", "Repeat warmup after interrupted training");
  cli.add<double>("--label-smoothing", "Epsilon for label smoothing (0 to disable)");
  // The neutral values of these two weights differ: label smoothing is off at 0, so it needs no
  // default, while a factor weight is neutral at 1 and has to be set to 1.0 explicitly.
  cli.add<double>("--factor-weight", "Weight for loss function for factors (factored vocab only) (1 to disable)", 1.0);
  cli.add<float>("--clip-norm", "Clip gradient norm to  arg  (0 to disable)", 1.f);
  cli.add<float>("--exponential-smoothing",
                 "Maintain smoothed version of parameters for validation and saving with smoothing factor. 0 to "
                 "disable. Auto-adjusted to --mini-batch-words-ref if given.",
                 0.f);
  // Leaving the option out gives 0, which disables smoothing; giving it bare gives 1e-4, parsed
  // from this text as a float. A number after the option replaces both.
  cli.setImplicit("exponential-smoothing", "1e-4");
  // When not given this is the word "none", not an empty string, so a test for empty would take it
  // for a path. With --tsv the text is a field index counted from 0, so "2" means the third field.
  cli.add<std::string>("--guided-alignment",
                       "Path to a file with word alignments. Use guided alignment to guide attention or 'none'. If "
                       "--tsv it specifies the index of a TSV field that contains the alignments (0-based)",
                       "none");
  cli.add<std::string>("--guided-alignment-cost",
                       "Cost type for guided alignment: ce (cross-entropy), mse (mean square error), mult "
                       "(multiplication)",
                       "mse");
  cli.add<double>("--guided-alignment-weight", "Weight for guided alignment cost", 0.1);
  // Empty when not given, unlike guided-alignment with its "none", so the two need different
  // tests. The type is a string because the value is either a path or a field index.
  cli.add<std::string>("--data-weighting",
                       "Path to a file with sentence or word weights. If --tsv it specifies the index of a TSV field "
                       "that contains the weights (0-based)");
  cli.add<std::string>("--data-weighting-type", "Processing level for data weighting: sentence, word", "sentence");
  cli.add<strings>("--embedding-vectors", "Paths to files with custom source and target embedding vectors");
  cli.add<bool>("--embedding-normalization", "Normalize values from custom embedding vectors to [-1, 1]");
  cli.add<bool>("--embedding-fix-src", "Fix source embeddings. Affects all encoders");
  cli.add<bool>("--embedding-fix-trg", "Fix target embeddings. Affects all decoders");
  // Stores its own flag and leaves "precision" and "cost-scaling" as they are; the declaration
  // does not link the three.
  cli.add<bool>("--fp16",
                "Shortcut for mixed precision training with float16 and cost-scaling, corresponds to: --precision "
                "float16 float32 float32 --cost-scaling 7 2000 2 0.05 10 1");
  // The position gives each entry its meaning: forward/backward, optimization, saving.
  // "--precision float16" replaces the list as a whole and leaves one entry, not float16 followed
  // by two defaults.
  cli.add<strings>("--precision",
                   "Mixed precision training for forward/backward pass and optimizaton. Defines types for: "
                   "forward/backward, optimization, saving.",
                   {"float32", "float32", "float32"});
  cli.add<strings>("--cost-scaling",
                   "Dynamic cost scaling for mixed precision training: power of 2, scaling window, scaling factor, "
                   "tolerance, range, minimum factor");
  // Split at the blanks into six texts. The float parser would refuse "7.f" because of its suffix,
  // but this is a list of strings and keeps the text as written, so the code that turns the
  // entries into numbers has to accept the suffix.
  cli.setImplicit("cost-scaling", "7.f 2000 2.f 0.05f 10 1.f");
  cli.add<bool>("--normalize-gradient", "Normalize gradient by multiplying with no. devices / total labels");
  cli.add<strings>("--train-embedder-rank",
                   "Override model configuration and train a embedding similarity ranker with the model encoder, "
                   "parameters encode margin and an optional normalization factor");
  // Becomes two entries, the margin "0.3f" and the normalization factor "0.0f". They are text too,
  // with the same suffix to deal with when they are converted.
  cli.setImplicit("train-embedder-rank", "0.3f 0.0f");
  cli.add<bool>("--multi-node",
                "Enable asynchronous multi-node training through MPI (and legacy sync if combined with --sync-sgd)");
  // Starts as true even though multi-node starts as false, so this key alone does not show that
  // MPI is in use.
  cli.add<bool>("--multi-node-overlap", "Overlap model computations with MPI communication", true);

  // Training alone calls these two helpers, so the keys for quantization and ULR are absent from
  // the tree in the other modes.
  addQuantizationOptions(cli);
  addUlrOptions(cli);

  // A list, so several presets can be named at once, and their order is kept.
  cli.add<strings>("--task", "Use predefined set of options. Possible values: transformer, transformer-big");
  cli.selectGroup(previous);
}

// Besides the schedule and the metrics this declares the search settings of the validating
// translator, such as beam-size and n-best. Translation mode declares options of the same names
// for itself, so a changed default has to be changed in both places if they are to agree.
void ConfigParser::addValidationOptions(cli::CLIWrapper& cli) {
  auto previous = cli.selectGroup("Validation set options");
  cli.add<strings>("--valid-sets", "Paths to validation corpora: source target");
  cli.add<std::string>("--valid-freq", "Validate model every  arg  updates (append 't' for every  arg  target labels)",
                       "10000u");
  // The order matters: the help of --early-stopping refers to the first metric, so putting another
  // metric in front changes what decides when training stops.
  cli.add<strings>("--valid-metrics",
                   "Metric to use during validation: cross-entropy, ce-mean-words, perplexity, valid-script, "
                   "translation, bleu, bleu-detok (deprecated, same as bleu), bleu-segmented, chrf. Multiple metrics "
                   "can be specified",
                   {"cross-entropy"});
  cli.add<bool>("--valid-reset-stalled", "Reset all stalled validation metrics when the training is restarted");
  cli.add<size_t>("--early-stopping",
                  "Stop if the first validation metric does not improve for  arg  consecutive validation steps", 10);
  cli.add<size_t>("--beam-size,-b", "Beam size used during search with validating translator", 12);
  // The number is an exponent. With 0 the divisor is pow(length, 0) = 1 and the score stays as it
  // is; for a length of 25, an exponent of 1 divides by 25 and 0.5 divides by 5. A bare
  // "--normalize" takes 1.
  cli.add<float>("--normalize,-n", "Divide translation score by pow(translation length, arg)", 0.f);
  cli.setImplicit("normalize", "1");
  cli.add<float>("--max-length-factor", "Maximum target length as source length times factor", 3.f);
  cli.add<float>("--word-penalty", "Subtract (arg * translation length) from translation score");
  cli.add<bool>("--allow-unk", "Allow unknown words to appear in output");
  cli.add<bool>("--n-best", "Generate n-best list");
  cli.add<bool>("--word-scores",
                "Print word-level scores. One score per subword unit, not normalized even if --normalize");
  cli.add<int>("--valid-mini-batch", "Size of mini-batch used during validation", 32);
  cli.add<size_t>("--valid-max-length",
                  "Maximum length of a sentence in a validating sentence pair. Sentences longer than valid-max-length "
                  "are cropped to valid-max-length",
                  1000);
  cli.add<std::string>("--valid-script-path",
                       "Path to external validation script. It should print a single score to stdout. If the option is "
                       "used with validating translation, the output translation file will be passed as a first "
                       "argument");
  cli.add<strings>("--valid-script-args",
                   "Additional args passed to --valid-script-path. These are inserted between the script path and the "
                   "output translation-file path");
  // Templates such as {U} are stored literally. They have no dollar sign, so they are not among
  // the ${VAR_NAME} references that interpolateEnvVars() replaces.
  cli.add<std::string>("--valid-translation-output",
                       "(Template for) path to store the translation. E.g., "
                       "validation-output-after-{U}-updates-{T}-tokens.txt. Template parameters: {E} for epoch; {B} "
                       "for No. of batches within epoch; {U} for total No. of updates; {T} for total No. of tokens "
                       "seen.");
  cli.add<bool>("--keep-best", "Keep best model for each validation metric");
  cli.add<std::string>("--valid-log", "Log validation scores to file given by  arg");
  cli.selectGroup(previous);
}

namespace {
// Used by the scoring and the embedding options, so an edit here changes the help of both modes.
const char* const kScorerVocabsHelp =
    "Paths to vocabulary files have to correspond to --train-sets. If this parameter is not supplied we look for "
    "vocabulary files source.{yml,json} and target.{yml,json}. If these files do not exists they are created";
}  // namespace

void ConfigParser::addScoringOptions(cli::CLIWrapper& cli) {
  auto previous = cli.selectGroup("Scorer options");
  cli.add<bool>("--no-reload", "Do not load existing model specified in --model arg");
  cli.add<strings>("--train-sets,-t", "Paths to corpora to be scored: source target");
  // The word "stdout" stands for the stream. The path functions in cli_helper.h keep it unchanged,
  // where another relative value would be joined to a directory.
  cli.add<std::string>("--output,-o", "Path to output file, stdout by default", "stdout");
  cli.add<strings>("--vocabs,-v", kScorerVocabsHelp);
  cli.add<bool>("--n-best", "Score n-best list instead of plain text corpus");
  cli.add<std::string>("--n-best-feature", "Feature name to be inserted into n-best list", "Score");
  // A flag in this mode, while training and translation declare the same key as a float exponent.
  // Code that reads "normalize" has to know the mode to ask for the right type.
  cli.add<bool>("--normalize,-n", "Divide translation score by translation length");
  cli.add<std::string>("--summary",
                       "Only print total cost, possible values: cross-entropy (ce-mean), ce-mean-words, ce-sum, "
                       "perplexity");
  // Separates a bare "--summary" from a missing one: the first stores "cross-entropy", the second
  // leaves the string empty.
  cli.setImplicit("summary", "cross-entropy");
  // A string because it takes a number from 0.0 to 1.0 or one of the words hard and soft. The bare
  // form stores the text "1", and the range is not checked by the parser.
  cli.add<std::string>("--alignment", "Return word alignments. Possible values: 0.0-1.0, hard, soft");
  cli.setImplicit("alignment", "1");
  cli.add<bool>("--word-scores",
                "Print word-level scores. One score per subword unit, not normalized even if --normalize");
  addInputLengthOptions(cli);
  addTsvOptions(cli);
  addDeviceOptions(cli);
  addBatchingOptions(cli);
  addGemmPrecisionOptions(cli);
  cli.add<bool>("--fp16", "Shortcut for mixed precision inference with float16, corresponds to: --precision float16");
  // The same key as in training, where the default has three entries. Here it has one, so code
  // shared with training must not read the second or third without checking the size.
  cli.add<strings>("--precision", "Mixed precision for inference, set parameter type in expression graph", {"float32"});
  cli.selectGroup(previous);
}

// Much of this repeats the scoring options, but the two lists are separate: an option that both
// modes need has to be added to both, or to one of the helpers they share.
void ConfigParser::addEmbeddingOptions(cli::CLIWrapper& cli) {
  auto previous = cli.selectGroup("Scorer options");
  cli.add<bool>("--no-reload", "Do not load existing model specified in --model arg");
  cli.add<strings>("--train-sets,-t", "Paths to corpora to be scored: source target");
  cli.add<std::string>("--output,-o", "Path to output file, stdout by default", "stdout");
  cli.add<strings>("--vocabs,-v", kScorerVocabsHelp);
  // Stores the wish only; that train-sets really names two inputs is not checked when the options
  // are declared or converted.
  cli.add<bool>("--compute-similarity",
                "Expect two inputs and compute cosine similarity instead of outputting embedding vector");
  cli.add<bool>("--binary", "Output vectors as binary floats");
  addInputLengthOptions(cli);
  addTsvOptions(cli);
  addDeviceOptions(cli);
  addBatchingOptions(cli);
  addGemmPrecisionOptions(cli);
  cli.add<bool>("--fp16", "Shortcut for mixed precision inference with float16, corresponds to: --precision float16");
  cli.add<strings>("--precision", "Mixed precision for inference, set parameter type in expression graph", {"float32"});
  cli.selectGroup(previous);
}

void ConfigParser::addTranslationOptions(cli::CLIWrapper& cli) {
  auto previous = cli.selectGroup("Translator options");
  // The default is a list with the one entry "stdin". A given "[]" still empties it, so code that
  // takes the first entry has to check the size.
  cli.add<strings>("--input,-i", "Paths to input file(s), stdin by default", {"stdin"});
  cli.add<std::string>("--output,-o", "Path to output file, stdout by default", "stdout");
  cli.add<strings>("--vocabs,-v", "Paths to vocabulary files have to correspond to --input");
  cli.add<size_t>("--beam-size,-b", "Beam size used during search with validating translator", 12);
  // The type is named in the call, so the plain 0 becomes a float. Without the explicit type there
  // would be no such conversion and the option could not take 0.5.
  cli.add<float>("--normalize,-n", "Divide translation score by pow(translation length, arg)", 0);
  cli.setImplicit("normalize", "1");
  cli.add<float>("--max-length-factor", "Maximum target length as source length times factor", 3);
  cli.add<float>("--word-penalty", "Subtract (arg * translation length) from translation score");
  cli.add<bool>("--allow-unk", "Allow unknown words to appear in output");
  cli.add<bool>("--n-best", "Generate n-best list");
  cli.add<std::string>("--alignment", "Return word alignment. Possible values: 0.0-1.0, hard, soft");
  cli.setImplicit("alignment", "1");
  cli.add<bool>("--word-scores",
                "Print word-level scores. One score per subword unit, not normalized even if "
                "--normalize");
  cli.add<bool>("--no-spm-decode", "Keep the output segmented into SentencePiece subwords");
  addInputLengthOptions(cli);
  addTsvOptions(cli);
  addDeviceOptions(cli);
  addBatchingOptions(cli);
  addGemmPrecisionOptions(cli);
  cli.add<bool>("--use-legacy-batching",
                "Use legacy codepath with a for loop of cblas_sgemm, instead of cblas_sgemm_batched.");
  cli.add<bool>("--skip-cost", "Ignore model cost during translation, not recommended for beam-size > 1");
  cli.add<bool>("--fp16", "Shortcut for mixed precision inference with float16, corresponds to: --precision float16");
  cli.add<strings>("--precision", "Mixed precision for inference, set parameter type in expression graph", {"float32"});
  // Only the first entry is a path, the others are numbers kept as text. applyToPathOptions() in
  // cli_helper.h makes the same distinction, so the path has to stay in front.
  cli.add<strings>("--shortlist", "Use softmax shortlist: path first best prune");
  cli.add<std::vector<float>>("--weights", "Scorer weights");
  // The explicit false stores what the form without a default would store; it just makes the help
  // show "false" as the default.
  cli.add<bool>("--output-sampling", "Noise output layer with gumbel noise", false);
  cli.add<std::vector<int>>("--output-approx-knn",
                            "Use approximate knn search in output layer (currently only in transformer)");
  // Leaving the option out gives an empty list, giving it bare gives the entries 100 and 1024. The
  // text is split at the blank and read as int, so a suffix as in the text for cost-scaling would
  // be refused.
  cli.setImplicit("output-approx-knn", "100 1024");
  cli.selectGroup(previous);
}

// Relies on the caller's group: the mode's method has selected its title before the call, so these
// options appear under that title. The same holds for the other helpers below.
void ConfigParser::addDeviceOptions(cli::CLIWrapper& cli) {
  // The ids are strings, so "0" is text here, and an entry that is not a number is not refused by
  // the parser.
  cli.add<strings>("--devices,-d", "Specifies GPU ID(s) to use for training. Defaults to 0..num-devices-1", {"0"});
  // The tree holds 0 when the option is not given. The default named in the help depends on the
  // number of devices and is not worked out at this point, so readers have to treat 0 as unset.
  cli.add<size_t>("--num-devices", "Number of GPUs to use for this process. Defaults to length(devices) or 1");
  // With the default of 1 the help's rule selects the CPU, even though "devices" already holds
  // "0". Choosing the GPU takes an explicit "--cpu-threads 0".
  cli.add<size_t>("--cpu-threads",
                  "Use CPU-based computation with this many independent threads, 0 means GPU-based computation", 1);
}

void ConfigParser::addBatchingOptions(cli::CLIWrapper& cli) {
  const bool training = mode_ == mode::training;
  const bool translation = mode_ == mode::translation;
  const char* miniBatchHelp = translation              ? "Size of mini-batch used during batched translation"
                              : mode_ == mode::scoring ? "Size of mini-batch used during batched scoring"
                                                       : "Size of mini-batch used during update";
  // Translation starts with one sentence per batch, the other three modes with 64.
  cli.add<int>("--mini-batch", miniBatchHelp, translation ? 1 : 64);
  cli.add<int>("--mini-batch-words", "Set mini-batch size based on words instead of sentences");
  // The keys in this block and in the training block below are missing from the tree in the other
  // modes, so batching code shared by the modes has to check the mode or the key first.
  if(training) {
    cli.add<bool>("--mini-batch-fit",
                  "Determine mini-batch size automatically based on sentence-length to fit reserved memory");
    cli.add<size_t>("--mini-batch-fit-step", "Step size for mini-batch-fit statistics", 10);
    cli.add<bool>("--gradient-checkpointing", "Enable gradient-checkpointing to minimize memory usage");
  }
  // Outside translation the defaults preload 100 batches of 64, which is 6400 sentences to sort by
  // length. In translation it is one batch of one sentence, so there is nothing to sort, in line
  // with the "none" below.
  cli.add<int>("--maxi-batch", "Number of batches to preload for length-based sorting", translation ? 1 : 100);
  cli.add<std::string>("--maxi-batch-sort",
                       "Sorting strategy for maxi-batch: none, src, trg (not available for decoder)",
                       translation ? "none" : "trg");
  if(training) {
    cli.add<bool>("--shuffle-in-ram", "Keep shuffled corpus in RAM, do not write to temp file");
    // 0 when not given, and so is the option for title case. Code that takes a line number modulo
    // this value has to test for 0 first, as the division would be undefined.
    cli.add<size_t>("--all-caps-every",
                    "When forming minibatches, preprocess every Nth line on the fly to all-caps. Assumes UTF-8");
    cli.add<size_t>("--english-title-case-every",
                    "When forming minibatches, preprocess every Nth line on the fly to title-case. Assumes English "
                    "(ASCII only)");
    cli.add<int>("--mini-batch-words-ref",
                 "If given, the following hyper parameters are adjusted as-if we had this mini-batch size: "
                 "--learn-rate, --optimizer-params, --exponential-smoothing, --mini-batch-warmup");
    // A string for the sake of the unit: "4000" counts updates and "4000t" target labels. The
    // default "0" is therefore text and has to be parsed before it is compared.
    cli.add<std::string>("--mini-batch-warmup",
                         "Linear ramp-up of MB size, up to this #updates (append 't' for up to this #target labels). "
                         "Auto-adjusted to --mini-batch-words-ref if given",
                         "0");
    cli.add<bool>("--mini-batch-track-lr",
                  "Dynamically track mini-batch size inverse to actual learning rate (not considering lr-warmup)");
  }
}

void ConfigParser::addInputLengthOptions(cli::CLIWrapper& cli) {
  // Training starts at 50, the other modes at 1000. By the help, a sentence of length 60 is left
  // out of training unless max-length-crop is set, while the same sentence is within the limit in
  // translation.
  cli.add<size_t>("--max-length", "Maximum length of a sentence in a training sentence pair",
                  mode_ == mode::training ? 50 : 1000);
  cli.add<bool>("--max-length-crop", "Crop a sentence to max-length instead of omitting it if longer than max-length");
}

void ConfigParser::addTsvOptions(cli::CLIWrapper& cli) {
  cli.add<bool>("--tsv", "Tab-separated input");
  // 0 stands for not given and leaves the number of fields to be guessed, so it cannot be used to
  // ask for zero fields.
  cli.add<size_t>("--tsv-fields",
                  "Number of fields in the TSV input. By default, it is guessed based on the model type");
}

void ConfigParser::addUlrOptions(cli::CLIWrapper& cli) {
  cli.add<bool>("--ulr", "Enable ULR (Universal Language Representation)");
  cli.add<std::string>("--ulr-query-vectors",
                       "Path to file with universal sources embeddings from projection into "
                       "universal space",
                       "");
  cli.add<std::string>("--ulr-keys-vectors", "Path to file with universal sources embeddings of target keys", "");
  cli.add<bool>("--ulr-trainable-transformation", "Make Query Transformation Matrix A trainable");
  cli.add<int>("--ulr-dim-emb", "ULR monolingual embeddings dimension");
  // Neutral values differ in this pair: dropout is off at 0, whereas a softmax temperature is
  // neutral at 1, because the scores are divided by it. A temperature of 0 is not refused here.
  cli.add<float>("--ulr-dropout", "ULR dropout on embeddings attentions. Default is no dropout", 0.0f);
  cli.add<float>("--ulr-softmax-temperature",
                 "ULR softmax temperature to control randomness of predictions. Deafult is 1.0: no temperature", 1.0f);
}

// Declares a set of flags beside one string, each under its own key. "--int8shift" makes
// "int8shift" true, while "gemm-precision" starts as "float32"; this method does not tie them
// together. Translation, scoring and embedding call it, training does not, so these keys are
// missing there.
void ConfigParser::addGemmPrecisionOptions(cli::CLIWrapper& cli) {
  cli.add<bool>("--int16",
                "Optimize speed aggressively sacrificing memory or precision by using 16bit integer GEMM with "
                "ridgemul instead of floats. Only available on CPU. Corresponds to --gemm-precision int16");
  // Has a key of its own although its help names the same precision as --int16, so both flags have
  // to be considered when the precision is worked out.
  cli.add<bool>("--optimize", "Deprecated. Corresponds to --gemm-precision int16");
  cli.add<bool>("--int8",
                "Optimize speed even more aggressively sacrificing memory or precision by using 8bit integer GEMM "
                "with ridgemul instead of floats. Only available on CPU. Corresponds to --gemm-precision int8");
  cli.add<bool>("--int8Alpha",
                "Use a precomputed quantisation multipliers for the activations. Requires a special model. "
                "Corresponds to --gemm-precision int8Alpha");
  cli.add<bool>("--int8shift",
                "Use a faster, shifted integer 8bit GEMM implementation. Corresponds to --gemm-precision int8shift");
  cli.add<bool>("--int8shiftAlpha",
                "Use a faster, shifted integer 8bit GEMM implementation, with precomputed alphas. Corresponds to "
                "--gemm-precision int8shiftAlpha");
  cli.add<bool>("--int8shiftAll",
                "Use a faster, shifted integer 8bit GEMM implementation even for matrices that don't have a bias. "
                "Beneficial on VNNI. Corresponds to --gemm-precision int8shiftAll");
  cli.add<bool>("--int8shiftAlphaAll",
                "Use a faster, shifted integer 8bit GEMM implementation even for matrices that don't have a bias, "
                "with precomputed alphas. Should be the fastest option. Corresponds to --gemm-precision "
                "int8shiftAlphaAll");
  // Any text is accepted, so a misspelt precision gets through the parser. The help names eight
  // values; a new one has to be added to that text by hand.
  cli.add<std::string>("--gemm-precision",
                       "Use lower precision for the GEMM operations only. Supported values: float32, int16, int8, "
                       "int8Alpha, int8shift, int8shiftAlpha, int8shiftAll, int8shiftAlphaAll",
                       "float32");
  cli.add<bool>("--dump-quantmult",
                "Dump the quantization multipliers of activation matrices during an avarage run. To be used to "
                "precompute alphas for ---gemm-precision int8shiftAlpha or int8shiftAlphaAll.");
}

void ConfigParser::addQuantizationOptions(cli::CLIWrapper& cli) {
  // By its help 0 disables compression. The other three options describe how to compress and do
  // not raise this number, so setting them alone leaves quantization off.
  cli.add<size_t>("--quantize-bits", "Number of bits to compress model to. Set to 0 to disable", 0);
  cli.add<size_t>("--quantize-optimization-steps", "Adjust quantization scaling factor for N steps", 0);
  cli.add<bool>("--quantize-log-based", "Uses log-based quantization");
  cli.add<bool>("--quantize-biases", "Apply quantization to biases");
}

}  // namespace tavrin
