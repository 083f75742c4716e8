// Events to a page wait for its ready signal, in order and bounded.
#include <gtest/gtest.h>

#include "host/event_gate.hpp"

namespace {

// Reduces events to their names so that order can be compared in one step.
std::vector<std::string> names(const std::vector<host::EventGate::Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.name);
  return out;
}

TEST(EventGate, HoldsUntilReadyThenPassesInOrder) {
  host::EventGate gate(3);
  EXPECT_FALSE(gate.pass("a", "sa"));
  EXPECT_FALSE(gate.pass("b", "sb"));
  // Opening also hands over what was held, in order of arrival, so the second open() below has
  // nothing left to give.
  auto held = gate.open();
  EXPECT_EQ(names(held), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(held[1].script, "sb");
  EXPECT_TRUE(gate.pass("c", "sc"));
  EXPECT_EQ(gate.held(), 0u);
  EXPECT_TRUE(gate.open().empty());
}

TEST(EventGate, DropsTheOldestPastTheCap) {
  host::EventGate gate(3);
  // With room for three, the fourth push drops 1 and the fifth drops 2. Each call still returns
  // false, because nothing may be delivered yet.
  for (const char* n : {"1", "2", "3", "4", "5"}) EXPECT_FALSE(gate.pass(n, ""));
  EXPECT_EQ(names(gate.open()), (std::vector<std::string>{"3", "4", "5"}));
}

TEST(EventGate, ANewDocumentHoldsAgain) {
  host::EventGate gate;
  gate.open();
  // Closing must bring back the holding state even after the gate has been open once.
  gate.close();
  EXPECT_FALSE(gate.is_open());
  EXPECT_FALSE(gate.pass("x", ""));
  EXPECT_EQ(names(gate.open()), std::vector<std::string>{"x"});
}

}  // namespace
