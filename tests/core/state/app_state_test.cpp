/*
 * Plays sequences of broker updates into an AppState through apply_update and checks both the
 * returned bool and the state left behind. Small builder functions turn short strings into
 * updates, and view flattens the state into one line, so that a table of steps can give its
 * expectation as text. A scenario starts from a fresh state and keeps it from step to step, so
 * what a step expects rests on the steps before it. Tests outside the tables read the fields view
 * leaves out, and check the debug lines, debug strings and changed-field sets that go with
 * updates.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "diag/diag.hpp"
#include "state/app_state.hpp"
#include "support/environment.hpp"

namespace ostrevan {
namespace {

// The debug flag is fixed on first use, so switch it on before any test runs: every rule below then also
// runs its logging path, and the log test can compare the lines.
const bool debug_switched_on = [] {
  ostrevan::test::set_env("OSTREVAN_DEBUG", "1");
  // Asking for the flag here fixes it right after the variable is set, during static
  // initialisation. The result is kept so that the log test can stop at once if debugging did not
  // come on.
  return debug_enabled();
}();

// ---- building updates ----

Account account(const std::string& id) { return Account{id, "code-" + id, true, {}, {}, {}}; }

// The current account is not added to the list: a caller that wants it there names it twice, as in
// accounts("A", {"A", "B"}). With nullopt the update says that no account is current.
BrokerUpdate accounts(std::optional<std::string> current, std::vector<std::string> ids) {
  update::Accounts u;
  if (current) u.current_account = account(*current);
  for (const auto& id : ids) u.available_accounts.push_back(account(id));
  return u;
}
BrokerUpdate switched(std::string id) { return update::AccountSwitched{std::move(id)}; }
// Only equity is set, as it is the one figure view prints. Giving each account its own number lets
// a scenario tell whose metrics are shown.
BrokerUpdate metrics(std::string id, double equity) {
  AccountMetrics m;
  m.equity = equity;
  return update::AccountMetrics{std::move(id), m};
}
BrokerUpdate orders(std::string id, std::vector<std::string> order_ids) {
  update::Orders u{std::move(id), {}};
  for (auto& o : order_ids) {
    Order order;
    order.orderId = o;
    u.orders.push_back(order);
  }
  return u;
}
// "uid", "uid@instrumentId" or "uid=symbol".
BrokerUpdate positions(std::string id, std::vector<std::string> shapes) {
  update::Positions u{std::move(id), {}};
  for (const auto& shape : shapes) {
    Position p;
    const auto at = shape.find('@');
    const auto eq = shape.find('=');
    // find returns npos, the largest size_t, for a missing mark, so min picks the first mark
    // present, and substr takes the whole text when there is none: "p1@123" gives uid p1 and
    // position key 123, while "p4" gives uid p4 with neither key nor symbol.
    p.uid = shape.substr(0, std::min(at, eq));
    if (at != std::string::npos) p.positionKey = PositionKey{shape.substr(at + 1), "code"};
    if (eq != std::string::npos) p.symbol = shape.substr(eq + 1);
    u.positions.push_back(p);
  }
  return u;
}
// "id:symbol:description"; an empty symbol is absent.
BrokerUpdate instruments(std::vector<std::string> shapes) {
  update::Instruments u;
  for (const auto& shape : shapes) {
    std::istringstream in(shape);
    std::string id, symbol, description;
    // Each read stops at the next colon, so "10::nosym" gives id 10, an empty symbol and the
    // description nosym. For "123:XYZ:" the third read finds nothing and leaves the description
    // empty; it is still assigned, so view prints an empty text there, where an absent symbol
    // prints "-".
    std::getline(in, id, ':');
    std::getline(in, symbol, ':');
    std::getline(in, description, ':');
    Instrument i;
    i.id = id;
    if (!symbol.empty()) i.symbol = symbol;
    i.description = description;
    u.instruments.push_back(i);
  }
  return u;
}
BrokerUpdate price(std::string symbol, std::optional<double> bid, std::optional<double> ask, std::optional<double> last,
                   std::optional<std::int64_t> ts) {
  return update::PriceUpdate{PriceQuote{std::move(symbol), bid, ask, last, ts}};
}

// ---- a compact view of everything a rule can change ----

std::string opt(const std::optional<std::string>& v) { return v ? *v : "-"; }
std::string num(const std::optional<double>& v) {
  if (!v) return "-";
  // Default stream formatting drops trailing zeros: 10.0 prints as 10 and 1.25 as 1.25, which is
  // how the expected texts write them.
  std::ostringstream s;
  s << *v;
  return s.str();
}

// Instruments and prices are printed only when there are some, so scenarios that never send them
// can leave those parts out of the expected text. Session orders, the status text and the short
// locate destinations are not printed; a rule that changes those needs its own checks, as the
// tests further down have.
std::string view(const AppState& s) {
  std::ostringstream out;
  out << "cur=" << (s.current_account ? s.current_account->id : "-") << " acc=";
  for (const auto& a : s.accounts) out << a.id << ',';
  out << " met=" << (s.metrics ? num(s.metrics->equity) : "-") << " pos=";
  for (const auto& p : s.positions) out << opt(p.uid) << ':' << opt(p.symbol) << ',';
  out << " ord=";
  for (const auto& o : s.orders) out << opt(o.orderId) << ',';
  // Shows a buffer as account id and list length, such as "A:2,". Sorting makes the text
  // independent of the map's iteration order; the prices below are sorted for the same reason. The
  // length alone cannot show which orders are waiting, so a scenario proves that by bringing them
  // into view.
  auto keys = [](const auto& map) {
    std::vector<std::string> k;
    for (const auto& [id, list] : map) k.push_back(id + ":" + std::to_string(list.size()));
    std::sort(k.begin(), k.end());
    std::string joined;
    for (const auto& x : k) joined += x + ',';
    return joined;
  };
  out << " pend_pos=" << keys(s.pending_positions) << " pend_ord=" << keys(s.pending_orders);
  if (!s.instruments.empty()) {
    out << " inst=";
    for (const auto& i : s.instruments) out << opt(i.id) << ':' << opt(i.symbol) << ':' << opt(i.description) << ',';
  }
  if (!s.prices.empty()) {
    std::vector<std::string> px;
    for (const auto& [sym, q] : s.prices)
      px.push_back(sym + ":" + num(q.bid) + "/" + num(q.ask) + "/" + num(q.last) + "/" +
                   (q.timestamp ? std::to_string(*q.timestamp) : "-"));
    std::sort(px.begin(), px.end());
    out << " px=";
    for (const auto& p : px) out << p << ',';
  }
  return out.str();
}

// The bool is what apply_update must return, and false does not mean that the state stayed the
// same: orders buffered for a coming account return false while pend_ord grows, and metrics cached
// for another account return false but appear after a switch.
struct Step {
  BrokerUpdate update;
  bool applied;
  std::string view_after;  // empty: not checked at this step
};

struct Scenario {
  const char* name;
  std::vector<Step> steps;
};

// EXPECT rather than ASSERT lets the remaining steps run after a mismatch, so one early fault can
// cause several later failures; read the first one reported. The two traces name the scenario and
// the step, with the update's debug text cut to 120 characters.
void run(const Scenario& sc) {
  SCOPED_TRACE(sc.name);
  AppState s;
  for (std::size_t i = 0; i < sc.steps.size(); ++i) {
    const auto& step = sc.steps[i];
    SCOPED_TRACE(testing::Message() << "step " << i << ": " << debug_string(step.update, 120));
    EXPECT_EQ(apply_update(s, step.update), step.applied);
    if (!step.view_after.empty()) {
      EXPECT_EQ(view(s), step.view_after);
    }
  }
}

TEST(ApplyUpdate, BufferingBeforeTheFirstCurrentAccount) {
  // While no account is current, a list that names an account waits under that id, and a newer
  // list for the same id takes its place: o1, then o2 and o3, leaves A:2. The Accounts update that
  // names A moves A's lists into view and empties both buffers, B's included, so b1 is gone for
  // good by the time of the switch to B. Symbols are looked up at that move: key 123 finds XYZ,
  // while key 999 has no instrument and stays "-".
  const Scenario scenarios[] = {
      {"orders and positions for A wait for the Accounts naming A; a second list replaces the first",
       {{orders("A", {"o1"}), false, "cur=- acc= met=- pos= ord= pend_pos= pend_ord=A:1,"},
        {orders("A", {"o2", "o3"}), false, "cur=- acc= met=- pos= ord= pend_pos= pend_ord=A:2,"},
        {positions("A", {"p1"}), false, ""},
        {accounts("A", {"A", "B"}), true, "cur=A acc=A,B, met=- pos=p1:-, ord=o2,o3, pend_pos= pend_ord="}}},
      {"lists buffered for B are dropped when A becomes current; switching to B then shows empty lists",
       {{orders("B", {"b1"}), false, ""},
        {positions("B", {"pb"}), false, ""},
        {orders("A", {"a1"}), false, "cur=- acc= met=- pos= ord= pend_pos=B:1, pend_ord=A:1,B:1,"},
        {accounts("A", {"A", "B"}), true, "cur=A acc=A,B, met=- pos= ord=a1, pend_pos= pend_ord="},
        {switched("B"), true, "cur=B acc=A,B, met=- pos= ord= pend_pos= pend_ord="}}},
      {"lists with an empty account id are shown at once even before any account is known",
       {{orders("", {"o1"}), true, "cur=- acc= met=- pos= ord=o1, pend_pos= pend_ord="},
        {positions("", {"p1"}), true, "cur=- acc= met=- pos=p1:-, ord=o1, pend_pos= pend_ord="}}},
      {"an Accounts message without a current account keeps buffering and drops what was buffered",
       {{orders("A", {"o1"}), false, ""},
        {accounts(std::nullopt, {"A"}), true, "cur=- acc=A, met=- pos= ord= pend_pos= pend_ord="},
        {orders("A", {"o2"}), false, "cur=- acc=A, met=- pos= ord= pend_pos= pend_ord=A:1,"}}},
      {"buffered positions get their symbols when they come into view",
       {{instruments({"123:XYZ:"}), true, ""},
        {positions("A", {"p1@123", "p2@999"}), false, ""},
        {accounts("A", {"A"}), true, "cur=A acc=A, met=- pos=p1:XYZ,p2:-, ord= pend_pos= pend_ord= inst=123:XYZ:,"}}},
  };
  for (const auto& sc : scenarios) run(sc);
}

TEST(ApplyUpdate, ListsForTheCurrentAccountOnly) {
  // Once an account is current nothing is buffered any more: a list for B returns false and both
  // pend parts stay empty, so a later switch to B has no old list to show. An empty list for A is
  // still a real update; it returns true and clears what was shown. Where two instruments share an
  // id, the earlier one wins: p1 with key 123 becomes XYZ, not LATER.
  const Scenario scenarios[] = {
      {"orders for another account are dropped and leave the orders as they were",
       {{accounts("A", {"A", "B"}), true, ""},
        {orders("A", {"a1"}), true, "cur=A acc=A,B, met=- pos= ord=a1, pend_pos= pend_ord="},
        {orders("B", {"b1"}), false, "cur=A acc=A,B, met=- pos= ord=a1, pend_pos= pend_ord="},
        {positions("B", {"pb"}), false, "cur=A acc=A,B, met=- pos= ord=a1, pend_pos= pend_ord="}}},
      {"an empty account id means the current account; a list replaces, an empty list empties",
       {{accounts("A", {"A"}), true, ""},
        {orders("", {"a1", "a2"}), true, "cur=A acc=A, met=- pos= ord=a1,a2, pend_pos= pend_ord="},
        {orders("A", {"a3"}), true, "cur=A acc=A, met=- pos= ord=a3, pend_pos= pend_ord="},
        {orders("A", {}), true, "cur=A acc=A, met=- pos= ord= pend_pos= pend_ord="}}},
      {"the symbol fill takes the first instrument with the same id and keeps a symbol already present",
       {{accounts("A", {"A"}), true, ""},
        {instruments({"7:FIRST:", "123:XYZ:", "123:LATER:"}), true, ""},
        {positions("A", {"p1@123", "p2@123=OWN", "p3@5", "p4"}), true,
         "cur=A acc=A, met=- pos=p1:XYZ,p2:OWN,p3:-,p4:-, ord= pend_pos= pend_ord= inst=7:FIRST:,123:XYZ:,123:LATER:,"},
        // Positions are not filled again when instruments arrive later.
        {instruments({"5:FIVE:"}), true,
         "cur=A acc=A, met=- pos=p1:XYZ,p2:OWN,p3:-,p4:-, ord= pend_pos= pend_ord= "
         "inst=7:FIRST:,123:XYZ:,123:LATER:,5:FIVE:,"}}},
  };
  for (const auto& sc : scenarios) run(sc);
}

TEST(ApplyUpdate, AccountsAndSwitches) {
  // Two kinds of update can change the account. Accounts carries the record of the current account
  // itself, while AccountSwitched carries only an id that must be found in the stored list, so "Z"
  // and "" return false and leave the view alone. A real change empties positions and orders. The
  // metrics on a switch come from the cache even if the id is the same: 6 arrives for A and is
  // cached, 7 arrives without an id and is only shown, and switching to A brings back 6.
  const Scenario scenarios[] = {
      {"Accounts repeating the current account keeps lists and metrics, replaces the account records",
       {{accounts("A", {"A"}), true, ""},
        {metrics("A", 10), true, ""},
        {orders("A", {"a1"}), true, ""},
        {positions("A", {"p1"}), true, "cur=A acc=A, met=10 pos=p1:-, ord=a1, pend_pos= pend_ord="},
        {accounts("A", {"A", "B", "C"}), true, "cur=A acc=A,B,C, met=10 pos=p1:-, ord=a1, pend_pos= pend_ord="}}},
      {"Accounts naming another account empties the lists and shows that account's cached metrics",
       {{accounts("A", {"A", "B"}), true, ""},
        {metrics("B", 20), false, ""},
        {orders("A", {"a1"}), true, ""},
        {accounts("B", {"A", "B"}), true, "cur=B acc=A,B, met=20 pos= ord= pend_pos= pend_ord="},
        {accounts("A", {"A", "B"}), true, "cur=A acc=A,B, met=- pos= ord= pend_pos= pend_ord="}}},
      {"Accounts without a current account while one was current clears it all; repeating changes nothing",
       {{accounts("A", {"A"}), true, ""},
        {metrics("A", 10), true, ""},
        {orders("A", {"a1"}), true, ""},
        {accounts(std::nullopt, {"A"}), true, "cur=- acc=A, met=- pos= ord= pend_pos= pend_ord="},
        {accounts(std::nullopt, {"A"}), true, "cur=- acc=A, met=- pos= ord= pend_pos= pend_ord="}}},
      {"AccountSwitched to an unknown id changes nothing",
       {{accounts("A", {"A"}), true, ""},
        {orders("A", {"a1"}), true, ""},
        {switched("Z"), false, "cur=A acc=A, met=- pos= ord=a1, pend_pos= pend_ord="},
        {switched(""), false, "cur=A acc=A, met=- pos= ord=a1, pend_pos= pend_ord="}}},
      {"AccountSwitched to the current account keeps lists but takes metrics from the cache, or none",
       {{accounts("A", {"A", "B"}), true, ""},
        {orders("A", {"a1"}), true, ""},
        {metrics("", 5), true, "cur=A acc=A,B, met=5 pos= ord=a1, pend_pos= pend_ord="},
        {switched("A"), true, "cur=A acc=A,B, met=- pos= ord=a1, pend_pos= pend_ord="},
        {metrics("A", 6), true, ""},
        {metrics("", 7), true, "cur=A acc=A,B, met=7 pos= ord=a1, pend_pos= pend_ord="},
        {switched("A"), true, "cur=A acc=A,B, met=6 pos= ord=a1, pend_pos= pend_ord="}}},
      {"AccountSwitched before any current account is known takes the account from the list",
       {{accounts(std::nullopt, {"A", "B"}), true, ""},
        {switched("B"), true, "cur=B acc=A,B, met=- pos= ord= pend_pos= pend_ord="}}},
  };
  for (const auto& sc : scenarios) run(sc);
}

// The session's orders keep every order the shown lists held, whatever later lists leave out (a broker that
// sends one order per update, or only the changed ones), each where it first came and as last reported.
TEST(ApplyUpdate, SessionOrdersKeepEveryOrderShown) {
  // Two places can name the account: the first argument goes on the update and decides whether the
  // list is shown, while own_account goes on the order itself. The tests below set them apart to
  // show which one identifies a session order.
  auto one = [](std::string account, std::optional<std::string> chain, std::optional<std::string> id,
                std::string status, std::optional<std::string> own_account = std::nullopt) {
    Order o;
    o.orderChainId = std::move(chain);
    o.orderId = std::move(id);
    o.status = std::move(status);
    o.account = std::move(own_account);
    return BrokerUpdate(update::Orders{std::move(account), {o}});
  };
  // Prints account/chain id/order id:status in stored order, so the comparison also checks each
  // order's place. An order built without an account prints "A/" once it is kept, which shows that
  // the session copy is given the update's account.
  auto shown = [](const AppState& s) {
    std::string out;
    for (const auto& o : s.session_orders) {
      out += o.account.value_or("-") + "/" + o.orderChainId.value_or("-") + "/" + o.orderId.value_or("-") + ":" +
             o.status.value_or("-") + " ";
    }
    return out;
  };
  AppState s;
  apply_update(s, one("A", "7", "7", "PENDING"));  // parked: no current account yet
  EXPECT_EQ(shown(s), "");
  apply_update(s, accounts("A", {"A", "B"}));
  EXPECT_EQ(shown(s), "A/7/7:PENDING ") << "parked orders join when they are shown";
  apply_update(s, one("A", "8", "8", "WORKING"));
  // The same chain id under the same account updates the kept order in place: 7 turns to FILLED
  // but stays ahead of 8, although it was reported last.
  apply_update(s, one("A", "7", "7", "FILLED"));
  EXPECT_EQ(s.orders.size(), 1u) << "the shown list is the last update's";
  EXPECT_EQ(shown(s), "A/7/7:FILLED A/8/8:WORKING ");
  apply_update(s, one("A", std::nullopt, "9", "WORKING"));        // no chain id: by order id
  apply_update(s, one("A", std::nullopt, std::nullopt, "LOST"));  // neither: not kept
  apply_update(s, one("", "8", "8", "CANCELLED"));                // no account: the current one
  apply_update(s, one("A", "8", "8", "WORKING", "B"));            // names another account: another order
  // The order's own account goes before the update's, so the last 8, sent in a list for A but
  // marked B, is a fourth entry and leaves A's CANCELLED one untouched. The order without a chain
  // id or an order id has left no entry.
  EXPECT_EQ(shown(s), "A/7/7:FILLED A/8/8:CANCELLED A/-/9:WORKING B/8/8:WORKING ");
  apply_update(s, switched("B"));
  EXPECT_TRUE(s.orders.empty());
  EXPECT_EQ(s.session_orders.size(), 4u) << "a switch keeps the session's orders";
  // B is current now, so this list for A is refused as a whole and order 10 does not reach the
  // session's orders either.
  apply_update(s, one("A", "10", "10", "WORKING"));  // another account's list is not shown
  EXPECT_EQ(s.session_orders.size(), 4u);
}

TEST(ApplyUpdate, MetricsCachePerAccount) {
  // The view holds one set of metrics, while the cache holds one per account id. Before any
  // account is known each arrival is shown, so B's 4 covers A's 3, yet the Accounts update naming
  // A brings 3 back from the cache. Metrics without an id have no key to be cached under: 9 is
  // shown for A, and after switching to B and back it is gone.
  const Scenario scenarios[] = {
      {"metrics for another account are cached, not shown; a switch shows them at once",
       {{accounts("A", {"A", "B"}), true, ""},
        {metrics("A", 1), true, "cur=A acc=A,B, met=1 pos= ord= pend_pos= pend_ord="},
        {metrics("B", 2), false, "cur=A acc=A,B, met=1 pos= ord= pend_pos= pend_ord="},
        {switched("B"), true, "cur=B acc=A,B, met=2 pos= ord= pend_pos= pend_ord="},
        {switched("A"), true, "cur=A acc=A,B, met=1 pos= ord= pend_pos= pend_ord="}}},
      {"metrics before any account are shown and cached; the first Accounts takes them from the cache",
       {{metrics("A", 3), true, "cur=- acc= met=3 pos= ord= pend_pos= pend_ord="},
        {metrics("B", 4), true, "cur=- acc= met=4 pos= ord= pend_pos= pend_ord="},
        {accounts("A", {"A", "B"}), true, "cur=A acc=A,B, met=3 pos= ord= pend_pos= pend_ord="}}},
      {"metrics with an empty account id are shown but never cached",
       {{accounts("A", {"A", "B"}), true, ""},
        {metrics("", 9), true, "cur=A acc=A,B, met=9 pos= ord= pend_pos= pend_ord="},
        {switched("B"), true, "cur=B acc=A,B, met=- pos= ord= pend_pos= pend_ord="},
        {switched("A"), true, "cur=A acc=A,B, met=- pos= ord= pend_pos= pend_ord="}}},
  };
  for (const auto& sc : scenarios) run(sc);
}

TEST(ApplyUpdate, InstrumentsAndPricesMerge) {
  // Instruments are matched by symbol, not by id: 9:AAA takes the first slot from 1:AAA, and BBB
  // keeps its place. The absent symbol of 11 matches that of 10 and replaces it. For prices, an
  // absent value leaves the stored one alone: X keeps its bid of 1 and ask of 1.5 when only a last
  // of 1.25 comes. A first update with no values still creates an entry, as Y shows.
  const Scenario scenarios[] = {
      {"an instrument with a stored symbol replaces it in place; new symbols append in arrival order",
       {{instruments({"1:AAA:first", "2:BBB:first"}), true, ""},
        {instruments({"3:CCC:new", "9:AAA:second", "10::nosym"}), true,
         "cur=- acc= met=- pos= ord= pend_pos= pend_ord= inst=9:AAA:second,2:BBB:first,3:CCC:new,10:-:nosym,"},
        // Two absent symbols count as the same; a repeat inside one message replaces its own earlier copy.
        {instruments({"11::other", "12:DDD:x", "13:DDD:y"}), true,
         "cur=- acc= met=- pos= ord= pend_pos= pend_ord= inst=9:AAA:second,2:BBB:first,3:CCC:new,11:-:other,"
         "13:DDD:y,"}}},
      {"a price update copies only the values it carries",
       {{price("X", 1.0, 1.5, std::nullopt, 100), true, ""},
        {price("X", std::nullopt, std::nullopt, 1.25, std::nullopt), true,
         "cur=- acc= met=- pos= ord= pend_pos= pend_ord= px=X:1/1.5/1.25/100,"},
        {price("Y", std::nullopt, std::nullopt, std::nullopt, std::nullopt), true,
         "cur=- acc= met=- pos= ord= pend_pos= pend_ord= px=X:1/1.5/1.25/100,Y:-/-/-/-,"},
        {price("X", 2.0, std::nullopt, std::nullopt, 200), true,
         "cur=- acc= met=- pos= ord= pend_pos= pend_ord= px=X:2/1.5/1.25/200,Y:-/-/-/-,"}}},
  };
  for (const auto& sc : scenarios) run(sc);
}

TEST(ApplyUpdate, HeartbeatAndShortLocateChangeNothingVisible) {
  AppState s;
  apply_update(s, accounts("A", {"A"}));
  apply_update(s, orders("A", {"a1"}));
  apply_update(s, price("X", 1.0, 2.0, 3.0, 4));
  // Taken after an account, an order and a price are in place, so that an update which cleared or
  // touched them would show as a difference.
  const auto before = to_json(s);
  EXPECT_FALSE(apply_update(s, update::Heartbeat{}));
  EXPECT_FALSE(apply_update(s, update::ShortLocateDestinations{{"LOC1", "LOC2"}}));
  EXPECT_EQ(to_json(s), before);
  // The destinations are stored although the call returned false and the JSON text stayed equal,
  // so neither of those two tells a caller that they changed.
  EXPECT_EQ(s.short_locate_destinations, (std::vector<std::string>{"LOC1", "LOC2"}));
}

// A connector that fetches a new account's figures anew drops the cached ones at the switch, so the page shows
// none until the new ones come; the status text is the connection's, shown as it changes.
TEST(ApplyUpdate, SwitchDroppingCachedMetricsAndStatusText) {
  AppState s;
  apply_update(s, accounts("A", {"A", "B"}));
  AccountMetrics m;
  m.equity = 5;
  apply_update(s, update::AccountMetrics{"B", m});
  // The second value set to true removes B's cached metrics before they can be shown. Without it,
  // the equity of 5 cached just above would appear at this switch.
  EXPECT_TRUE(apply_update(s, update::AccountSwitched{"B", true}));
  EXPECT_FALSE(s.metrics.has_value());
  EXPECT_EQ(s.metrics_by_account.count("B"), 0u);
  EXPECT_TRUE(apply_update(s, update::AccountSwitched{"A"}));
  // Switching away and back proves that the entry was erased, not merely hidden once: this switch
  // reads the cache in the normal way and finds nothing.
  EXPECT_TRUE(apply_update(s, update::AccountSwitched{"B"}));  // keeping the cache: none left to show
  EXPECT_FALSE(s.metrics.has_value());

  EXPECT_TRUE(apply_update(s, update::StatusText{"TWS lost its connection"}));
  EXPECT_EQ(s.status, "TWS lost its connection");
  // A status text equal to the stored one counts as no change and returns false.
  EXPECT_FALSE(apply_update(s, update::StatusText{"TWS lost its connection"}));
  EXPECT_EQ(changed_fields(update::StatusText{"x"}), state_field_bit(StateField::status));
  EXPECT_EQ(update_kind(update::StatusText{"x"}), "StatusText");
  EXPECT_EQ(debug_string(update::StatusText{"x"}), R"(StatusText("x"))");
}

TEST(CurrentAccount, LookUps) {
  AppState s;
  // With no current account, any id tried here counts as current. Once A is current, an empty id
  // still matches, but other ids are compared exactly, so a different case or a trailing space
  // makes another account.
  EXPECT_TRUE(is_current_account(s, "A"));
  EXPECT_TRUE(is_current_account(s, ""));
  EXPECT_EQ(current_account_id(s), std::nullopt);
  apply_update(s, accounts("A", {"A"}));
  EXPECT_TRUE(is_current_account(s, "A"));
  EXPECT_TRUE(is_current_account(s, ""));
  EXPECT_FALSE(is_current_account(s, "a"));
  EXPECT_FALSE(is_current_account(s, "A "));
  EXPECT_EQ(current_account_id(s), "A");
}

// getline drops the line ends, and a final newline adds no empty last entry, so the expected list
// needs none.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(StateDebugLines, ExactTexts) {
  ASSERT_TRUE(debug_switched_on);
  AppState s;
  AccountMetrics m;
  m.equity = 1000.0;
  m.stockBuyingPower = 2500.5;
  Instrument inst;
  inst.symbol = "AAPL";
  inst.additionalFields = std::map<std::string, std::string>{{"VISION_EASY_TO_BORROW", "true"}};
  Instrument bare;

  // Capturing starts before the first update, as the state is built up by the very calls whose
  // lines are compared.
  testing::internal::CaptureStderr();
  // Buffering writes no line of its own: the expected list starts with the first Accounts update,
  // which then reports the account change and the 2 positions and 3 orders it brings into view.
  // The second, equal Accounts update writes just its heading line.
  apply_update(s, positions("A", {"p1", "p2"}));
  apply_update(s, orders("A", {"o1", "o2", "o3"}));
  apply_update(s, accounts("A", {"A", "B"}));
  apply_update(s, accounts("A", {"A", "B"}));
  apply_update(s, switched("Q"));
  apply_update(s, switched("B"));
  // B is current here, so its metrics write a heading and a line of values, while those for A
  // write only the heading with matches=false.
  apply_update(s, update::AccountMetrics{"B", m});
  apply_update(s, update::AccountMetrics{"A", m});
  apply_update(s, update::Instruments{{inst, bare}});
  apply_update(s, price("AAPL", 1.5, std::nullopt, 2.0, 7));
  apply_update(s, update::ShortLocateDestinations{{"X", "Y\"Z"}});
  apply_update(s, update::Heartbeat{});
  const auto lines = lines_of(testing::internal::GetCapturedStderr());

  const std::vector<std::string> expected{
      R"([state] ACCOUNTS: old_current=None new_current=Some("A") available=2)",
      "[state] Account changed \xE2\x80\x94 metrics_cached=false",
      "[state] Applying 2 buffered positions for account A",
      "[state] Applying 3 buffered orders for account A",
      R"([state] ACCOUNTS: old_current=Some("A") new_current=Some("A") available=2)",
      R"([state] ACCOUNT_SWITCHED: old=Some("A") new=Q)",
      "[state] ACCOUNT_SWITCHED: account Q not found in accounts list",
      R"([state] ACCOUNT_SWITCHED: old=Some("A") new=B)",
      "[state] Switched to account B, same=false, metrics_cached=false",
      R"([state] ACCOUNT_METRICS accountId="B" current=Some("B") matches=true)",
      "[state] Metrics values: equity=Some(1000.0) bp=Some(2500.5) openPl=None dayRpl=None",
      R"([state] ACCOUNT_METRICS accountId="A" current=Some("B") matches=false)",
      R"([state] INSTRUMENT sym=Some("AAPL") additionalFields=Some({"VISION_EASY_TO_BORROW": "true"}))",
      "[state] INSTRUMENT sym=None additionalFields=None",
      "[state] PRICE_UPDATE symbol=AAPL bid=Some(1.5) ask=None last=Some(2.0)",
      R"([state] SHORT_LOCATE_DESTINATIONS: ["X", "Y\"Z"])",
  };
  // Comparing the whole list also catches extra, missing or reordered lines, such as one from the
  // heartbeat, which must stay silent.
  EXPECT_EQ(lines, expected);
}

TEST(UpdateDebugString, KindFieldsAndCut) {
  EXPECT_EQ(
      debug_string(price("AAPL", 1.5, std::nullopt, 100.0, std::nullopt)),
      R"(PriceUpdate(PriceQuote { symbol: "AAPL", bid: Some(1.5), ask: None, last: Some(100.0), timestamp: None }))");
  EXPECT_EQ(debug_string(switched("A")), R"(AccountSwitched { account_id: "A" })");
  EXPECT_EQ(debug_string(update::Heartbeat{}), "Heartbeat");
  EXPECT_EQ(debug_string(update::ShortLocateDestinations{{"X"}}), R"(ShortLocateDestinations(["X"]))");
  EXPECT_EQ(debug_string(accounts(std::nullopt, {})), "Accounts { current_account: None, available_accounts: [] }");

  // A long update is cut to whole characters, and the cut text is the start of the full text.
  std::vector<std::string> ids(2000, "\xC3\xA9t\xC3\xA9");
  const auto big = orders("A", ids);
  const auto full = debug_string(big);
  const auto cut = debug_string(big, 200);
  // rfind with position 0 can match only at the start, so a result of 0 means that the text begins
  // with this prefix.
  EXPECT_EQ(full.rfind("Orders { account_id: \"A\", orders: [Order { account: None, orderId: Some(\"", 0), 0u);
  EXPECT_EQ(full.substr(0, cut.size()), cut);
  std::size_t chars = 0;
  // Bytes of the form 10xxxxxx continue a character and are not counted: of C3 A9 only C3 adds
  // one. The limit is therefore in characters, and the cut text may have more than 200 bytes.
  for (unsigned char c : cut) chars += (c & 0xC0) != 0x80;
  EXPECT_EQ(chars, 200u);
  EXPECT_EQ(debug_string(switched("A"), 200), debug_string(switched("A")));
}

TEST(ChangedFields, ByKind) {
  const auto bit = state_field_bit;
  using F = StateField;
  EXPECT_EQ(changed_fields(price("X", 1, 1, 1, 1)), bit(F::prices));
  EXPECT_EQ(changed_fields(orders("A", {})), bit(F::orders) | bit(F::session_orders));
  // The session's orders are not in the set for a switch, in line with the rule that a switch
  // keeps them, whereas an Orders update can change both lists.
  EXPECT_EQ(changed_fields(switched("A")),
            bit(F::current_account) | bit(F::metrics) | bit(F::positions) | bit(F::orders));
  EXPECT_EQ(changed_fields(update::Heartbeat{}), 0u);
  // Every field an applied Accounts update changed is in its set.
  AppState s;
  apply_update(s, accounts("A", {"A"}));
  apply_update(s, orders("A", {"a"}));
  apply_update(s, metrics("A", 1));
  // The copy keeps the state from before the change, with A's order and metrics in it, so that
  // moving to B has something to clear.
  AppState after = s;
  apply_update(after, accounts("B", {"B"}));
  for (std::size_t i = 0; i < state_field_count; ++i) {
    const auto f = static_cast<F>(i);
    std::string x, y;
    write_state_field(x, s, f);
    write_state_field(y, after, f);
    // The check goes one way: a field whose text differs must be in the set, but the set may also
    // name fields that happened to stay equal. A field missing from the set would be a change that
    // callers relying on it never see.
    if (x != y) {
      EXPECT_TRUE(changed_fields(accounts("B", {"B"})) & bit(f)) << state_field_key(f);
    }
  }
}

}  // namespace
}  // namespace ostrevan
