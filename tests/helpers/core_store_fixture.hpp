#pragma once

#include "helpers/store_fixture.hpp"
#include "state/core_state.hpp"

namespace test_support {

// A fresh store moved into a core state's database slot, as the setup step
// leaves it, for tests of commands that take their locks themselves.
class CoreStoreTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    **state_.db.lock() = std::move(*handle_);
    handle_.reset();
  }
  // The shared store, for arranging and reading back between commands.
  db::Db& store() { return **state_.db.lock().value(); }

  state::CoreState state_;
};

}  // namespace test_support
