/*
 * Keeps the trading state of a simulated broker in memory: instruments, quotes, cash, positions,
 * orders and executions, with the account figures worked out from them on request. An order is
 * priced against the current quote by marketable_price, and fill then books that price into the
 * order, the position and the account's cash. step_quotes moves the market at random, and the
 * valuation methods read the new quotes the next time they are called, since no valuation is
 * stored. Instruments, quotes, positions and orders are joined by one text key, so a key spelled
 * differently in one of them is treated as unknown.
 */
#include "book.hpp"

#include <algorithm>
#include <cmath>
#include <sstream>

#include "wire.hpp"

namespace ostrevan::fake_tws {

namespace {

// The mid is the price from which the Book constructor derives the whole starting quote.
struct Seed {
  Instrument instrument;
  double mid;
};

std::vector<Seed> default_instruments() {
  return {
      {{"AAPL", 265598, "NASDAQ", "APPLE INC", "Technology", "Computers"}, 189.50},
      {{"AAP", 43645865, "NYSE", "ADVANCE AUTO PARTS INC", "Consumer, Cyclical", "Retail"}, 61.20},
      {{"MSFT", 272093, "NASDAQ", "MICROSOFT CORP", "Technology", "Software"}, 412.10},
      {{"TSLA", 76792991, "NASDAQ", "TESLA INC", "Consumer, Cyclical", "Auto Manufacturers"}, 245.30},
      {{"SPY", 756733, "ARCA", "SPDR S&P 500 ETF TRUST", "Funds", "Equity Fund"}, 512.40},
      {{"AMZN", 3691937, "NASDAQ", "AMAZON.COM INC", "Communications", "Internet"}, 178.25},
      {{"NVDA", 4815747, "NASDAQ", "NVIDIA CORP", "Technology", "Semiconductors"}, 121.60},
      {{"AMD", 4391, "NASDAQ", "ADVANCED MICRO DEVICES", "Technology", "Semiconductors"}, 160.80},
      {{"GME", 36285627, "NYSE", "GAMESTOP CORP-CLASS A", "Consumer, Cyclical", "Retail"}, 24.15},
  };
}

// Nearest multiple of the tick: 5400.30 with tick 0.25 gives 21601 ticks, so 5400.25. The tick
// must not be zero.
double round_tick(double v, double tick) { return std::round(v / tick) * tick; }

}  // namespace

// An empty, unreadable, zero or negative multiplier counts as 1, so callers can multiply by the
// result without a check. The text "100" gives 100.
double Instrument::factor() const {
  if (multiplier.empty()) return 1.0;
  const auto m = read_double(multiplier);
  return m && *m > 0 ? *m : 1.0;
}

// The seed fixes the random walk of step_quotes, so equal seeds and equal calls repeat the same
// quotes. Quotes are stored here by symbol but looked up by key() in step_quotes, so for these
// instruments the two must stay equal.
Book::Book(std::vector<std::string> accounts, unsigned seed) : accounts_(std::move(accounts)), rng_(seed) {
  for (const auto& s : default_instruments()) {
    instruments_.push_back(s.instrument);
    Quote q;
    // One cent either side of the mid: 189.50 gives 189.49 and 189.51. The day's range is set
    // wider, so early steps normally stay inside it.
    q.bid = round_tick(s.mid - 0.01, 0.01);
    q.ask = round_tick(s.mid + 0.01, 0.01);
    q.last = s.mid;
    q.high = round_tick(s.mid * 1.012, 0.01);
    q.low = round_tick(s.mid * 0.987, 0.01);
    q.close = round_tick(s.mid * 0.995, 0.01);
    q.open = round_tick(s.mid * 0.998, 0.01);
    q.volume = 1250000;
    quotes_[s.instrument.symbol] = q;
  }
  for (std::size_t i = 0; i < accounts_.size(); ++i) {
    AccountCash c;
    // Only the first account holds euros, so it is the one whose totals depend on the conversion
    // rate.
    c.usd = i == 0 ? 85000.0 : 250000.0;
    c.eur = i == 0 ? 4000.0 : 0.0;
    cash_[accounts_[i]] = c;
  }
}

void Book::add_derivatives() {
  // The option's id doubles as the marker that both contracts are present; without this test a
  // second call would add them again and reset their quotes.
  if (instrument_by_id(600000001)) return;
  auto add = [&](Instrument ins, double mid) {
    Quote q;
    q.bid = round_tick(mid - ins.min_tick, ins.min_tick);
    q.ask = round_tick(mid + ins.min_tick, ins.min_tick);
    q.last = mid;
    q.high = q.ask;
    q.low = q.bid;
    q.close = mid;
    q.open = mid;
    q.volume = 1000;
    // The quote is stored before the instrument is moved from, because key() still needs its
    // fields.
    quotes_[ins.key()] = q;
    instruments_.push_back(std::move(ins));
  };
  Instrument opt{"AAPL", 600000001, "", "AAPL 18DEC26 200 C", "Technology", "Computers", 0.01};
  opt.sec_type = "OPT";
  // seed_demo names its option position by exactly this text, both spaces included, so the two
  // must change together.
  opt.local_symbol = "AAPL  261218C00200000";
  opt.expiry = "20261218";
  opt.strike = 200;
  opt.right = "C";
  opt.multiplier = "100";
  add(opt, 5.20);
  Instrument fut{"ES", 600000002, "", "E-mini S&P 500 Dec26", "Index", "Futures", 0.25};
  fut.sec_type = "FUT";
  fut.local_symbol = "ESZ6";
  fut.expiry = "20261218";
  fut.multiplier = "50";
  fut.order_exchange = "CME";
  add(fut, 5400.25);
}

// Rows are appended without looking for existing ones, so call this once on a fresh book. The
// positions leave cash untouched: they count as held before the day began. The second account gets
// its rows only if it exists.
void Book::seed_demo(bool derivatives) {
  if (accounts_.empty()) return;
  const std::string& paper = accounts_[0];
  if (derivatives) {
    // The contracts must be known for these positions to have a price and a multiplier; otherwise
    // mark gives 0 and factor_of gives 1.
    add_derivatives();
    positions_.push_back({paper, "AAPL  261218C00200000", 3, 4.85});
    positions_.push_back({paper, "ESZ6", -1, 5412.50});
  }
  positions_.push_back({paper, "AAPL", 100, 187.25});
  positions_.push_back({paper, "TSLA", -50, 251.40});
  positions_.push_back({paper, "MSFT", 0, 0});  // closed earlier today: TWS still reports it, with size 0
  if (accounts_.size() > 1) positions_.push_back({accounts_[1], "SPY", 20, 498.10});

  auto add = [&](int client, int id, const std::string& account, const std::string& sym, const std::string& act,
                 double qty, double lmt, const std::string& tif, const std::string& status) {
    OrderRec o;
    o.order_id = id;
    o.client_id = client;
    o.perm_id = next_perm_id();
    o.account = account;
    o.symbol = sym;
    o.action = act;
    o.quantity = qty;
    o.order_type = "LMT";
    o.limit_price = lmt;
    o.tif = tif;
    o.status = status;
    orders_.push_back(o);
    // Id 0 is shared by several orders and is not a used id. After seeding two accounts, client 7
    // stands at 13 and client 0 still at 0.
    if (id > 0) use_order_id(client, id);
  };
  add(7, 12, paper, "MSFT", "BUY", 50, 400.00, "DAY", "Submitted");
  // This order and the next share client 0 and id 0, so only their perm_id tells them apart.
  add(0, 0, paper, "AAPL", "SELL", 100, 199.50, "GTC", "Submitted");
  add(0, 0, paper, "TSLA", "BUY", 10, 230.00, "DAY", "PreSubmitted");
  if (accounts_.size() > 1) add(7, 13, accounts_[1], "SPY", "BUY", 5, 480.00, "DAY", "Submitted");
}

bool Book::has_account(const std::string& a) const {
  return std::find(accounts_.begin(), accounts_.end(), a) != accounts_.end();
}

// The pointer leads into the book's own list, so do not keep it across add_derivatives, which
// appends to that list. Null means the key is unknown.
const Instrument* Book::instrument(const std::string& key) const {
  for (const auto& i : instruments_)
    if (i.key() == key) return &i;
  return nullptr;
}

const Instrument* Book::instrument_by_id(int con_id) const {
  for (const auto& i : instruments_)
    if (i.con_id == con_id) return &i;
  return nullptr;
}

// An empty symbol switches all instruments. The match is on symbol, not key(), so "AAPL" also
// switches the AAPL option once it is added.
void Book::set_live_data(const std::string& symbol, bool live) {
  for (auto& i : instruments_)
    if (symbol.empty() || i.symbol == symbol) i.live_data = live;
}

// An unknown symbol gets a new default quote, after which marketable_price and mark treat it as
// quoted.
Quote& Book::quote(const std::string& symbol) { return quotes_[symbol]; }

// Adds an empty position when there is none, so fill can update the result without a check.
PositionRec& Book::position(const std::string& account, const std::string& symbol) {
  for (auto& p : positions_)
    if (p.account == account && p.symbol == symbol) return p;
  positions_.push_back({account, symbol, 0, 0});
  return positions_.back();
}

// Order id 0 never matches, since several orders may carry it; those are reached through
// find_by_perm.
OrderRec* Book::find_order(int client_id, int order_id) {
  for (auto& o : orders_)
    if (o.client_id == client_id && o.order_id == order_id && o.order_id != 0) return &o;
  return nullptr;
}

OrderRec* Book::find_by_perm(long long perm_id) {
  for (auto& o : orders_)
    if (o.perm_id == perm_id) return &o;
  return nullptr;
}

int Book::last_order_id(int client_id) const {
  const auto it = last_order_id_.find(client_id);
  return it == last_order_id_.end() ? 0 : it->second;
}

// Keeps the highest id seen per client; a lower id arriving later does not pull it back.
void Book::use_order_id(int client_id, int order_id) {
  auto& v = last_order_id_[client_id];
  v = std::max(v, order_id);
}

// Books one execution and returns a copy of its record. The quantity must be positive, as it is
// divided by in the averages, and the caller chooses the price, since neither the limit nor the
// quantity still open is checked here. An action other than "BUY" is booked as a sale.
Execution Book::fill(OrderRec& order, double qty, double price, const std::string& time_text) {
  const double before = order.filled;
  order.filled += qty;
  // Average weighted by quantity: 40 at 10 and then 60 at 11 gives (400 + 660) / 100 = 10.60.
  order.avg_fill_price = (order.avg_fill_price * before + price * qty) / order.filled;
  order.last_fill_price = price;
  if (order.remaining() <= 0) order.status = "Filled";

  const double delta = order.action == "BUY" ? qty : -qty;
  auto& pos = position(order.account, order.symbol);
  auto& cash = cash_[order.account];
  std::optional<double> realized;
  // Opening or adding to a side blends the cost: 100 at 187.25 plus 50 at 190.25 gives 188.25.
  // From a flat position the old cost has weight 0, so the new cost is simply the price.
  if (pos.quantity == 0 || (pos.quantity > 0) == (delta > 0)) {
    const double total = std::abs(pos.quantity) + qty;
    pos.avg_cost = (pos.avg_cost * std::abs(pos.quantity) + price * qty) / total;
    pos.quantity += delta;
  } else {
    // Only the part that offsets the position realizes profit. Selling 150 at 190.25 against 100
    // long at 187.25 closes 100 for a profit of 300 and leaves 50 short at a cost of 190.25. For a
    // short position the sign is reversed, so buying back lower is a gain.
    const double closing = std::min(qty, std::abs(pos.quantity));
    const double r = (price - pos.avg_cost) * closing * (pos.quantity > 0 ? 1 : -1);
    realized = r;
    cash.realized_today += r;
    pos.quantity += delta;
    // Fractional quantities can leave a tiny remainder; without this the next fill would take a
    // closed position for an open one.
    if (std::abs(pos.quantity) < 1e-9) pos.quantity = 0;
    if (qty > closing) pos.avg_cost = price;  // the position flipped side
  }
  const Instrument* ins = instrument(order.symbol);
  const double factor = ins ? ins->factor() : 1.0;
  if (realized) {
    // The unscaled profit is already in the day's total, so only the rest is added. Selling 3
    // options bought at 4.85 for 5.20 gives 1.05 first, then 1.05 * 99 = 103.95, together 105.
    cash.realized_today += *realized * (factor - 1.0);
    *realized *= factor;
  }
  // Half a cent per unit, at least 1: 100 units cost 1, 300 cost 1.50. The multiplier plays no
  // part.
  const double commission = std::max(1.0, 0.005 * qty);
  // Buying 100 at 189.51 takes 18951 plus 1 commission; a sale has a negative delta and adds its
  // proceeds less commission. Futures also move their full value through cash, which
  // net_liquidation balances by counting the position at full value.
  cash.usd -= delta * price * factor + commission;
  // The day's total is net of commission, even for opening fills, while the execution's realized
  // figure is before commission.
  cash.realized_today -= commission;

  Execution e;
  char id[64];
  // The counter is cut to four hex digits, so ids are distinct over 65536 successive fills.
  std::snprintf(id, sizeof id, "0000e0d5.67fe%04x.01.01", exec_seq_++ & 0xFFFF);
  e.exec_id = id;
  e.order_id = order.order_id;
  e.client_id = order.client_id;
  e.perm_id = order.perm_id;
  e.account = order.account;
  e.symbol = order.symbol;
  e.side = order.action == "BUY" ? "BOT" : "SLD";
  e.shares = qty;
  e.price = price;
  e.cum_qty = order.filled;
  e.avg_price = order.avg_fill_price;
  e.time = time_text;
  e.commission = commission;
  e.realized = realized;
  executions_.push_back(e);
  return e;
}

std::optional<double> Book::marketable_price(const OrderRec& order) const {
  const auto it = quotes_.find(order.symbol);
  if (it == quotes_.end()) return std::nullopt;
  const Quote& q = it->second;
  const bool buy = order.action == "BUY";
  const double touch = buy ? q.ask : q.bid;
  if (order.order_type == "MKT") return touch;
  if (order.order_type == "LMT" && order.limit_price) {
    if (buy && *order.limit_price >= touch) return touch;
    if (!buy && *order.limit_price <= touch) return touch;
  }
  return std::nullopt;
}

// Moves each instrument with a chance of one in four and returns the keys of those that moved. The
// random draws form one sequence, so adding or reordering a draw changes all later quotes for a
// given seed.
std::vector<std::string> Book::step_quotes() {
  std::vector<std::string> changed;
  std::uniform_int_distribution<int> coin(0, 3);
  std::uniform_int_distribution<int> ticks(-3, 3);
  std::uniform_int_distribution<int> spread(1, 4);
  std::uniform_int_distribution<int> lots(1, 9);
  for (const auto& ins : instruments_) {
    if (coin(rng_) != 0) continue;
    Quote& q = quotes_[ins.key()];
    const double mid = round_tick((q.bid + q.ask) / 2 + ticks(rng_) * ins.min_tick, ins.min_tick);
    const double half = spread(rng_) * ins.min_tick / 2;
    q.bid = round_tick(mid - half, ins.min_tick);
    // Both sides can round to the same tick; the lower bound keeps the ask at least one tick above
    // the bid.
    q.ask = std::max(round_tick(mid + half, ins.min_tick), q.bid + ins.min_tick);
    q.bid_size = lots(rng_) * 100;
    q.ask_size = lots(rng_) * 100;
    // The last trade falls on the bid or the ask with equal chance, so it always agrees with the
    // quote just set.
    q.last = coin(rng_) < 2 ? q.bid : q.ask;
    q.last_size = lots(rng_) * 100;
    q.volume += q.last_size;
    q.high = std::max(q.high, q.last);
    q.low = std::min(q.low, q.last);
    changed.push_back(ins.key());
  }
  return changed;
}

double Book::factor_of(const std::string& key) const {
  const Instrument* ins = instrument(key);
  return ins ? ins->factor() : 1.0;
}

// Midpoint of the quote, or 0 without one.
double Book::mark(const std::string& symbol) const {
  const auto it = quotes_.find(symbol);
  if (it == quotes_.end()) return 0;
  return (it->second.bid + it->second.ask) / 2;
}

// The signed quantity makes shorts come out right: 50 short at 251.40 with a mark of 245.30 gives
// -6.10 * -50 = 305.
double Book::unrealized(const std::string& account) const {
  double sum = 0;
  for (const auto& p : positions_)
    if (p.account == account && p.quantity != 0)
      sum += (mark(p.symbol) - p.avg_cost) * p.quantity * factor_of(p.symbol);
  return sum;
}

double Book::realized(const std::string& account) const {
  const auto it = cash_.find(account);
  return it == cash_.end() ? 0 : it->second.realized_today;
}

// Long and short add up here, while net_liquidation lets them offset: 100 at 189.50 and -50 at
// 245.30 give 31215 gross but 6685 net.
double Book::gross_position_value(const std::string& account) const {
  double sum = 0;
  for (const auto& p : positions_)
    if (p.account == account) sum += std::abs(p.quantity) * mark(p.symbol) * factor_of(p.symbol);
  return sum;
}

double Book::net_liquidation(const std::string& account) const {
  const auto it = cash_.find(account);
  const double cash = it == cash_.end() ? 0 : it->second.usd + it->second.eur * kEurUsd;
  double value = 0;
  for (const auto& p : positions_)
    if (p.account == account) value += p.quantity * mark(p.symbol) * factor_of(p.symbol);
  return cash + value;
}

// Rows come account by account, in the order the tags were asked for, with the ledger rows last.
// Empty tags are skipped and unknown ones produce no row.
std::vector<SummaryRow> Book::summary(const std::string& tags, bool ledger_account_all) const {
  std::vector<std::string> wanted;
  std::stringstream ss(tags);
  for (std::string t; std::getline(ss, t, ',');)
    if (!t.empty()) wanted.push_back(t);

  std::vector<SummaryRow> rows;
  for (const auto& account : accounts_) {
    const auto cit = cash_.find(account);
    const AccountCash cash = cit == cash_.end() ? AccountCash{} : cit->second;
    const double nl = net_liquidation(account);
    const double gross = gross_position_value(account);
    // Margin is a flat share of gross value: 31215 gross needs 7803.75 initially and 6867.30 to
    // maintain. Buying power is four times what remains after the initial margin, never below 0.
    const double init = gross * 0.25;
    const double maint = gross * 0.22;
    const double total_cash = cash.usd + cash.eur * kEurUsd;
    const double avail = nl - init;
    const double excess = nl - maint;
    const std::map<std::string, std::string> values = {
        {"AccountType", "INDIVIDUAL"},
        {"NetLiquidation", format_price(nl)},
        {"TotalCashValue", format_price(total_cash)},
        {"SettledCash", format_price(total_cash)},
        {"AccruedCash", "0.00"},
        {"BuyingPower", format_price(std::max(0.0, avail * 4))},
        {"EquityWithLoanValue", format_price(nl)},
        {"PreviousEquityWithLoanValue", format_price(nl - cash.realized_today)},
        {"GrossPositionValue", format_price(gross)},
        {"RegTEquity", format_price(nl)},
        {"RegTMargin", format_price(gross * 0.5)},
        {"SMA", format_price(nl * 0.3)},
        {"InitMarginReq", format_price(init)},
        {"MaintMarginReq", format_price(maint)},
        {"AvailableFunds", format_price(avail)},
        {"ExcessLiquidity", format_price(excess)},
        {"Cushion", format_double(nl > 0 ? std::round(excess / nl * 10000) / 10000 : 0)},
        {"FullInitMarginReq", format_price(init)},
        {"FullMaintMarginReq", format_price(maint)},
        {"FullAvailableFunds", format_price(avail)},
        {"FullExcessLiquidity", format_price(excess)},
        {"LookAheadNextChange", "0"},
        {"LookAheadInitMarginReq", format_price(init)},
        {"LookAheadMaintMarginReq", format_price(maint)},
        {"LookAheadAvailableFunds", format_price(avail)},
        {"LookAheadExcessLiquidity", format_price(excess)},
        {"HighestSeverity", "0"},
        {"DayTradesRemaining", "-1"},
        {"Leverage", format_double(nl > 0 ? std::round(gross / nl * 100) / 100 : 0)},
    };
    for (const auto& tag : wanted) {
      // Ledger tags expand to several rows per currency and are handled after this loop.
      if (tag.rfind("$LEDGER", 0) == 0) continue;
      const auto it = values.find(tag);
      if (it == values.end()) continue;
      rows.push_back({account, tag, it->second, tag == "AccountType" ? "" : base_currency_});
    }
    const bool ledger_all = std::find(wanted.begin(), wanted.end(), "$LEDGER:ALL") != wanted.end();
    // Only the two exact spellings ask for ledger rows. "$LEDGER" gives the base row alone;
    // "$LEDGER:ALL" adds the currencies.
    const bool ledger_base = std::find(wanted.begin(), wanted.end(), "$LEDGER") != wanted.end();
    if (!ledger_all && !ledger_base) continue;
    // With "All" in place of the name, the ledger rows of several accounts differ only by their
    // position in the result.
    const std::string ledger_account = ledger_account_all ? "All" : account;
    const double upl = unrealized(account);
    const double rpl = cash.realized_today;
    struct Ccy {
      std::string name;
      double cash, net, upl, rpl, rate;
    };
    // The base row first, then one per currency. The second currency holds only cash, so its P&L rows
    // are 0: a reader that keeps the last row of a tag ends with the wrong figure.
    std::vector<Ccy> ccys = {{"BASE", total_cash, nl, upl, rpl, 1.0}};
    if (ledger_all) {
      // The dollar row leaves out the converted euros and the euro row is in euros, so dollars
      // plus euros times the rate equals the base row.
      ccys.push_back({"USD", cash.usd, nl - cash.eur * kEurUsd, upl, rpl, 1.0});
      ccys.push_back({"EUR", cash.eur, cash.eur, 0, 0, kEurUsd});
    }
    for (const auto& c : ccys) {
      rows.push_back({ledger_account, "CashBalance", format_price(c.cash), c.name});
      rows.push_back({ledger_account, "TotalCashBalance", format_price(c.cash), c.name});
      rows.push_back({ledger_account, "NetLiquidationByCurrency", format_price(c.net), c.name});
      rows.push_back({ledger_account, "UnrealizedPnL", format_price(c.upl), c.name});
      rows.push_back({ledger_account, "RealizedPnL", format_price(c.rpl), c.name});
      rows.push_back({ledger_account, "ExchangeRate", format_double(c.rate), c.name});
    }
  }
  return rows;
}

}  // namespace ostrevan::fake_tws
