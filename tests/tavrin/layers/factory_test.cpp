/*
 * Checks how factories own and share their option sets. A factory holds its options through a
 * shared pointer, so copies of it, accumulators made from it and objects it constructs see later
 * setter calls, while option sets handed in from outside are copied or merged and stay
 * independent. Lookups read that set, either demanding the key or falling back to a default. Typed
 * views rely on shared ownership of the factory itself, so they work on factories made by
 * newShared and throw on plain values.
 */
#include <gtest/gtest.h>

#include "tavrin/layers/factory.h"
#include "tests/support/fatal.h"

namespace {

using qn::test::fatalMessage;
using tavrin::Accumulator;
using tavrin::Factory;
using tavrin::newShared;
using tavrin::Options;

// Two unrelated factory kinds, as a stacked cell tells cells from inputs.
class CellKind : public Factory {
public:
  using Factory::Factory;
};
class InputKind : public Factory {
public:
  using Factory::Factory;
};

// A layer that keeps the options it is built with, as every built object does.
struct Layer {
  // The parameters hide the members of the same name, so each std::move empties the parameter, not
  // the member being set.
  Layer(std::shared_ptr<tavrin::ExpressionGraph> graph, std::shared_ptr<Options> options)
      : graph(std::move(graph)), options(std::move(options)) {}
  std::shared_ptr<tavrin::ExpressionGraph> graph;
  std::shared_ptr<Options> options;
};

TEST(Factory, CopiesShareOneOptionSet) {
  Accumulator<CellKind> source;
  // The setter call returns the accumulator itself, so this copy-constructs from source after
  // "prefix" is stored, and both then point at one set.
  Accumulator<CellKind> copy = source("prefix", "p");
  copy("dim", 4);
  EXPECT_EQ(source.opt<int>("dim"), 4);
  source("dim", 8);
  EXPECT_EQ(copy.opt<int>("dim"), 8);
  EXPECT_EQ(copy.opt<std::string>("prefix"), "p");

  // A plain factory made into an accumulator, and stored by value, still shares.
  CellKind plain("dim", 1);
  Accumulator<CellKind> fromPlain(plain);
  std::vector<Accumulator<CellKind>> list = {fromPlain};
  plain.setOptions("dim", 2, "type", "ssru");
  EXPECT_EQ(list[0].opt<int>("dim"), 2);
  EXPECT_EQ(list[0].opt<std::string>("type"), "ssru");
  EXPECT_EQ(list[0].options(), plain.options());
}

TEST(Factory, CreationForms) {
  auto given = std::make_shared<Options>("prefix", "b");
  Accumulator<CellKind> fromOptions(given);
  given->set("late", 1);
  EXPECT_FALSE(fromOptions.options()->has("late")) << "the given options are copied, not kept";
  EXPECT_NE(fromOptions.options(), given);
  fromOptions("prefix", "c");
  EXPECT_EQ(fromOptions.opt<std::string>("prefix"), "c") << "a setter wins over seeded options";
  EXPECT_EQ(given->get<std::string>("prefix"), "b");

  // Pairs are applied from left to right: dim becomes 2, then 3.
  Accumulator<CellKind> keywords("dim", 2, "prefix", std::string("x"), "dim", 3);
  EXPECT_EQ(keywords.opt<int>("dim"), 3) << "a key given twice keeps the later value";
  EXPECT_EQ(keywords.opt<std::string>("prefix"), "x");

  Factory empty;
  EXPECT_FALSE(empty.options()->has("dim"));
  ASSERT_NE(empty.options(), nullptr);
  EXPECT_NE(empty.options(), Factory().options());
}

TEST(Factory, MergeKeepsHeldKeys) {
  Accumulator<CellKind> child("prefix", "b");
  auto parent = std::make_shared<Options>("prefix", "a", "dim", 2);
  // Calling with an option set merges instead of setting: "prefix" is already held and stays "b",
  // while the missing "dim" is filled in with 2.
  Accumulator<CellKind>& same = child(parent);
  EXPECT_EQ(&same, &child);
  EXPECT_EQ(child.opt<std::string>("prefix"), "b");
  EXPECT_EQ(child.opt<int>("dim"), 2);

  // Merged values are copies: changing the parent later does not reach the child.
  parent->set("dim", 5);
  EXPECT_EQ(child.opt<int>("dim"), 2);
  child.mergeOptions(parent);
  EXPECT_EQ(child.opt<int>("dim"), 2) << "a second merge changes nothing";
}

TEST(Factory, OptionLookups) {
  CellKind factory("dim", 4, "tied", true);
  EXPECT_EQ(factory.opt<int>(std::string("dim")), 4);
  EXPECT_TRUE(factory.opt<bool>("tied"));
  // The two-argument form returns its default for a missing key, where the one-argument form is
  // fatal.
  EXPECT_EQ(factory.opt<int>("depth", 6), 6);
  EXPECT_EQ(factory.opt<std::string>(std::string("type"), "gru"), "gru");
  EXPECT_EQ(fatalMessage([&] { factory.opt<int>("depth"); }), "Required option 'depth' has not been set");
}

TEST(Factory, TypedViewsNeedSharedOwnership) {
  std::shared_ptr<Factory> cell = newShared<Accumulator<CellKind>>("dim", 1);
  std::shared_ptr<Factory> input = newShared<InputKind>();
  EXPECT_EQ(cell->castTo<CellKind>().get(), cell.get());
  EXPECT_TRUE(cell->isKindOf<CellKind>());
  // A wrong kind gives a null view; an exception means that no shared pointer owns the factory.
  EXPECT_EQ(cell->castTo<InputKind>(), nullptr);
  EXPECT_FALSE(input->isKindOf<CellKind>());
  EXPECT_EQ(input->castTo<InputKind>().use_count(), 2) << "the view shares the owner's count";

  CellKind byValue;
  EXPECT_THROW(byValue.castTo<CellKind>(), std::bad_weak_ptr);
  EXPECT_THROW(byValue.isKindOf<CellKind>(), std::bad_weak_ptr);
  // Copying a factory does not copy its link to the owning pointer, so the copy cannot hand out
  // views although its source can.
  CellKind copyOfOwned(*cell->castTo<CellKind>());
  EXPECT_THROW(copyOfOwned.castTo<CellKind>(), std::bad_weak_ptr) << "a copy starts unowned";
}

TEST(Factory, ConstructingFactorySharesItsOptions) {
  Accumulator<tavrin::ConstructingFactory<Layer>> factory("prefix", "Wpos", "dimVocab", 16, "dimEmb", 8);
  // The factory only hands the graph on: a non-null handle owning nothing serves.
  int stand_in = 0;
  std::shared_ptr<tavrin::ExpressionGraph> graph(std::shared_ptr<void>(),
                                                 reinterpret_cast<tavrin::ExpressionGraph*>(&stand_in));
  std::shared_ptr<Layer> layer = factory.construct(graph);
  EXPECT_EQ(layer->graph, graph);
  // The layer receives the factory's own set, not a snapshot, which is why setting dimEmb to 12
  // below reaches a layer already built.
  EXPECT_EQ(layer->options, factory.options());
  factory("dimEmb", 12);
  EXPECT_EQ(layer->options->get<int>("dimEmb"), 12);
  EXPECT_NE(factory.construct(graph), layer) << "each construct builds a new object";
}

}  // namespace
