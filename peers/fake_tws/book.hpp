// The gateway's simulated login: managed accounts, instruments with moving quotes, positions, orders,
// executions and the account figures derived from them. Plain data and the rules that change it; no sockets.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace ostrevan::fake_tws {

struct Instrument {
  std::string symbol;  // a derivative's is its underlying's, as the workstation reports it
  int con_id = 0;
  std::string primary_exchange;
  std::string long_name;
  std::string industry;
  std::string category;
  double min_tick = 0.01;
  bool live_data = true;  // false: the login has no live market-data subscription for it
  // Derivatives (stocks leave these as they are).
  std::string sec_type = "STK";
  std::string local_symbol;  // empty: the symbol
  std::string expiry;        // lastTradeDateOrContractMonth
  double strike = 0;
  std::string right;
  std::string multiplier;                // empty: 1
  std::string order_exchange = "SMART";  // where an order for it may go
  std::string position_exchange;         // what position reports carry (empty for futures)

  // What the book knows it by: the local symbol (a stock's is its symbol).
  const std::string& key() const { return local_symbol.empty() ? symbol : local_symbol; }
  double factor() const;
  bool stock() const { return sec_type == "STK"; }
};

struct Quote {
  double bid = 0, ask = 0, last = 0;
  double bid_size = 100, ask_size = 100, last_size = 100;
  double high = 0, low = 0, close = 0, open = 0;
  double volume = 0;
};

struct PositionRec {
  std::string account;
  std::string symbol;
  double quantity = 0;  // signed; 0 for a position closed earlier the same day
  double avg_cost = 0;
};

struct OrderRec {
  int order_id = 0;   // 0 for an order entered by hand in the workstation
  int client_id = 0;  // 0 for a manual order
  long long perm_id = 0;
  std::string account;
  std::string symbol;
  std::string action;  // BUY, SELL, SSHORT
  double quantity = 0;
  std::string order_type;  // MKT, LMT, STP, ...
  std::optional<double> limit_price;
  std::optional<double> aux_price;
  std::string tif = "DAY";
  std::string order_ref;
  bool transmit = true;
  std::string status = "PreSubmitted";
  double filled = 0;
  double avg_fill_price = 0;
  double last_fill_price = 0;
  std::string why_held;  // "locate" while a short sale waits for shares

  double remaining() const { return quantity - filled; }
  bool terminal() const {
    return status == "Filled" || status == "Cancelled" || status == "ApiCancelled" || status == "Inactive";
  }
};

struct Execution {
  std::string exec_id;
  int order_id = 0;
  int client_id = 0;
  long long perm_id = 0;
  std::string account;
  std::string symbol;
  std::string side;  // BOT or SLD
  double shares = 0;
  double price = 0;
  double cum_qty = 0;
  double avg_price = 0;
  std::string time;  // "yyyyMMdd  HH:mm:ss"
  double commission = 0;
  std::optional<double> realized;  // unset for an opening trade
};

struct AccountCash {
  double usd = 0;  // cash in USD
  double eur = 0;  // cash in EUR (the ledger's second currency)
  double realized_today = 0;
};

// One account-summary row: account, tag, value, currency.
struct SummaryRow {
  std::string account;
  std::string tag;
  std::string value;
  std::string currency;
};

class Book {
 public:
  // Accounts in the order the gateway reports them. `seed` drives the quote walk.
  Book(std::vector<std::string> accounts, unsigned seed);

  // Seeds positions and orders: a long and a short position and a closed (size 0) one in the first account,
  // one position in the second, resting API orders of another client, and two orders entered by hand
  // (order id 0, distinct permIds). With `derivatives`: an AAPL option and an ES future position too.
  void seed_demo(bool derivatives = false);

  const std::vector<std::string>& accounts() const { return accounts_; }
  bool has_account(const std::string& a) const;

  // By key (a stock's symbol, a derivative's local symbol) or by conId.
  const Instrument* instrument(const std::string& key) const;
  const Instrument* instrument_by_id(int con_id) const;
  // Adds an option on AAPL and an E-mini future, each listed under its underlying's symbol.
  void add_derivatives();
  const std::vector<Instrument>& instruments() const { return instruments_; }
  void set_live_data(const std::string& symbol, bool live);
  Quote& quote(const std::string& symbol);

  std::vector<PositionRec>& positions() { return positions_; }
  PositionRec& position(const std::string& account, const std::string& symbol);
  std::vector<OrderRec>& orders() { return orders_; }
  OrderRec* find_order(int client_id, int order_id);
  OrderRec* find_by_perm(long long perm_id);
  std::vector<Execution>& executions() { return executions_; }

  long long next_perm_id() { return next_perm_id_++; }
  // Largest order id a client id has used so far (0 when none).
  int last_order_id(int client_id) const;
  void use_order_id(int client_id, int order_id);
  int first_order_id() const { return first_order_id_; }
  void set_first_order_id(int id) { first_order_id_ = id; }

  // Fills `qty` of the order at `price`: updates the order, the position, the cash and the realized P&L, and
  // records the execution (returned).
  Execution fill(OrderRec& order, double qty, double price, const std::string& time_text);
  // The price a marketable order would fill at now, or nullopt when it would rest.
  std::optional<double> marketable_price(const OrderRec& order) const;

  // One step of the quote walk for every instrument; returns the symbols whose quote changed.
  std::vector<std::string> step_quotes();

  double unrealized(const std::string& account) const;
  double realized(const std::string& account) const;
  // Rows for the requested tags (comma list) of every account, ledger rows per currency for $LEDGER:ALL.
  std::vector<SummaryRow> summary(const std::string& tags, bool ledger_account_all) const;
  // The currency of the accounts' own figures (USD unless set).
  void set_base_currency(std::string ccy) { base_currency_ = ccy.empty() ? "USD" : std::move(ccy); }

 private:
  double mark(const std::string& symbol) const;
  double factor_of(const std::string& key) const;
  double net_liquidation(const std::string& account) const;
  double gross_position_value(const std::string& account) const;

  std::vector<std::string> accounts_;
  std::vector<Instrument> instruments_;
  std::map<std::string, Quote> quotes_;
  std::vector<PositionRec> positions_;
  std::vector<OrderRec> orders_;
  std::vector<Execution> executions_;
  std::map<std::string, AccountCash> cash_;
  std::map<int, int> last_order_id_;
  long long next_perm_id_ = 1876543210;  // close to 2^31, as real permIds are now
  int first_order_id_ = 1;
  int exec_seq_ = 1;
  std::mt19937 rng_;
  std::string base_currency_ = "USD";
};

// EUR value in USD used by the ledger rows.
inline constexpr double kEurUsd = 1.08;

}  // namespace ostrevan::fake_tws
