/*
 * Checks how JSON turns into Value objects, how a Value prints as text, and how ModuleWorkerState
 * queues commands. The printing tests go through ToText, whose expected strings follow Go's
 * default formatting, such as <nil>, map[k:v] and 1e+06. NamedModule exists to give a ModuleRef
 * something to point at, so that its printed name can be checked.
 */
#include "pkg/modules/value.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/modules/module.h"

namespace vx {
namespace {

TEST(ValueFromJson, NumbersAlwaysBecomeDoubles) {
  // The last number is 2^64-1, which fits neither int64 nor a double exactly, so the loop checks
  // its kind and no assertion compares its value.
  auto v = Value::FromJson(nlohmann::json::parse(R"([1, -7, 2.5, 18446744073709551615])"));
  const auto* list = v.As<ValueList>();
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->size(), 4u);
  for (const auto& e : *list) EXPECT_TRUE(e.Is<double>()) << e.ToText();
  EXPECT_EQ(*(*list)[0].As<double>(), 1.0);
  EXPECT_EQ(*(*list)[1].As<double>(), -7.0);
}

TEST(ValueFromJson, MapsListsAndScalars) {
  auto v = Value::FromJson(nlohmann::json::parse(R"({"pid": 42, "on": true, "none": null, "name": "x",
                                                     "list": ["a", {"k": false}]})"));
  const auto* map = v.As<ValueMap>();
  ASSERT_NE(map, nullptr);
  EXPECT_TRUE(map->at("pid").Is<double>());
  EXPECT_EQ(*map->at("on").As<bool>(), true);
  EXPECT_TRUE(map->at("none").IsNull());
  EXPECT_EQ(*map->at("name").As<std::string>(), "x");
  const auto* list = map->at("list").As<ValueList>();
  ASSERT_NE(list, nullptr);
  EXPECT_TRUE((*list)[1].Is<ValueMap>());
  // Keys are expected in sorted order, not in the order of the JSON text, and 42 prints without a
  // decimal point although it is held as a double.
  EXPECT_EQ(v.ToText(), "map[list:[a map[k:false]] name:x none:<nil> on:true pid:42]");
}

TEST(ValueToText, GoValueForms) {
  struct Case {
    Value v;
    std::string want;
  };
  // Doubles switch to exponent form when the decimal exponent drops below -4 or reaches 6: 100000
  // stays plain while 1e6 becomes 1e+06, and 0.0001 stays plain while 0.00001 becomes 1e-05. The
  // int64 case is -(2^53+1), which a detour through double would turn into -9007199254740992.
  const std::vector<Case> cases = {
      {Value(), "<nil>"},
      {Value(true), "true"},
      {Value(false), "false"},
      {Value(int64_t{-9007199254740993}), "-9007199254740993"},
      {Value(1.0), "1"},
      {Value(1.5), "1.5"},
      {Value(-0.25), "-0.25"},
      {Value(0.0), "0"},
      {Value(100000.0), "100000"},
      {Value(1e6), "1e+06"},
      {Value(123456789.0), "1.23456789e+08"},
      {Value(1e21), "1e+21"},
      {Value(0.0001), "0.0001"},
      {Value(0.00001), "1e-05"},
      {Value(1.25e-300), "1.25e-300"},
      {Value(0.1 + 0.2), "0.30000000000000004"},
      {Value(std::numeric_limits<double>::infinity()), "+Inf"},
      {Value(std::nan("")), "NaN"},
      {Value("text as is"), "text as is"},
      {Value(ValueList{}), "[]"},
      {Value(ValueList{Value("a"), Value(2.0), Value()}), "[a 2 <nil>]"},
      {Value(ValueMap{{"b", Value(1)}, {"a", Value(ValueList{Value("x")})}}), "map[a:[x] b:1]"},
      {Value(ModuleRef{}), "<nil>"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.v.ToText(), c.want);
}

class NamedModule : public ModuleWorkerInterface {
 public:
  NamedModule() : state_(ModuleWorkerState::Options{.name = "ProcessAnalysis"}) {}
  Status DoWork() override { return Ok(); }
  ModuleWorkerState& GetModuleWorkerState() override { return state_; }
  Status Init() override { return Ok(); }
  Status OnDisable() override { return Ok(); }
  Status OnEnable() override { return Ok(); }
  Status OnReload() override { return Ok(); }
  Status OnStop() override { return Ok(); }
  const CommandTable& Commands() override { return table_; }

 private:
  ModuleWorkerState state_;
  CommandTable table_;
};

TEST(ValueToText, ModuleReferencePrintsItsName) {
  Value v(ModuleRef(std::make_shared<NamedModule>()));
  EXPECT_EQ(v.ToText(), "ProcessAnalysis");
}

TEST(ModuleWorkerState, QueueIsFirstInFirstOut) {
  ModuleWorkerState state(ModuleWorkerState::Options{.name = "M"});
  // Popping an empty queue yields an empty optional, so a caller has to test the result before
  // reading it.
  EXPECT_FALSE(state.PopCommand().has_value());
  state.PushCommand({"A", {}});
  state.PushCommand({"B", {Value(1.0)}});
  EXPECT_EQ(state.QueueLength(), 2u);
  EXPECT_EQ(state.PopCommand()->Name, "A");
  auto b = state.PopCommand();
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->Name, "B");
  EXPECT_EQ(b->Args.size(), 1u);
  EXPECT_EQ(state.QueueLength(), 0u);
}

}  // namespace
}  // namespace vx
