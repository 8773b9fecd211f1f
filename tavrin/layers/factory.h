#pragma once

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "tavrin/common/new_shared.h"
#include "tavrin/common/options.h"

namespace tavrin {

class ExpressionGraph;

/// The base of every layer and model factory: an option set from which `construct` later builds
/// an object. Copies share the option set, so a key set through one is seen by all; only the
/// constructor from an options object copies options. Not thread-safe.
class Factory : public std::enable_shared_from_this<Factory> {
public:
  /// A fresh, empty option set.
  Factory();
  /// A fresh option set seeded with copies of the given options; later changes to the given
  /// object do not reach the factory.
  explicit Factory(const std::shared_ptr<Options>& options);
  /// A fresh option set holding the key/value pairs, set in argument order (a later pair wins).
  template <typename K, typename V, typename... Rest,
            typename = std::enable_if_t<sizeof...(Rest) % 2 == 0 && std::is_convertible_v<K, std::string>>>
  Factory(K&& key, V&& value, Rest&&... rest) : Factory() {
    options_->set(std::string(std::forward<K>(key)), std::forward<V>(value), std::forward<Rest>(rest)...);
  }
  /// Shares the source's option set; the copy is owned by no shared pointer yet.
  Factory(const Factory&) = default;
  Factory& operator=(const Factory&) = default;
  virtual ~Factory() = default;

  /// The shared option set; never null.
  const std::shared_ptr<Options>& options() const { return options_; }

  /// Copies in the keys of `options` that this factory does not hold yet; held keys keep their
  /// values.
  void mergeOptions(const std::shared_ptr<Options>& options) { options_->merge(options); }

  /// Sets key/value pairs on the shared option set, in argument order.
  template <typename V, typename... Rest>
  void setOptions(const std::string& key, V&& value, Rest&&... rest) {
    options_->set(key, std::forward<V>(value), std::forward<Rest>(rest)...);
  }

  /// Typed option lookups; without a default a missing key is a fatal check.
  template <typename T>
  T opt(const char* key) const {
    return options_->get<T>(key);
  }
  template <typename T>
  T opt(const std::string& key) const {
    return options_->get<T>(key);
  }
  template <typename T>
  T opt(const char* key, T defaultValue) const {
    return options_->get<T>(key, std::move(defaultValue));
  }
  template <typename T>
  T opt(const std::string& key, T defaultValue) const {
    return options_->get<T>(key, std::move(defaultValue));
  }

  /// This factory as a K, sharing its ownership, or null when it is not a K. Throws
  /// std::bad_weak_ptr when no shared pointer owns the factory (see newShared).
  template <class K>
  std::shared_ptr<K> castTo() {
    return std::dynamic_pointer_cast<K>(shared_from_this());
  }
  /// Whether castTo<K>() is not null; throws std::bad_weak_ptr like it.
  template <class K>
  bool isKindOf() {
    return castTo<K>() != nullptr;
  }

protected:
  std::shared_ptr<Options> options_;
};

/// A factory kind F with chaining setters: Accumulator<F>()("prefix", "x")("dim", 4).
/// Copies share the option set of their source.
template <class F>
class Accumulator : public F {
public:
  using F::F;
  Accumulator() = default;
  /// A copy of a plain factory of kind F, sharing its option set.
  Accumulator(const F& factory) : F(factory) {}  // NOLINT: implicit, as factories pass by value
  Accumulator(const Accumulator&) = default;
  Accumulator& operator=(const Accumulator&) = default;
  ~Accumulator() override = default;

  /// Sets one option and returns this accumulator.
  template <typename V>
  Accumulator& operator()(const std::string& key, V&& value) {
    this->setOptions(key, std::forward<V>(value));
    return *this;
  }
  /// Merges options this accumulator does not hold yet and returns it.
  Accumulator& operator()(const std::shared_ptr<Options>& options) {
    this->mergeOptions(options);
    return *this;
  }
};

/// A factory that builds a T from the graph and its own option set, which the T then shares.
template <class T>
class ConstructingFactory : public Factory {
public:
  using Factory::Factory;

  std::shared_ptr<T> construct(std::shared_ptr<ExpressionGraph> graph) {
    return newShared<T>(std::move(graph), options_);
  }
};

}  // namespace tavrin
