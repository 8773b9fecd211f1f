#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "tavrin/common/options.h"
#include "tavrin/graph/node.h"

namespace tavrin::rnn {

class RNN;

/// The state of one recurrent step: an output expression and a cell expression (either may be
/// empty). A plain value; copies share the nodes.
struct State {
  NodePtr output;
  NodePtr cell;

  /// The rows of x at the hypothesis indices, as [beam, batch, time, depth] when batchMajor,
  /// else [beam, time, batch, depth] (time extent 1); an empty x stays empty.
  static NodePtr select(NodePtr x, const std::vector<std::uint32_t>& hypIndices, int beamSize, bool batchMajor);
  /// The same reading the indices from `*indices`, made there when empty: the states of a step
  /// share one index node.
  static NodePtr select(NodePtr x, const std::vector<std::uint32_t>& hypIndices, NodePtr* indices, int beamSize,
                        bool batchMajor);
  /// Both expressions re-ordered by hypothesis.
  State select(const std::vector<std::uint32_t>& hypIndices, int beamSize, bool batchMajor) const;
  State select(const std::vector<std::uint32_t>& hypIndices, NodePtr* indices, int beamSize, bool batchMajor) const;
};

/// One state per layer, layer 0 first.
class States {
public:
  States() = default;
  /// A list of `count` copies of the state.
  States(std::size_t count, const State& state) : states_(count, state) {}
  explicit States(std::vector<State> states) : states_(std::move(states)) {}

  /// Plain list access.
  State& operator[](std::size_t i) { return states_[i]; }
  const State& operator[](std::size_t i) const { return states_[i]; }
  State& back() { return states_.back(); }
  const State& back() const { return states_.back(); }
  std::size_t size() const { return states_.size(); }
  bool empty() const { return states_.empty(); }
  void push_back(const State& state) { states_.push_back(state); }
  std::vector<State>::iterator begin() { return states_.begin(); }
  std::vector<State>::iterator end() { return states_.end(); }
  std::vector<State>::const_iterator begin() const { return states_.begin(); }
  std::vector<State>::const_iterator end() const { return states_.end(); }

  /// The outputs of all states joined along the time axis (-3); fatal for an empty list.
  NodePtr outputs() const;
  /// Every state re-ordered by hypothesis (State::select).
  States select(const std::vector<std::uint32_t>& hypIndices, int beamSize, bool batchMajor) const;
  /// Reverses the order of the elements in place.
  void reverse();
  /// Removes every element.
  void clear() { states_.clear(); }

private:
  std::vector<State> states_;
};

/// Anything that can sit in a recurrent stack; always held by a shared pointer.
class Stackable : public std::enable_shared_from_this<Stackable> {
public:
  explicit Stackable(std::shared_ptr<Options> options) : options_(std::move(options)) {}
  virtual ~Stackable() = default;
  /// Drops whatever the object keeps for the current sequence.
  virtual void clear() = 0;

  /// The options the object was built with (shared).
  const std::shared_ptr<Options>& getOptions() const { return options_; }

  /// This object as a T sharing ownership, or null; throws std::bad_weak_ptr when unowned.
  template <class T>
  std::shared_ptr<T> as() {
    return std::dynamic_pointer_cast<T>(shared_from_this());
  }
  /// Whether as<T>() is not null.
  template <class T>
  bool is() {
    return as<T>() != nullptr;
  }

  /// An option; a missing key is a fatal check.
  template <typename T>
  T opt(const std::string& key) const {
    return options_->get<T>(key);
  }
  /// An option, or the default when the key is absent.
  template <typename T>
  T opt(const std::string& key, T defaultValue) const {
    return options_->get<T>(key, std::move(defaultValue));
  }

protected:
  std::shared_ptr<Options> options_;
};

/// An extra per-step input of a stack (attention, for example).
class CellInput : public Stackable {
public:
  using Stackable::Stackable;
  /// The extra input for the next cell of the stack, from the state below it.
  virtual NodePtr apply(State state) = 0;
  /// The last extent of what apply returns.
  virtual int dimOutput() = 0;
};

/// A function giving a cell an extra input when its network runs.
using LazyInput = std::function<NodePtr(std::shared_ptr<RNN>)>;

/// A recurrent cell: applyInput transforms a whole input sequence once, applyState performs one
/// time step from a slice of that result.
class Cell : public Stackable {
public:
  using Stackable::Stackable;
  void clear() override {}
  /// The results of the lazy-input callbacks, in order.
  virtual std::vector<NodePtr> getLazyInputs(std::shared_ptr<RNN> rnn);
  /// Replaces the lazy-input callbacks.
  virtual void setLazyInputs(std::vector<LazyInput> lazy) { lazyInputs_ = std::move(lazy); }
  /// The input-side products of the whole sequence.
  virtual std::vector<NodePtr> applyInput(std::vector<NodePtr> inputs) = 0;
  /// One time step from (slices of) applyInput's result, the previous state and an optional mask.
  virtual State applyState(std::vector<NodePtr> xWs, State state, NodePtr mask = {}) = 0;
  /// Whether applyState reads the previous state's output (false: only its cell).
  virtual bool readsStateOutput() const { return true; }

protected:
  std::vector<LazyInput> lazyInputs_;
};

}  // namespace tavrin::rnn
