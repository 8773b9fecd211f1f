#pragma once

#include <memory>
#include <vector>

#include "tavrin/layers/factory.h"
#include "tavrin/models/classifier.h"
#include "tavrin/models/encoder_decoder.h"
#include "tavrin/models/model_base.h"

namespace tavrin::models {

/// Describes an encoder of the type named by its option "type".
class EncoderFactory : public Factory {
public:
  using Factory::Factory;
  ~EncoderFactory() override = default;
  virtual std::shared_ptr<EncoderBase> construct(std::shared_ptr<ExpressionGraph> graph);
};

/// Describes a decoder of the type named by its option "type".
class DecoderFactory : public Factory {
public:
  using Factory::Factory;
  ~DecoderFactory() override = default;
  virtual std::shared_ptr<DecoderBase> construct(std::shared_ptr<ExpressionGraph> graph);
};

/// Describes an encoder-decoder model with its encoder and decoder descriptions; its options
/// fill the gaps of each child's options just before the child is built.
class EncoderDecoderFactory : public Factory {
public:
  using Factory::Factory;
  ~EncoderDecoderFactory() override = default;

  /// Appends a copy of the encoder description (sharing its options); returns a copy of this.
  Accumulator<EncoderDecoderFactory> appendEncoder(Accumulator<EncoderFactory> enc);
  /// Appends a copy of the decoder description (sharing its options); returns a copy of this.
  Accumulator<EncoderDecoderFactory> appendDecoder(Accumulator<DecoderFactory> dec);

  virtual std::shared_ptr<IModel> construct(std::shared_ptr<ExpressionGraph> graph);

protected:
  std::vector<Accumulator<EncoderFactory>> encoderFactories_;
  std::vector<Accumulator<DecoderFactory>> decoderFactories_;
};

/// Describes a classifier head of the type named by its option "type".
class ClassifierFactory : public Factory {
public:
  using Factory::Factory;
  ~ClassifierFactory() override = default;
  virtual std::shared_ptr<ClassifierBase> construct(std::shared_ptr<ExpressionGraph> graph);
};

/// Describes an encoder-classifier model with its encoder and classifier descriptions; its
/// options fill the gaps of each child's options just before the child is built.
class EncoderClassifierFactory : public Factory {
public:
  using Factory::Factory;
  ~EncoderClassifierFactory() override = default;

  /// Appends a copy of the encoder description (sharing its options); returns a copy of this.
  Accumulator<EncoderClassifierFactory> appendEncoder(Accumulator<EncoderFactory> enc);
  /// Appends a copy of the classifier description (sharing its options); returns a copy of this.
  Accumulator<EncoderClassifierFactory> appendClassifier(Accumulator<ClassifierFactory> cls);

  virtual std::shared_ptr<IModel> construct(std::shared_ptr<ExpressionGraph> graph);

protected:
  std::vector<Accumulator<EncoderFactory>> encoderFactories_;
  std::vector<Accumulator<ClassifierFactory>> classifierFactories_;
};

/// The base model of a type name: its arrangement of encoders and decoders, built without a
/// graph. Fatal for unknown and not yet supported types.
std::shared_ptr<IModel> createBaseModelByType(std::string type, usage use, std::shared_ptr<Options> options);

/// The model the options describe ("type"); for translation wrapped so that each step yields
/// log-probabilities.
std::shared_ptr<IModel> createModelFromOptions(std::shared_ptr<Options> options, usage use);

}  // namespace tavrin::models
