// The simulated market behind the platform simulator: accounts, instruments with moving quotes, a small matching
// engine, positions with average cost, account figures and the orders of the session, plus the JSON bodies the
// push stream and the REST replies carry.
//
// Not thread-safe: the simulator drives it from its one io_context thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace ostrevan::sim {

using Json = nlohmann::ordered_json;

struct InstrumentDef {
  std::int64_t id = 0;
  std::string symbol;
  std::string description;
  std::string type;
  std::string subtype;
  std::string currency;
  std::optional<std::string> base_currency;
  int precision = 2;  // price decimals; prices are kept as whole ticks of 10^-precision
  std::int64_t lot_size = 1;
  std::int64_t quantity_increment = 1;
  std::string trading_hours;
  std::vector<std::pair<std::string, std::string>> additional_fields;  // empty: null on the wire
  std::int64_t start_ticks = 0;
  std::int64_t spread_ticks = 1;
};

struct QuoteState {
  std::int64_t bid = 0;  // ticks
  std::int64_t ask = 0;
  std::int64_t last = 0;
  std::int64_t date = 0;  // the `date` member of the last QUOTE sent for it
  std::int64_t day_open = 0, day_high = 0, day_low = 0, prev_close = 0;
  std::int64_t volume = 0;
};

struct SimAccount {
  std::string id;
  std::string code;
  bool paper = true;
  std::string currency = "USD";
  double start_cash = 0;  // cash at the start of the day (settled)
  double cash = 0;
  double realised_today = 0;
};

struct SimOrder {
  std::int64_t order_id = 0;
  std::string chain_id;
  std::int64_t version = 1;
  std::string account_id;
  std::size_t instrument = 0;
  std::string type;  // MARKET, LIMIT, STOP, STOP_LIMIT
  bool buy = true;
  double quantity = 0;  // magnitude
  std::optional<std::int64_t> limit_ticks;
  std::optional<std::int64_t> stop_ticks;
  std::string time_in_force = "DAY";
  std::string status = "PLACED";
  std::string status_description;
  std::string position_effect = "OPENING";
  std::string position_code;
  std::optional<std::string> request_id;
  double filled = 0;
  std::optional<double> fill_price;
  double closed_pl = 0;
  bool stop_triggered = false;
  std::int64_t created = 0;
  std::int64_t modified = 0;
  std::optional<std::int64_t> last_fill;

  bool final() const { return status == "FILLED" || status == "CANCELED" || status == "REJECTED"; }
};

struct SimPosition {
  std::string uid;
  std::string account_id;
  std::string position_code;
  std::size_t instrument = 0;
  double quantity = 0;  // signed
  double average = 0;   // average cost per unit
  double pl_closed = 0;
  std::int64_t time = 0;
  std::int64_t modified = 0;
};

// What a caller asks for; the REST layer fills it from either body form.
struct OrderRequest {
  std::string account_id;
  std::optional<std::int64_t> instrument_id;
  std::string symbol;
  std::string side;  // "BUY"/"SELL"; empty: from the sign of quantity
  std::string type;
  double quantity = 0;  // signed as sent
  std::optional<double> limit_price;
  std::optional<double> stop_price;
  std::string time_in_force = "DAY";
  std::string position_effect = "OPENING";
  std::string position_code;
  std::optional<std::string> request_id;
};

struct OrderResult {
  int http_status = 200;  // 200 even for an order the engine rejects: the rejection travels on the stream
  std::string message;    // error text for a non-200 status
  std::int64_t order_id = 0;
};

class Market {
 public:
  // Called after every change of an account's orders or positions: the account, the orders that changed.
  using ChangeHandler = std::function<void(const std::string& account_id, const std::vector<std::int64_t>& orders)>;
  // Called with one trade-log entry (a MESSAGE body element) after a fill or a rejection.
  using TradeLogHandler = std::function<void(const std::string& account_id, Json entry)>;

  Market(std::uint64_t seed, std::string live_account, std::string login);

