// What an applied update reports as changed must rebuild the store's page-visible fields on a mirror, and a
// quote must carry only its own symbol's entry.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/json_write.hpp"
#include "state/app_state.hpp"
#include "state/state_change.hpp"

namespace ostrevan {
namespace {

Account account(const std::string& id) { return Account{id, "code-" + id, true, {}, {}, {}}; }

// Quantity, prices and times stay at the defaults of `Order`, so two orders built here differ only
// by id.
Order order(const std::string& id) {
  Order o;
  o.orderId = id;
  o.status = "WORKING";
  return o;
}

Position position(const std::string& symbol, double quantity) {
  Position p;
  p.symbol = symbol;
  p.quantity = quantity;
  return p;
}

// A side passed as `nullopt` means the update says nothing about it. It does not clear what the
// store already holds for that symbol.
BrokerUpdate quote(const std::string& symbol, std::optional<double> bid, std::optional<double> ask) {
  return update::PriceUpdate{PriceQuote{symbol, bid, ask, std::nullopt, std::nullopt}};
}

// Only the keys the page sees, as JSON text: equal texts mean equal page states.
std::string visible(const AppState& s) { return to_json(s); }

// The mirror never sees an update, only the changes the store reports. If a change leaves out a
// field that the update altered, the two JSON texts stop matching at that step.
TEST(StateChange, ChangesRebuildTheVisibleStateOnAMirror) {
  AppState store;
  apply_update(store, update::Accounts{account("A"), {account("A"), account("B")}});
  AppState mirror;
  // Later changes carry only what moved, so the mirror needs one full copy to start from. Without
  // it the accounts set above would be missing from every comparison.
  apply_change(mirror, whole_state_change(store));
  ASSERT_EQ(visible(mirror), visible(store));

  struct Step {
    const char* what;
    BrokerUpdate update;
    // Whether a change is expected back. False means the update must yield no change at all, not
    // an empty one.
    bool applied;
  };
  // The steps share one store and build on each other, so their order matters: the lists must be
  // filled under account A before the switch to B can clear them.
  std::vector<Step> steps;
  steps.push_back({"a new quote", quote("AAPL", 1.5, std::nullopt), true});
  // AAPL should now hold bid 1.5 from the step before and ask 1.6 from this one.
  steps.push_back({"a partial quote merges", quote("AAPL", std::nullopt, 1.6), true});
  steps.push_back({"another symbol", quote("MSFT", 300.0, 300.1), true});
  steps.push_back({"orders of the current account", update::Orders{"A", {order("1"), order("2")}}, true});
  // A is still the current account here. B is known but not selected, so its orders must not get
  // in.
  steps.push_back({"orders of another account are dropped", update::Orders{"B", {order("9")}}, false});
  steps.push_back({"positions", update::Positions{"A", {position("AAPL", 10)}}, true});
  steps.push_back({"metrics", update::AccountMetrics{"A", AccountMetrics{}}, true});
  steps.push_back({"instruments", update::Instruments{{Instrument{}}}, true});
  steps.push_back({"a switch clears the lists", update::AccountSwitched{"B"}, true});
  steps.push_back({"a switch to an unknown account", update::AccountSwitched{"Z"}, false});
  steps.push_back({"heartbeat", update::Heartbeat{}, false});
  steps.push_back({"a quote after the switch", quote("MSFT", 301.0, std::nullopt), true});
  for (auto& step : steps) {
    SCOPED_TRACE(step.what);
    auto change = apply_update_with_change(store, std::move(step.update));
    // Stops the test on a mismatch, because a mirror that missed a change would make each later
    // step fail too.
    ASSERT_EQ(change.has_value(), step.applied);
    if (change) apply_change(mirror, std::move(*change));
    // Also compared when no change came back, which catches an update that altered the store
    // without reporting it.
    EXPECT_EQ(visible(mirror), visible(store));
  }
}

TEST(StateChange, AQuoteCarriesOnlyItsMergedEntry) {
  AppState store;
  // Gives S7 bid 7.0 and ask 7.5. The quote below replaces the ask and leaves the bid out.
  for (int i = 0; i < 500; ++i) apply_update(store, quote("S" + std::to_string(i), i, i + 0.5));
  // Put in directly so the store has a long list that a quote has no reason to carry. A change
  // that copied the whole state would show up with 300 orders.
  store.orders.assign(300, order("x"));

  const auto change = apply_update_with_change(store, quote("S7", std::nullopt, 99.0));
  ASSERT_TRUE(change);
  // No whole field is marked as replaced: the merged entry travels in `quotes`, and the 500 stored
  // prices stay out of the change.
  EXPECT_EQ(change->fields, 0u);
  EXPECT_TRUE(change->values.orders.empty());
  EXPECT_TRUE(change->values.prices.empty());
  ASSERT_EQ(change->quotes.size(), 1u);
  // The entry as it now stands: the earlier bid stays, the new ask joins it.
  EXPECT_EQ(change->quotes[0], (PriceQuote{"S7", 7.0, 99.0, std::nullopt, std::nullopt}));
}

TEST(StateChange, AListUpdateCarriesOnlyTheKeysItCanChange) {
  AppState store;
  // Makes A the current account. Otherwise the orders sent below would be dropped and there would
  // be no change to inspect.
  apply_update(store, update::Accounts{account("A"), {account("A")}});
  for (int i = 0; i < 50; ++i) apply_update(store, quote("S" + std::to_string(i), i, i));
  const auto change = apply_update_with_change(store, update::Orders{"A", {order("1")}});
  ASSERT_TRUE(change);
  // One orders update touches both order lists. The mask is compared exactly, so an extra bit
  // fails the test just as a missing one does.
  EXPECT_EQ(change->fields, state_field_bit(StateField::orders) | state_field_bit(StateField::session_orders));
  EXPECT_EQ(change->values.orders.size(), 1u);
  EXPECT_EQ(change->values.session_orders.size(), 1u);
  EXPECT_TRUE(change->values.prices.empty());
  EXPECT_TRUE(change->quotes.empty());
}

}  // namespace
}  // namespace ostrevan
