/*
 * Keeps accounts, instruments, quotes, orders and positions in memory, matches orders against
 * simulated quotes and renders the state as platform-shaped JSON. A new order from place() or a
 * new price from step_quote() or set_quote() can lead to fill(), which moves cash and position and
 * then reports through the handlers. An instrument is known inside by its index, which
 * instruments_ and quotes_ share, so the two vectors must grow together. Quotes and order limits
 * are whole ticks; cash, averages and JSON prices are doubles. No lock is taken here, so calls
 * must not overlap.
 */
#include "market.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <cmath>

namespace ostrevan::sim {

namespace {

constexpr double initial_margin_rate = 0.5;
constexpr double maintenance_margin_rate = 0.25;

// The platform writes whole numbers without a decimal point ("100", not "100.0").
Json num(double v) {
  // JSON has no literal for NaN or infinity, so the value goes out as the string that order_json()
  // also uses for an absent price.
  if (!std::isfinite(v)) return "NaN";
  // Below 1e15 a double holds whole numbers exactly and the cast cannot overflow. The cast also
  // turns the -0.0 that cents(-0.001) gives into a plain 0.
  if (std::floor(v) == v && std::fabs(v) < 1e15) return static_cast<std::int64_t>(v);
  return v;
}

// Applied only on the way into JSON. Stored cash, averages and profits keep their full precision,
// so rounding does not pile up over many fills.
double cents(double v) { return std::round(v * 100.0) / 100.0; }

std::vector<std::pair<std::string, std::string>> borrow(bool easy) {
  const char* flag = easy ? "true" : "false";
  return {{"VELOCITY_EASY_TO_BORROW", flag}, {"VISION_EASY_TO_BORROW", flag}};
}

// Start price and spread are in ticks of the instrument's own precision: 18950 with precision 2 is
// 189.50, and 108450 with precision 5 is 1.08450.
std::vector<InstrumentDef> default_instruments() {
  std::vector<InstrumentDef> v;
  auto add = [&](std::int64_t id, const char* sym, const char* desc, const char* type, const char* sub, const char* cur,
                 int prec, std::int64_t start, std::int64_t spread, const char* hours) {
    InstrumentDef d;
    d.id = id;
    d.symbol = sym;
    d.description = desc;
    d.type = type;
    d.subtype = sub;
    d.currency = cur;
    d.precision = prec;
    d.start_ticks = start;
    d.spread_ticks = spread;
    d.trading_hours = hours;
    v.push_back(std::move(d));
    // The pointer holds only until the next add(), whose push_back may move the elements. Each
    // caller therefore finishes its extra fields before adding another instrument.
    return &v.back();
  };
  add(1001, "AAPL", "Apple Inc.", "STOCK", "COMMON", "USD", 2, 18950, 1, "04:00-20:00 America/New_York")
      ->additional_fields = borrow(true);
  add(1002, "TSLA", "Tesla, Inc.", "STOCK", "COMMON", "USD", 2, 24210, 2, "04:00-20:00 America/New_York")
      ->additional_fields = borrow(false);
  // Non-ASCII text and "|" inside JSON strings: a byte-counting or "|"-splitting reader mis-cuts these.
  add(1003, "GLE", "Société Générale € | Paris", "STOCK", "COMMON", "EUR", 2, 2874, 1,
      "09:00-17:30 Europe/Paris | auction 17:30-17:35")
      ->additional_fields = borrow(true);
  add(1004, "RKLB", "Rocket Lab USA 🚀", "STOCK", "COMMON", "USD", 2, 2215, 1, "04:00-20:00 🕓 America/New_York")
      ->additional_fields = borrow(false);
  add(1005, "SPY", "SPDR S&P 500 ETF Trust", "ETF", "ETF", "USD", 2, 59812, 1, "04:00-20:00 America/New_York")
      ->additional_fields = borrow(true);
  auto* fx = add(1006, "EUR/USD", "Euro vs US Dollar", "FOREX", "FOREX", "USD", 5, 108450, 2, "Sun 17:00 - Fri 17:00");
  fx->base_currency = "EUR";
  fx->lot_size = 1000;
  fx->quantity_increment = 1000;
  // A sub-penny stock quoted in four decimals, as platforms list them: 0.1234 / 0.1251 at the start.
  add(1007, "PNNY", "Penny Lane Mining Corp.", "STOCK", "COMMON", "USD", 4, 1234, 17, "04:00-20:00 America/New_York")
      ->additional_fields = borrow(false);
  return v;
}

}  // namespace

std::int64_t Market::now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Builds three fixed accounts and one opening quote per instrument. The seed fixes the sequence of
// random draws, but times come from the system clock, so two runs with one seed still differ in
// their dates.
Market::Market(std::uint64_t seed, std::string live_account, std::string login)
    : rng_(seed), login_(std::move(login)), instruments_(default_instruments()) {
  auto add_account = [&](std::string id, std::string code, double cash) {
    SimAccount a;
    a.id = std::move(id);
    a.code = std::move(code);
    a.start_cash = a.cash = cash;
    accounts_.push_back(std::move(a));
  };
  add_account("1001", "PAPER-1001", 100000);
  add_account("1002", "PAPER-1002", 25000);
  add_account("2001", "LIVE-2001", 50000);
  bool marked = false;
  for (auto& a : accounts_) {
    if (a.id == live_account) {
      a.paper = false;
      marked = true;
    }
  }
  // An id that matches none of the fixed accounts gets an account of its own, with 50000 in cash.
  // An empty id marks no account as live.
  if (!marked && !live_account.empty()) {
    add_account(live_account, "LIVE-" + live_account, 50000);
    accounts_.back().paper = false;
  }
  // One quote per instrument in the same order, because every later lookup uses a single index for
  // both vectors.
  for (const auto& d : instruments_) {
    QuoteState q;
    q.bid = d.start_ticks;
    q.ask = d.start_ticks + d.spread_ticks;
    q.last = d.start_ticks;
    q.day_open = q.day_high = q.day_low = q.prev_close = d.start_ticks;
    q.date = now_ms();
    quotes_.push_back(q);
  }
}

const SimAccount* Market::find_account(const std::string& id) const {
  for (const auto& a : accounts_)
    if (a.id == id) return &a;
  return nullptr;
}

SimAccount* Market::account(const std::string& id) {
  for (auto& a : accounts_)
    if (a.id == id) return &a;
  return nullptr;
}

// Returns an index rather than a pointer, so the result stays good when seed_reference() appends
// instruments and the vector moves.
std::optional<std::size_t> Market::find_instrument(const std::string& symbol) const {
  for (std::size_t i = 0; i < instruments_.size(); ++i)
    if (instruments_[i].symbol == symbol) return i;
  return std::nullopt;
}

std::optional<std::size_t> Market::find_instrument(std::int64_t id) const {
  for (std::size_t i = 0; i < instruments_.size(); ++i)
    if (instruments_[i].id == id) return i;
  return std::nullopt;
}

double Market::price(std::size_t i, std::int64_t t) const {
  // Dividing whole ticks by a power of ten gives the double nearest to the decimal price, so it prints short.
  return static_cast<double>(t) / std::pow(10.0, instruments_[i].precision);
}

// Rounds to the nearest tick instead of truncating: 0.29 * 100 is 28.999999999999996 in doubles,
// which a plain cast would turn into 28 instead of 29.
std::int64_t Market::ticks(std::size_t i, double p) const {
  return static_cast<std::int64_t>(std::llround(p * std::pow(10.0, instruments_[i].precision)));
}

// Positions are valued at the last price whatever their side, not at the bid or ask at which they
// could be closed.
double Market::mark(std::size_t i) const {
  const auto& q = quotes_[i];
  return price(i, q.last);
}

// Moves one randomly picked instrument a step, then tries its resting orders against the new
// price, and returns its index so the caller knows which quote changed. The order of the random
// draws (instrument, move, spread) is part of what a seed reproduces.
std::size_t Market::step_quote(std::int64_t date) {
  std::uniform_int_distribution<std::size_t> pick(0, instruments_.size() - 1);
  const std::size_t i = pick(rng_);
  const auto& d = instruments_[i];
  auto& q = quotes_[i];
  // The typical step is 0.02 % of the start price: 18950 ticks give 3.79. The floor of one tick
  // keeps cheap instruments moving, as 1234 ticks would give only about 0.25 and nearly every step
  // would round to zero.
  const double sigma = std::max(1.0, static_cast<double>(d.start_ticks) * 0.0002);
  std::normal_distribution<double> step(0.0, sigma);
  const auto move = static_cast<std::int64_t>(std::llround(step(rng_)));
  const std::int64_t spread = d.spread_ticks + static_cast<std::int64_t>(rng_() % 2);
  // The bid stays at one tick or more, so a long downward walk cannot reach a zero or negative
  // price.
  q.bid = std::max<std::int64_t>(1, q.bid + move);
  q.ask = q.bid + spread;
  // Integer division rounds the midpoint down, so with a spread of one tick the last price equals
  // the bid.
  q.last = q.bid + spread / 2;
  q.day_high = std::max(q.day_high, q.last);
  q.day_low = std::min(q.day_low, q.last);
  q.volume += 100;
  q.date = date;

  // fill() calls the change handlers from inside this loop. A handler must not place an order
  // there, since the push_back in place() could move orders_ under the iteration.
  for (auto& o : orders_)
    if (o.instrument == i && !o.final() && o.type != "MARKET") try_fill(o, true);
  return i;
}

// Sets a chosen price in place of a random step and then matches resting orders the same way. Bid
// 189.50 and ask 189.53 become 18950 and 18953 ticks with 18951 as last; the volume is left alone.
void Market::set_quote(std::size_t i, double bid, double ask, std::int64_t date) {
  auto& q = quotes_[i];
  q.bid = ticks(i, bid);
  // An ask below the bid is raised to it, so the spread is never negative.
  q.ask = std::max(q.bid, ticks(i, ask));
  q.last = q.bid + (q.ask - q.bid) / 2;
  q.day_high = std::max(q.day_high, q.last);
  q.day_low = std::min(q.day_low, q.last);
  q.date = date;
  for (auto& o : orders_)
    if (o.instrument == i && !o.final() && o.type != "MARKET") try_fill(o, true);
}

// Checks one order against the current quote and fills it completely or not at all. With resting
// set, a limit order fills at its own limit; without it, the order has just arrived and takes the
// market price. A buy limit of 190.00 placed at an ask of 189.51 fills at 189.51, while one
// resting at 189.00 fills at 189.00 even if the ask drops to 188.90.
void Market::try_fill(SimOrder& o, bool resting) {
  const auto& q = quotes_[o.instrument];
  if ((o.type == "STOP" || o.type == "STOP_LIMIT") && !o.stop_triggered) {
    if (!o.stop_ticks) return;
    // A buy stop watches the ask and a sell stop the bid, the sides at which they would trade.
    const bool hit = o.buy ? q.ask >= *o.stop_ticks : q.bid <= *o.stop_ticks;
    if (!hit) return;
    // The trigger is remembered, so a STOP_LIMIT order goes on as a limit order on later quotes
    // even when the price has moved back across the stop.
    o.stop_triggered = true;
    if (o.type == "STOP") {
      // A plain stop turns into a market order here and takes the current quote, which after a
      // jump can be worse than the stop price.
      fill(o, o.buy ? q.ask : q.bid);
      return;
    }
  }
  if (!o.limit_ticks) return;
  if (o.buy && q.ask <= *o.limit_ticks)
    fill(o, resting ? *o.limit_ticks : q.ask);
  else if (!o.buy && q.bid >= *o.limit_ticks)
    fill(o, resting ? *o.limit_ticks : q.bid);
}

// Positions are netted: an account has at most one per instrument, long or short by the sign of
// its quantity. The pointer is good only until positions_ grows or shrinks.
SimPosition* Market::position_for(const std::string& account_id, std::size_t instrument) {
  for (auto& p : positions_)
    if (p.account_id == account_id && p.instrument == instrument) return &p;
  return nullptr;
}

std::string Market::new_position_code(std::size_t /*instrument*/) { return std::to_string(4000000 + next_position_++); }

// Executes the whole order at one price: cash first, then the position, then the order's own
// fields, and the handlers last, so that they see a finished state. The position is opened,
// enlarged, or reduced and possibly flipped, depending on the signs of the old quantity and of
// this trade.
void Market::fill(SimOrder& o, std::int64_t price_ticks) {
  const std::int64_t now = now_ms();
  const double px = price(o.instrument, price_ticks);
  const double q = o.buy ? o.quantity : -o.quantity;
  SimAccount* acct = account(o.account_id);
  // The quantity is signed, so a buy lowers cash and a sale raises it, short sales included.
  // metrics_body() depends on this when it adds a negative market value for shorts.
  if (acct != nullptr) acct->cash -= q * px;

  SimPosition* pos = position_for(o.account_id, o.instrument);
  if (pos == nullptr) {
    SimPosition p;
    // Read before new_position_code() advances the counter, so both names carry the same number:
    // uid-7 goes with code 4000007.
    p.uid = "uid-" + std::to_string(next_position_);
    p.account_id = o.account_id;
    p.position_code = new_position_code(o.instrument);
    p.instrument = o.instrument;
    p.quantity = q;
    p.average = px;
    p.time = p.modified = now;
    positions_.push_back(p);
    pos = &positions_.back();
  } else if ((pos->quantity > 0) == (q > 0)) {
    const double total = std::fabs(pos->quantity) + std::fabs(q);
    // Average weighted by size: 100 at 188.50 and 50 more at 190.00 give (18850 + 9500) / 150 =
    // 189.00.
    pos->average = (pos->average * std::fabs(pos->quantity) + px * std::fabs(q)) / total;
    pos->quantity += q;
    pos->modified = now;
  } else {
    // Only the part that offsets the old position realises a profit. Selling 50 against a long of
    // 20 closes 20 and leaves a short of 30.
    const double closing = std::min(std::fabs(q), std::fabs(pos->quantity));
    // The last factor turns the sign for shorts, which gain when the price falls. Selling 20 at
    // 189.00 from a long bought at 188.50 realises 0.50 * 20 = 10.00.
    const double pl = (px - pos->average) * closing * (pos->quantity > 0 ? 1.0 : -1.0);
    pos->pl_closed += pl;
    o.closed_pl = pl;
    if (acct != nullptr) acct->realised_today += pl;
    const double before = pos->quantity;
    pos->quantity += q;
    // Fractional quantities can leave a tiny remainder in doubles; without this snap to zero the
    // erase below would miss a closed position.
    if (std::fabs(pos->quantity) < 1e-9) pos->quantity = 0;
    // What remains after a flip was opened entirely by this trade, so it starts at this price. A
    // mere reduction keeps the old average.
    if (pos->quantity != 0 && (before > 0) != (pos->quantity > 0)) pos->average = px;  // flipped
    pos->modified = now;
  }
  // Has to come before the erase, after which pos no longer points to this position.
  if (o.position_code.empty()) o.position_code = pos->position_code;
  if (pos->quantity == 0) {
    positions_.erase(
        std::remove_if(positions_.begin(), positions_.end(), [&](const SimPosition& p) { return p.quantity == 0; }),
        positions_.end());
  }

  o.filled = o.quantity;
  o.fill_price = px;
  o.status = "FILLED";
  o.status_description = "Filled";
  o.last_fill = now;
  o.modified = now;
  ++o.version;
  emit(o);
  if (on_trade_log_) on_trade_log_(o.account_id, trade_log_entry(o, ""));
}

// The order stays in orders_ with the reason as its description, so clients find it in later order
// lists.
void Market::reject(SimOrder& o, const std::string& why) {
  o.status = "REJECTED";
  o.status_description = why;
  o.modified = now_ms();
  ++o.version;
  emit(o);
  if (on_trade_log_) on_trade_log_(o.account_id, trade_log_entry(o, why));
}

// Passes only the ids; a handler can turn them into JSON with the orders_body() overload that
// takes ids. Without a handler the change is silent.
void Market::emit(const SimOrder& o) {
  if (on_change_) on_change_(o.account_id, {o.order_id});
}

// Problems with the account or instrument return an error and store nothing. From then on the
// order exists: a bad quantity or price makes it REJECTED, but the result still carries its id and
// no error text. Clients learn of that outcome through the order itself.
OrderResult Market::place(const OrderRequest& r) {
  OrderResult res;
  if (account(r.account_id) == nullptr) return {403, "Account " + r.account_id + " is not available", 0};
  std::optional<std::size_t> inst;
  if (r.instrument_id) inst = find_instrument(*r.instrument_id);
  // The id is tried first; the symbol is used when no id came or the id is unknown.
  if (!inst && !r.symbol.empty()) inst = find_instrument(r.symbol);
  if (!inst) return {400, "Unknown instrument " + r.symbol, 0};
  if (r.instrument_id && !r.symbol.empty() && instruments_[*inst].symbol != r.symbol)
    return {400, "Instrument id and symbol do not match", 0};

  SimOrder o;
  o.order_id = next_order_id_++;
  // The chain id, by which cancel() finds the order, is derived from the order id: 30000005 gives
  // "5". The seeding functions use the same offset.
  o.chain_id = std::to_string(o.order_id - 30000000);
  o.account_id = r.account_id;
  o.instrument = *inst;
  o.type = r.type;
  // Without a side the sign of the quantity decides, so -50 is a sale of 50. With a side the sign
  // is ignored, and anything but "SELL" buys.
  o.buy = r.side.empty() ? r.quantity >= 0 : r.side != "SELL";
  o.quantity = std::fabs(r.quantity);
  if (r.limit_price) o.limit_ticks = ticks(*inst, *r.limit_price);
  if (r.stop_price) o.stop_ticks = ticks(*inst, *r.stop_price);
  o.time_in_force = r.time_in_force;
  o.position_effect = r.position_effect.empty() ? "OPENING" : r.position_effect;
  o.position_code = r.position_code;
  o.request_id = r.request_id;
  o.created = o.modified = now_ms();
  o.status = "PLACED";
  o.status_description = "Placed";
  orders_.push_back(o);
  // This reference replaces the local copy from here on: fills and rejections must change the
  // stored order. It lasts only until orders_ grows again.
  SimOrder& placed = orders_.back();
  res.order_id = placed.order_id;
  // Reports the PLACED state before any check or match, so an order that fills at once is seen as
  // two changes, placed and then filled.
  emit(placed);

  std::string why;
  // Written as a negated comparison because NaN fails every comparison and would slip through a
  // test for <= 0; infinity needs the second test.
  if (!(placed.quantity > 0) || !std::isfinite(placed.quantity))
    why = "Quantity must be greater than zero";
  else if (placed.type != "MARKET" && placed.type != "LIMIT" && placed.type != "STOP" && placed.type != "STOP_LIMIT")
    why = "Unsupported order type " + placed.type;
  else if ((placed.type == "LIMIT" || placed.type == "STOP_LIMIT") && !placed.limit_ticks)
    why = "Limit price is required";
  else if ((placed.type == "LIMIT" || placed.type == "STOP_LIMIT") && *placed.limit_ticks <= 0)
    why = "Limit price must be positive";
  else if ((placed.type == "STOP" || placed.type == "STOP_LIMIT") && !placed.stop_ticks)
    why = "Stop price is required";
  if (!why.empty()) {
    reject(placed, why);
    return res;
  }
  // A buy pays the ask and a sale gets the bid. Other types go through try_fill() as new arrivals
  // and stay working if the price does not reach them.
  const auto& q = quotes_[placed.instrument];
  if (placed.type == "MARKET")
    fill(placed, placed.buy ? q.ask : q.bid);
  else
    try_fill(placed, false);
  return res;
}

// An empty account id matches the chain id in any account.
SimOrder* Market::order_by_chain(const std::string& account_id, const std::string& chain_id) {
  for (auto& o : orders_)
    if (o.chain_id == chain_id && (account_id.empty() || o.account_id == account_id)) return &o;
  return nullptr;
}

// Answers 404 for an unknown order and 409 for one already finished, which is left unchanged. A
// successful cancel reports the order change but writes no trade log entry, unlike fills and
// rejections.
OrderResult Market::cancel(const std::string& account_id, const std::string& chain_id) {
  SimOrder* o = order_by_chain(account_id, chain_id);
  if (o == nullptr) return {404, "Order " + chain_id + " not found", 0};
  if (o->final()) return {409, "Order " + chain_id + " is " + o->status, o->order_id};
  o->status = "CANCELED";
  o->status_description = "Canceled";
  o->modified = now_ms();
  ++o->version;
  emit(*o);
  return {200, "", o->order_id};
}

// Looks for the position by code, then by symbol, then with the code read as a symbol, always
// within the account. It closes through place() with a market order for the full quantity, so
// cash, profit and messages follow the same path as any other trade.
OrderResult Market::close_position(const std::string& account_id, const std::string& position_code,
                                   const std::string& symbol) {
  const SimPosition* pos = nullptr;
  for (const auto& p : positions_)
    if (p.account_id == account_id && !position_code.empty() && p.position_code == position_code) pos = &p;
  if (pos == nullptr) {
    // The code may itself be a symbol, as some clients send it.
    for (const auto& name : {symbol, position_code}) {
      if (pos != nullptr || name.empty()) continue;
      if (auto i = find_instrument(name))
        for (const auto& p : positions_)
          if (p.account_id == account_id && p.instrument == *i) pos = &p;
    }
  }
  if (pos == nullptr) return {404, "Position " + position_code + " not found", 0};
  // The request takes copies of everything it needs, because the fill inside place() erases the
  // position that pos points to.
  OrderRequest r;
  r.account_id = account_id;
  r.instrument_id = instruments_[pos->instrument].id;
  r.type = "MARKET";
  r.side = pos->quantity > 0 ? "SELL" : "BUY";
  r.quantity = -pos->quantity;
  r.time_in_force = "GTC";
  r.position_effect = "CLOSING";
  r.position_code = pos->position_code;
  return place(r);
}

// ---------------------------------------------------------------- JSON

Json Market::account_json(const SimAccount& a) const {
  Json j;
  j["id"] = a.id;
  j["accountCode"] = a.code;
  j["paperMoney"] = a.paper;
  j["cashType"] = "MARGIN";
  j["tradeAssetTypes"] = Json::array({"STOCK", "ETF", "FOREX"});
  j["currency"] = a.currency;
  return j;
}

// A missing or unknown current account gives null for currentAccount, while the list of available
// accounts is still complete.
Json Market::accounts_body(const std::optional<std::string>& current) const {
  Json j;
  const SimAccount* cur = current ? find_account(*current) : nullptr;
  j["currentAccount"] = cur != nullptr ? account_json(*cur) : Json(nullptr);
  j["availableAccounts"] = Json::array();
  for (const auto& a : accounts_) j["availableAccounts"].push_back(account_json(a));
  return j;
}

Json Market::instrument_json(std::size_t i) const {
  const auto& d = instruments_[i];
  // One tick as a price: 0.01 with precision 2, 0.00001 with precision 5.
  const double inc = price(i, 1);
  Json j;
  j["id"] = d.id;
  j["symbol"] = d.symbol;
  j["description"] = d.description;
  j["type"] = d.type;
  j["subtype"] = d.subtype;
  j["currency"] = d.currency;
  j["currencyPrecision"] = 2;
  j["precision"] = d.precision;
  j["pipsSize"] = inc;
  j["quantityIncrement"] = d.quantity_increment;
  j["quantityPrecision"] = 0;
  j["priceIncrement"] = inc;
  j["version"] = 1;
  j["priceIncrementsTO"] = {{"priceIncrements", Json::array({inc})},
                            {"pricePrecisions", Json::array({d.precision})},
                            {"bondFraction", false}};
  j["lotSize"] = d.lot_size;
  j["baseCurrency"] = d.base_currency ? Json(*d.base_currency) : Json(nullptr);
  j["lotName"] = nullptr;
  j["multiplier"] = 1;
  j["open"] = true;
  j["expiration"] = nullptr;
  j["firstNoticeDate"] = nullptr;
  j["initialMargin"] = "0.5";  // the platform sends these two as strings
  j["maintenanceMargin"] = "0.25";
  j["lastTradeDate"] = nullptr;
  j["underlying"] = nullptr;
  j["mmy"] = nullptr;
  j["optionParametersTO"] = nullptr;
  j["unitName"] = nullptr;
  if (d.additional_fields.empty()) {
    j["additionalFields"] = nullptr;
  } else {
    Json f = Json::object();
    for (const auto& [k, v] : d.additional_fields) f[k] = v;
    j["additionalFields"] = f;
  }
  j["additionalObject"] = nullptr;
  j["currencyParametersTO"] = nullptr;
  j["tradingHours"] = d.trading_hours;
  return j;
}

Json Market::instrument_info_json(std::size_t i) const {
  Json j = instrument_json(i);
  j["maxVolume"] = 1000000;
  j["minVolume"] = instruments_[i].quantity_increment;
  j["volumeStep"] = instruments_[i].quantity_increment;
  return j;
}

// Covers the indexes from `from` up to but not including `to`, cut at the number of instruments,
// so a page beyond the end is an empty array.
Json Market::limits_json(std::size_t from, std::size_t to) const {
  Json a = Json::array();
  for (std::size_t i = from; i < to && i < instruments_.size(); ++i) {
    Json j;
    j["symbol"] = instruments_[i].symbol;
    j["instrumentId"] = instruments_[i].id;
    j["limitStopDistanceType"] = "PERCENT_OF_MARKET";
    j["limitStopDistance"] = 0;
    j["limitStopDistanceInPercentOfSpread"] = 0;
    j["minOrderSize"] = instruments_[i].quantity_increment;
    j["minOrderSizeBypass"] = false;
    j["maxOrderSize"] = 1000000;
    j["minOrderIncrement"] = instruments_[i].quantity_increment;
    j["limitType"] = "SYMBOL";
    a.push_back(j);
  }
  return a;
}

Json Market::quote_json(std::size_t i) const {
  const auto& q = quotes_[i];
  Json j;
  j["symbol"] = instruments_[i].symbol;
  j["bid"] = price(i, q.bid);
  j["ask"] = price(i, q.ask);
  j["markPrice"] = price(i, q.last);
  j["date"] = q.date;
  return j;
}

Json Market::trade_json(std::size_t i, std::int64_t qty, int direction, std::int64_t time) const {
  const auto& q = quotes_[i];
  Json j;
  j["symbol"] = instruments_[i].symbol;
  j["last"] = price(i, q.last);
  j["volume"] = q.volume;
  j["quantity"] = qty;
  j["time"] = time;
  j["lastDirection"] = direction;
  return j;
}

// The running last price stands in for the day's close. Open and previous close stay at the start
// price, since no quote update touches them.
Json Market::summary_json(std::size_t i) const {
  const auto& q = quotes_[i];
  Json j;
  j["symbol"] = instruments_[i].symbol;
  j["dayHigh"] = price(i, q.day_high);
  j["dayLow"] = price(i, q.day_low);
  j["dayOpen"] = price(i, q.day_open);
  j["dayClosePrice"] = price(i, q.last);
  j["prevDayClose"] = price(i, q.prev_close);
  j["openInterest"] = 0;
  j["quantity"] = q.volume;
  return j;
}

// Mixes number forms on purpose of the wire format: limitPrice and averagePrice are numbers,
// stopPrice, fillPrice and closedPL are numbers written as strings, and an absent price is the
// string "NaN". A reader has to accept all three.
Json Market::order_json(const SimOrder& o) const {
  const auto& d = instruments_[o.instrument];
  const double sign = o.buy ? 1.0 : -1.0;
  auto price_or_nan = [&](const std::optional<std::int64_t>& t) -> Json {
    return t ? Json(price(o.instrument, *t)) : Json("NaN");
  };
  Json j;
  j["orderId"] = o.order_id;
  j["accountId"] = o.account_id;
  j["orderChainId"] = o.chain_id;
  j["ocoGroupCode"] = nullptr;
  j["bracketGroupCode"] = nullptr;
  j["status"] = o.status;
  j["statusDescription"] = o.status_description;
  j["createdTime"] = o.created;
  j["modifiedTime"] = o.modified;
  // Only the total is signed. A filled sale of 20 shows quantity -20 and filledQuantity 20.
  j["quantity"] = num(sign * o.quantity);
  // A finished order has nothing left to fill: a cancelled order for 10 shows 0 remaining although
  // 0 were filled.
  j["remainingQuantity"] = num(o.final() ? 0.0 : o.quantity - o.filled);
  j["filledQuantity"] = num(o.filled);
  j["type"] = o.type;
  j["limitPrice"] = price_or_nan(o.limit_ticks);
  j["averagePrice"] = o.fill_price ? num(*o.fill_price) : Json("NaN");
  j["stopPrice"] = o.stop_ticks ? Json(Json(price(o.instrument, *o.stop_ticks)).dump()) : Json("NaN");
  j["stopLimitPrice"] = 0;
  j["triggerPrice"] = "NaN";
  j["liquidation"] = false;
  j["trailPrice"] = "NaN";
  j["attached"] = false;
  j["stopPriceOffset"] = "NaN";
  j["stopPriceOffsetPercent"] = 0;
  j["requestId"] = o.request_id ? Json(*o.request_id) : Json(nullptr);
  j["timeInForce"] = o.time_in_force;
  j["fillPrice"] = o.fill_price ? Json(Json(*o.fill_price).dump()) : Json("NaN");
  j["expireAt"] = 0;
  j["closedPL"] = Json(num(cents(o.closed_pl))).dump();
  j["parentOrderId"] = nullptr;
  j["thenOrdersIds"] = nullptr;
  j["orderRole"] = "REGULAR";
  j["orderGroupCode"] = "";
  j["takeProfit"] = nullptr;
  j["stopLoss"] = nullptr;
  j["exchange"] = nullptr;
  j["lastFillTime"] = o.last_fill ? Json(*o.last_fill) : Json(nullptr);
  j["stopPriceTriggerTime"] = nullptr;
  j["hasTriggeredStop"] = o.stop_triggered;
  j["commissionFee"] = nullptr;
  j["marginRate"] = initial_margin_rate;
  j["alertExpression"] = nullptr;
  j["reason"] = o.status == "REJECTED" ? Json(o.status_description) : Json(nullptr);
  j["additionalParameters"] = Json::object();
  Json leg;
  leg["positionEffect"] = o.position_effect;
  leg["ratioQuantity"] = 1;
  leg["positionCode"] = o.position_code;
  leg["instrumentId"] = d.id;
  // The leg names its instrument by id only; the symbol for that id is in the instruments object
  // below, which is keyed by symbol.
  leg["symbol"] = nullptr;
  j["legs"] = Json::array({leg});
  j["actualWithinTradingDay"] = true;
  j["route"] = nullptr;
  j["openingPositionCostBasis"] = 0;
  j["version"] = o.version;
  j["instruments"] = {{d.symbol, {{"id", d.id}, {"symbol", d.symbol}, {"description", d.description}}}};
  return j;
}

// The window is tested against the creation time, with both ends included.
Json Market::orders_body(const std::string& account_id, std::int64_t from, std::int64_t to) const {
  Json a = Json::array();
  // A working order stays in every list whatever its age: an ORDERS message replaces the client's whole list.
  for (const auto& o : orders_)
    if (o.account_id == account_id && ((o.created >= from && o.created <= to) || !o.final()))
      a.push_back(order_json(o));
  return a;
}

// Keeps the order of orders_, not that of ids. Ids that are unknown or belong to another account
// are left out without an error.
Json Market::orders_body(const std::string& account_id, const std::vector<std::int64_t>& ids) const {
  Json a = Json::array();
  for (const auto& o : orders_)
    if (o.account_id == account_id && std::find(ids.begin(), ids.end(), o.order_id) != ids.end())
      a.push_back(order_json(o));
  return a;
}

Json Market::positions_body(const std::string& account_id) const {
  Json a = Json::array();
  for (const auto& p : positions_) {
    if (p.account_id != account_id) continue;
    Json j;
    j["uid"] = p.uid;
    j["accountId"] = p.account_id;
    j["positionKey"] = {{"instrumentId", instruments_[p.instrument].id}, {"positionCode", p.position_code}};
    j["quantity"] = num(p.quantity);
    // Cost is unsigned and the direction shows only in the quantity: a short of 50 at 244.10 has
    // quantity -50 and cost 12205.
    j["cost"] = num(cents(std::fabs(p.quantity) * p.average));
    j["costBasis"] = num(p.average);
    j["openCost"] = num(cents(std::fabs(p.quantity) * p.average));
    j["marginRate"] = initial_margin_rate;
    j["time"] = p.time;
    j["modifiedTime"] = p.modified;
    j["userLogin"] = login_;
    j["takeProfit"] = nullptr;
    j["stopLoss"] = nullptr;
    a.push_back(j);
  }
  return a;
}

Json Market::position_metrics_body(const std::string& account_id) const {
  Json a = Json::array();
  for (const auto& p : positions_) {
    if (p.account_id != account_id) continue;
    const double m = mark(p.instrument);
    Json j;
    j["uid"] = p.uid;
    j["accountId"] = p.account_id;
    j["margin"] = num(cents(std::fabs(p.quantity) * m * initial_margin_rate));
    // The signed quantity makes this right for both sides: a short of 50 from 244.10 marked at
    // 242.10 gives -2.00 * -50 = 100.
    j["plOpen"] = num(cents((m - p.average) * p.quantity));
    j["plClosed"] = num(cents(p.pl_closed));
    j["totalCommissions"] = nullptr;
    j["totalFinancing"] = nullptr;
    j["plRate"] = num(cents(p.average != 0 ? (m - p.average) / p.average * 100.0 : 0.0));
    j["averagePrice"] = num(p.average);
    j["marketValue"] = num(cents(p.quantity * m));
    a.push_back(j);
  }
  return a;
}

// Derives all figures from cash and the current marks, so nothing has to be kept up to date
// between fills. Buying 100 at 188.50 from 100000 leaves 81150 in cash; at a mark of 189.50 the
// equity is 100100, open profit 100, initial margin 9475 and available funds 90625. An unknown
// account gives zeros instead of an error.
Json Market::metrics_body(const std::string& account_id) const {
  const SimAccount* a = find_account(account_id);
  double mv = 0, cost = 0, gross = 0;
  for (const auto& p : positions_) {
    if (p.account_id != account_id) continue;
    const double m = mark(p.instrument);
    mv += p.quantity * m;
    cost += p.quantity * p.average;
    gross += std::fabs(p.quantity * m);
  }
  const double cash = a != nullptr ? a->cash : 0;
  const double equity = cash + mv;
  const double open_pl = mv - cost;
  const double im = gross * initial_margin_rate;
  const double mm = gross * maintenance_margin_rate;
  const double available = equity - im;
  const double realised = a != nullptr ? a->realised_today : 0;
  Json m;
  m["availableFunds"] = num(cents(available));
  m["marginCallLevel"] = nullptr;
  m["riskLevel"] = num(cents(equity != 0 ? mm / equity : 0));
  m["openPl"] = num(cents(open_pl));
  m["cashBalance"] = num(cents(cash));
  m["equity"] = num(cents(equity));
  m["conversionRate"] = 1;
  m["reverseRiskLevel"] = nullptr;
  m["initialMargin"] = num(cents(im));
  m["availableBalance"] = num(cents(available));
  m["maintenanceMargin"] = num(cents(mm));
  m["netLiquidation"] = num(cents(equity));
  m["cashWithoutLoan"] = num(cents(std::max(cash, 0.0)));
  // Twice the available funds, the counterpart of the 50 % initial margin: 90625 available buys
  // 181250. Negative funds count as none.
  m["stockBuyingPower"] = num(cents(std::max(available, 0.0) * 2.0));
  m["settledFunds"] = num(cents(a != nullptr ? a->start_cash : 0));
  m["dayClosedPl"] = num(cents(realised));
  m["dayNetPl"] = num(cents(realised + open_pl));
  m["dayOpenPl"] = num(cents(open_pl));
  Json j;
  j["accountId"] = account_id;
  j["allMetrics"] = m;
  return j;
}

// Finds the text anywhere in the symbol or description, ignoring ASCII case. An empty text lists
// every instrument.
Json Market::suggest_body(const std::string& text) const {
  auto lower = [](std::string s) {
    // tolower() is undefined for negative values, which the bytes of non-ASCII descriptions can be
    // as plain char, hence the cast.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  const std::string t = lower(text);
  Json a = Json::array();
  for (const auto& d : instruments_) {
    if (!t.empty() && lower(d.symbol).find(t) == std::string::npos && lower(d.description).find(t) == std::string::npos)
      continue;
    a.push_back({{"id", d.id}, {"name", d.symbol}, {"description", d.description}, {"type", d.type}});
  }
  return Json{{"suggests", a}};
}

// Describes the order as it stands at the call, so status, fill fields and modified must be set
// before; fill() and reject() call it last. Here the quantity is unsigned and the side has a field
// of its own, unlike in order_json().
Json Market::trade_log_entry(const SimOrder& o, const std::string& reject_reason) const {
  const auto& d = instruments_[o.instrument];
  Json p;
  p["orderKey"] = o.chain_id;
  p["symbol"] = d.symbol;
  p["orderType"] = o.type;
  p["orderSide"] = o.buy ? "BUY" : "SELL";
  p["orderStatus"] = o.status;
  p["quantity"] = num(o.quantity);
  p["remainingQuantity"] = num(o.final() ? 0.0 : o.quantity - o.filled);
  p["filledQuantity"] = num(o.filled);
  p["filledPrice"] = o.fill_price ? Json(*o.fill_price) : Json("NaN");
  p["filledSize"] = num(o.filled);
  p["price"] = o.limit_ticks ? Json(price(o.instrument, *o.limit_ticks)) : Json("NaN");
  p["secondPrice"] = "NaN";
  p["orderTimeInForce"] = o.time_in_force;
  p["expiration"] = nullptr;
  p["instrumentType"] = d.type;
  p["positionCode"] = o.position_code;
  p["positionEffect"] = o.position_effect;
  p["protection"] = nullptr;
  p["openChainKey"] = o.chain_id;
  p["stopLossProtectionPrice"] = nullptr;
  p["takeProfitProtectionPrice"] = nullptr;
  p["rejectReason"] = reject_reason.empty()
                          ? Json(nullptr)
                          : Json{{"key", reject_reason}, {"parameters", Json::array()}, {"errorCode", 1}};
  p["refOrderType"] = nullptr;
  p["legs"] = nullptr;
  const SimAccount* a = find_account(o.account_id);
  Json e;
  e["principalLogin"] = login_;
  e["accountId"] = o.account_id;
  e["messageCategory"] = "TRADE_LOG";
  e["messageType"] = "ORDER";
  e["historyMessage"] = false;
  e["triggeredBeforeLogin"] = false;
  e["critical"] = false;
  e["timeStamp"] = o.modified;
  e["account"] = a != nullptr ? a->code : o.account_id;
  e["key"] = "order.status." + o.status;
  e["parametersTO"] = p;
  return e;
}

// Gathers every account with its metrics, orders and positions, and every quote by symbol. Cash
// and realised profit are added here because account_json() leaves them out.
Json Market::state_json() const {
  Json j;
  j["accounts"] = Json::array();
  for (const auto& a : accounts_) {
    Json x = account_json(a);
    x["cash"] = num(cents(a.cash));
    x["realisedToday"] = num(cents(a.realised_today));
    x["metrics"] = metrics_body(a.id)["allMetrics"];
    x["orders"] = orders_body(a.id);
    x["positions"] = positions_body(a.id);
    j["accounts"].push_back(x);
  }
  j["quotes"] = Json::object();
  for (std::size_t i = 0; i < instruments_.size(); ++i) j["quotes"][instruments_[i].symbol] = quote_json(i);
  return j;
}

void Market::seed_demo() {
  // A morning of trading on the first paper account: two opening fills, a partial close with a realised
  // gain, a cancelled order and a working limit order. The handlers are not set yet, so nothing is pushed.
  const std::string acct = "1001";
  const std::int64_t now = now_ms();
  // Stores an order directly, without the checks and matching of place(). A positive fill_ticks
  // executes it at that price whatever the quote says; 0 leaves it resting. The returned pointer
  // is good only until the next run().
  auto run = [&](const char* sym, const char* side, const char* type, double qty, std::optional<double> limit,
                 const char* effect, std::int64_t fill_ticks, std::int64_t minutes_ago) {
    const std::size_t i = *find_instrument(std::string(sym));
    SimOrder o;
    o.order_id = next_order_id_++;
    o.chain_id = std::to_string(o.order_id - 30000000);
    o.account_id = acct;
    o.instrument = i;
    o.type = type;
    o.buy = std::string(side) == "BUY";
    o.quantity = qty;
    if (limit) o.limit_ticks = ticks(i, *limit);
    o.position_effect = effect;
    o.created = o.modified = now - minutes_ago * 60000;
    if (SimPosition* p = position_for(acct, i); p != nullptr && std::string(effect) == "CLOSING")
      o.position_code = p->position_code;
    orders_.push_back(o);
    SimOrder& ref = orders_.back();
    if (fill_ticks > 0) {
      fill(ref, fill_ticks);
      // fill() stamps the present time, so order and position are moved back to 1.5 seconds after
      // the order's creation.
      ref.version = 2;
      ref.last_fill = ref.modified = ref.created + 1500;
      if (SimPosition* p = position_for(acct, i)) p->modified = ref.modified;
    }
    return &ref;
  };
  const auto aapl = instruments_[*find_instrument(std::string("AAPL"))].start_ticks;
  const auto tsla = instruments_[*find_instrument(std::string("TSLA"))].start_ticks;
  // Recent enough to fall inside the day's history request at almost any hour.
  run("AAPL", "BUY", "MARKET", 100, std::nullopt, "OPENING", aapl - 100, 40);
  run("TSLA", "SELL", "MARKET", 50, std::nullopt, "OPENING", tsla + 200, 32);
  // The limit of 590.00 is below the opening ask of 598.13. The status is set by hand because
  // cancel() would stamp the present time.
  SimOrder* cancelled = run("SPY", "BUY", "LIMIT", 10, 590.00, "OPENING", 0, 25);
  cancelled->status = "CANCELED";
  cancelled->status_description = "Canceled";
  cancelled->version = 2;
  cancelled->modified = cancelled->created + 120000;
  run("AAPL", "SELL", "MARKET", 20, std::nullopt, "CLOSING", aapl - 50, 15);
  // 18950 + 1500 ticks is a limit of 204.50, well above the opening bid, so the order rests until
  // the walk gets there.
  run("AAPL", "SELL", "LIMIT", 30, static_cast<double>(aapl + 1500) / 100.0, "CLOSING", 0, 8);
  for (auto& p : positions_) p.time = now - 40 * 60000;
}

// Fills the instrument list up to 500, then gives one account 50 filled buys and 250 limit orders,
// of which 83 keep working and 167 are cancelled. No random numbers are drawn, so the seeded
// prices are the same on every run.
void Market::seed_reference() {
  const std::string acct = "1001";
  const std::int64_t now = now_ms();
  for (int n = static_cast<int>(instruments_.size()); n < 500; ++n) {
    InstrumentDef d;
    d.id = 5000 + n;
    d.symbol = "SYM" + std::to_string(n);
    d.description = "Reference instrument " + std::to_string(n);
    d.type = "STOCK";
    d.subtype = "COMMON";
    d.currency = "USD";
    // Spreads the prices evenly: SYM100 starts at 1000 + 3700 = 4700 ticks.
    d.start_ticks = 1000 + 37 * n;
    d.trading_hours = "04:00-20:00 America/New_York";
    d.additional_fields = borrow(n % 2 == 0);
    instruments_.push_back(d);
    QuoteState q;
    q.bid = d.start_ticks;
    q.ask = d.start_ticks + d.spread_ticks;
    q.last = d.start_ticks;
    q.day_open = q.day_high = q.day_low = q.prev_close = d.start_ticks;
    q.date = now;
    // Pushed in the same pass as the instrument, which keeps the shared index valid.
    quotes_.push_back(q);
  }
  for (int n = 0; n < 300; ++n) {
    const std::size_t i = static_cast<std::size_t>(n < 50 ? n : n % 500);
    SimOrder o;
    o.order_id = next_order_id_++;
    o.chain_id = std::to_string(o.order_id - 30000000);
    o.account_id = acct;
    o.instrument = i;
    o.buy = n % 2 == 0 || n < 50;
    o.quantity = 100;
    // Creation times are one second apart, from 300 seconds ago up to one second ago, so the
    // stored sequence is also the order in time.
    o.created = o.modified = now - (300 - n) * 1000;
    if (n < 50) {
      // Opening fills: one position per instrument.
      o.type = "MARKET";
      orders_.push_back(o);
      SimOrder& ref = orders_.back();
      fill(ref, quotes_[i].ask);
      ref.version = 2;
      ref.last_fill = ref.modified = ref.created + 1500;
      continue;
    }
    o.type = "LIMIT";
    // Far from the market: these rest (or were cancelled) and never fill.
    o.limit_ticks = o.buy ? std::max<std::int64_t>(1, quotes_[i].bid / 2) : quotes_[i].ask * 2;
    // Every third order stays working: number 102, a buy on SYM102 with a bid of 4774, rests at
    // 2387.
    if (n % 3 != 0) {
      o.status = "CANCELED";
      o.status_description = "Canceled";
      o.version = 2;
      o.modified = o.created + 60000;
    }
    orders_.push_back(o);
  }
  for (auto& p : positions_) p.time = now - 40 * 60000;
}

}  // namespace ostrevan::sim