  // Seeds paper account positions and orders for the demo.
  void seed_demo();
  // Seeds the benchmarks' busy day: instruments SYM6..SYM499 beside the usual six, 50 positions and 300
  // orders (filled, cancelled, working far from the market) on the first paper account.
  void seed_reference();

  void on_change(ChangeHandler h) { on_change_ = std::move(h); }
  void on_trade_log(TradeLogHandler h) { on_trade_log_ = std::move(h); }

  const std::vector<SimAccount>& accounts() const { return accounts_; }
  const SimAccount* find_account(const std::string& id) const;
  const std::vector<InstrumentDef>& instruments() const { return instruments_; }
  const QuoteState& quote(std::size_t i) const { return quotes_[i]; }
  std::optional<std::size_t> find_instrument(const std::string& symbol) const;
  std::optional<std::size_t> find_instrument(std::int64_t id) const;

  // Moves one instrument's quote a random step and runs the resting orders of that instrument against it.
  // `date` is the stamp the QUOTE message will carry. Returns the instrument index.
  std::size_t step_quote(std::int64_t date);
  // Sets one instrument's quote (prices in the instrument's units) and runs its resting orders against it.
  void set_quote(std::size_t i, double bid, double ask, std::int64_t date);

  OrderResult place(const OrderRequest& r);
  OrderResult cancel(const std::string& account_id, const std::string& chain_id);
  // Closes the whole position given by code (or, when the code matches none, by symbol) with a market order.
  OrderResult close_position(const std::string& account_id, const std::string& position_code,
                             const std::string& symbol);

  // --- JSON bodies ---
  Json account_json(const SimAccount& a) const;
  Json accounts_body(const std::optional<std::string>& current) const;
  Json instrument_json(std::size_t i) const;
  Json instrument_info_json(std::size_t i) const;
  Json limits_json(std::size_t from, std::size_t to) const;
  Json quote_json(std::size_t i) const;
  Json trade_json(std::size_t i, std::int64_t qty, int direction, std::int64_t time) const;
  Json summary_json(std::size_t i) const;
  Json order_json(const SimOrder& o) const;
  // Orders of an account created within [from, to] (epoch ms), oldest first.
  Json orders_body(const std::string& account_id, std::int64_t from = INT64_MIN, std::int64_t to = INT64_MAX) const;
  Json orders_body(const std::string& account_id, const std::vector<std::int64_t>& ids) const;
  Json positions_body(const std::string& account_id) const;
  Json position_metrics_body(const std::string& account_id) const;
  Json metrics_body(const std::string& account_id) const;
  Json suggest_body(const std::string& text) const;
  Json state_json() const;

  static std::int64_t now_ms();

 private:
  double price(std::size_t i, std::int64_t ticks) const;
  std::int64_t ticks(std::size_t i, double price) const;
  double mark(std::size_t i) const;
  SimAccount* account(const std::string& id);
  SimOrder* order_by_chain(const std::string& account_id, const std::string& chain_id);
  SimPosition* position_for(const std::string& account_id, std::size_t instrument);
  // A marketable order fills at the quote; a resting order that a later quote crosses fills at its limit.
  void try_fill(SimOrder& o, bool resting);
  void fill(SimOrder& o, std::int64_t price_ticks);
  void reject(SimOrder& o, const std::string& why);
  void emit(const SimOrder& o);
  Json trade_log_entry(const SimOrder& o, const std::string& reject_reason) const;
  std::string new_position_code(std::size_t instrument);

  std::mt19937_64 rng_;
  std::string login_;
  std::vector<SimAccount> accounts_;
  std::vector<InstrumentDef> instruments_;
  std::vector<QuoteState> quotes_;
  std::vector<SimOrder> orders_;
  std::vector<SimPosition> positions_;
  std::int64_t next_order_id_ = 38700001;
  std::int64_t next_position_ = 1;
  ChangeHandler on_change_;
  TradeLogHandler on_trade_log_;
};

}  // namespace ostrevan::sim
