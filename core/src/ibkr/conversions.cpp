/*
 * Turns decoded TWS messages into the shared trading records and holds the rules for order keys
 * and order status that those records rest on. An open order takes its key, type, time in force
 * and status word from the small mapping functions, and an instrument takes its type name and
 * quantity step the same way. Account summary rows are first reduced to one number per tag, from
 * which the metrics are then filled. Nothing is kept between calls except two constants built on
 * first use. Number text that does not parse leaves its field as it was instead of setting it to
 * zero.
 */
#include "ibkr/conversions.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <map>

namespace ostrevan::ibkr {

Account account_from_code(const std::string& code) {
  Account a;
  a.id = code;
  a.accountCode = code;
  // Searching backwards from index 0 can match only at the start, so this is a prefix test:
  // "DU123" is paper money, "U123" and "XDU1" are not.
  a.paperMoney = code.rfind("DU", 0) == 0;
  a.currency = "USD";  // until TWS names the account's base currency (its summary)
  return a;
}

Position position_from_report(const tws::PositionMessage& report) {
  Position p;
  const std::string con_id = std::to_string(report.contract.con_id);
  // The account is part of the uid because two accounts can hold the same contract; the position
  // key carries the contract id alone.
  p.uid = report.account + "-" + con_id;
  p.accountId = report.account;
  p.positionKey = PositionKey{con_id, con_id};
  p.symbol = report.contract.symbol;
  if (!report.contract.local_symbol.empty()) p.localSymbol = report.contract.local_symbol;
  if (!report.contract.sec_type.empty()) p.secType = report.contract.sec_type;
  if (!report.contract.currency.empty()) p.currency = report.contract.currency;
  p.quantity = report.position;
  // The quantity keeps its sign but the cost does not: a short of -100 at an average cost of 50
  // gives quantity -100 and cost 5000.
  p.cost = std::fabs(report.position) * report.avg_cost;
  p.costBasis = report.avg_cost;
  // A contract's size in units of its price (100 for most equity options), where TWS names it.
  if (!report.contract.multiplier.empty()) {
    char* end = nullptr;
    const double m = std::strtod(report.contract.multiplier.c_str(), &end);
    // The whole text must be a number: "100" is taken, while "100x" stops before the end. strtod
    // also reads "inf" and "nan", so those are ruled out here together with zero and negative
    // sizes, and the multiplier then stays as it was.
    if (end != report.contract.multiplier.c_str() && *end == '\0' && std::isfinite(m) && m > 0) p.multiplier = m;
  }
  return p;
}

std::string map_order_type(const std::string& code) {
  if (code == "MKT") return "MARKET";
  if (code == "LMT") return "LIMIT";
  if (code == "STP") return "STOP";
  if (code == "STP LMT") return "STOP_LIMIT";
  return code;
}

std::string map_tif(const std::string& tif) {
  if (tif == "GTC" || tif == "IOC" || tif == "GTD") return tif;
  return "DAY";
}

namespace {
// Upper case by the Unicode rules for the characters TWS status texts can hold: ASCII and the Latin-1
// supplement letters; other characters are kept.
std::string upper_case(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 'a' && c <= 'z') {
      out.push_back(static_cast<char>(c - 32));
    } else if (c == 0xC3 && i + 1 < s.size()) {
      // In UTF-8 the letters from U+00C0 to U+00FF are the byte C3 and one more byte, so they are
      // handled in pairs. A C3 that ends the text has no partner and is copied alone by the last
      // branch.
      const auto d = static_cast<unsigned char>(s[i + 1]);
      if (d == 0x9F) {  // sharp s becomes SS
        out += "SS";
      } else if (d >= 0xA0 && d <= 0xBE && d != 0xB7) {
        out.push_back(static_cast<char>(0xC3));
        // Small and capital letters lie 0x20 apart in this block: C3 A9 (e acute) becomes C3 89.
        // B7 is the division sign, not a letter, and BF (y with diaeresis) has its capital outside
        // the block, so both are kept.
        out.push_back(static_cast<char>(d - 0x20));
      } else {
        out.push_back(static_cast<char>(c));
        out.push_back(static_cast<char>(d));
      }
      // Steps over the second byte of the pair, which has been written already.
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}
}  // namespace

std::string map_order_status(const std::string& status) {
  if (status == "ApiPending" || status == "PendingSubmit" || status == "PreSubmitted") return "PENDING";
  if (status == "Submitted") return "WORKING";
  if (status == "Filled") return "FILLED";
  if (status == "Cancelled" || status == "ApiCancelled") return "CANCELLED";
  if (status == "Inactive") return "REJECTED";
  return upper_case(status);
}

std::string security_type_name(const std::string& code) {
  static const std::map<std::string, std::string, std::less<>> names = {
      {"STK", "Stock"},      {"OPT", "Option"},      {"FUT", "Future"},    {"IND", "Index"}, {"FOP", "FuturesOption"},
      {"CASH", "ForexPair"}, {"BAG", "Spread"},      {"WAR", "Warrant"},   {"BOND", "Bond"}, {"CMDTY", "Commodity"},
      {"NEWS", "News"},      {"FUND", "MutualFund"}, {"CRYPTO", "Crypto"}, {"CFD", "CFD"}};
  if (auto it = names.find(code); it != names.end()) return it->second;
  return "Other(\"" + code + "\")";
}

std::string order_key(std::int32_t client_id, std::int32_t order_id, std::int64_t perm_id) {
  // Client 2001 with order 7 gives "2001:7"; order 0 or -3 with permId 123 gives "perm-123". The
  // cancel path tells the two forms apart by the prefix and refuses the second.
  if (order_id > 0) return std::to_string(client_id) + ":" + std::to_string(order_id);
  return std::string(perm_key_prefix) + std::to_string(perm_id);
}

std::string visible_order_id(std::int32_t order_id, std::int64_t perm_id) {
  // Leaves the client id out, so orders of two API clients can show the same id here; order_key is
  // what tells them apart.
  if (order_id > 0) return std::to_string(order_id);
  return std::string(perm_key_prefix) + std::to_string(perm_id);
}

std::vector<Order> orders_of_account(std::vector<Order> orders, const std::string& account) {
  // An unset and an empty account both keep the order; the exact comparison runs only once a name
  // is known to be there.
  std::erase_if(orders, [&](const Order& o) { return o.account && !o.account->empty() && *o.account != account; });
  return orders;
}

bool is_terminal_status(const std::string& status) {
  // Compares the raw TWS words, not the results of map_order_status: "Cancelled" ends an order
  // here, "CANCELLED" does not.
  return status == "Filled" || status == "Cancelled" || status == "ApiCancelled" || status == "Inactive";
}

tws::OrderStatusMessage merged_status(const tws::OrderStatusMessage& prev, const tws::OrderStatusMessage& next) {
  // Drops the whole late message, its fill figures included. Only a step from an end back to
  // working is refused: a second terminal status still goes on to the merge below.
  if (is_terminal_status(prev.status) && !is_terminal_status(next.status)) return prev;
  tws::OrderStatusMessage out = next;
  // The three fill figures describe one moment and move together. With 60 filled and 40 remaining
  // known, a late status saying 50 and 50 keeps 60 and 40 but still brings its own status word.
  if (prev.filled > next.filled) {
    out.filled = prev.filled;
    out.remaining = prev.remaining;
    out.avg_fill_price = prev.avg_fill_price;
  }
  // A status that carries no permId must not wipe out one learned earlier.
  if (out.perm_id == 0) out.perm_id = prev.perm_id;
  return out;
}

Order convert_open_order(const tws::OpenOrderMessage& open, const tws::OrderStatusMessage* status) {
  Order o;
  o.account = open.account;
  o.orderId = visible_order_id(open.order_id, open.perm_id);
  o.orderChainId = order_key(open.client_id, open.order_id, open.perm_id);
  o.type = map_order_type(open.order_type);
  o.instrument = open.contract.symbol;
  // The contract itself: TWS lists an option (or a future) under its underlying's symbol.
  if (open.contract.con_id > 0) o.instrumentId = std::to_string(open.contract.con_id);
  if (!open.contract.local_symbol.empty()) o.localSymbol = open.contract.local_symbol;
  if (!open.contract.sec_type.empty()) o.secType = open.contract.sec_type;
  if (!open.contract.currency.empty()) o.currency = open.contract.currency;
  // A separate status message takes precedence over the status inside the open order. Without one,
  // the filled, remaining and average price fields are left alone below.
  o.status = map_order_status(status ? status->status : open.status);
  // Whatever is not exactly "BUY" counts as a sale, so a short sale sent as "SSHORT" comes out as
  // SELL.
  o.side = open.action == "BUY" ? "BUY" : "SELL";
  o.tif = map_tif(open.tif);
  o.timeInForce = o.tif;
  o.quantity = open.total_quantity;
  // TWS writes 0.0 for a market order's limit price: only a limit-priced order type has one.
  if (open.lmt_price && (open.order_type == "LMT" || open.order_type == "STP LMT" || *open.lmt_price != 0.0)) {
    o.limitPrice = open.lmt_price;
  }
  if (status) {
    o.filledQuantity = status->filled;
    o.remainingQuantity = status->remaining;
    // Before the first fill the average is 0, which must not be shown as a price.
    if (status->avg_fill_price > 0) o.averagePrice = status->avg_fill_price;
  }
  return o;
}

std::optional<double> parse_decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  double v = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  // All of the text must be consumed, so "12 " and "1,000" fail. from_chars ignores the locale and
  // takes no leading space or plus sign; "inf" and "nan" do parse and are turned away by the
  // finite check.
  if (r.ec != std::errc() || r.ptr != text.data() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

const std::string& summary_tags() {
  // Never destroyed: the update threads are never joined, so one may still ask for the tags while the
  // process ends and its statics go.
  static const std::string& tags = *new std::string(
      "AccountType,NetLiquidation,TotalCashValue,SettledCash,AccruedCash,BuyingPower,EquityWithLoanValue,"
      "PreviousEquityWithLoanValue,GrossPositionValue,RegTEquity,RegTMargin,SMA,InitMarginReq,MaintMarginReq,"
      "AvailableFunds,ExcessLiquidity,Cushion,FullInitMarginReq,FullMaintMarginReq,FullAvailableFunds,"
      "FullExcessLiquidity,LookAheadNextChange,LookAheadInitMarginReq,LookAheadMaintMarginReq,"
      "LookAheadAvailableFunds,LookAheadExcessLiquidity,HighestSeverity,DayTradesRemaining,Leverage,$LEDGER:ALL");
  return tags;
}

std::optional<AccountMetrics> metrics_from_summary(const std::vector<tws::AccountSummaryRow>& rows,
                                                   const std::string& account) {
  auto rank = [](const std::string& currency) { return currency == "BASE" ? 2 : currency == "USD" ? 1 : 0; };
  struct Pick {
    double value = 0;
    int rank = -1;
  };
  std::map<std::string, Pick, std::less<>> picked;
  for (const auto& row : rows) {
    if (row.account != account) continue;
    const auto value = parse_decimal(row.value);
    // Skipping before the map is touched keeps tags with text values, such as AccountType, out of
    // it, so an empty map means that no number was found.
    if (!value) continue;
    Pick& p = picked[row.tag];
    const int r = rank(row.currency);
    // A new entry starts at rank -1, so the first row is taken whatever its currency. With EUR 5,
    // BASE 11, then USD 6 the result is 11, since USD ranks lower; on equal rank the later row
    // replaces the earlier.
    if (r >= p.rank) p = Pick{*value, r};
  }
  if (picked.empty()) return std::nullopt;
  auto get = [&](std::string_view tag) -> std::optional<double> {
    if (auto it = picked.find(tag); it != picked.end()) return it->second.value;
    return std::nullopt;
  };
  AccountMetrics m;
  m.availableFunds = get("AvailableFunds");
  // This tag and RealizedPnL are not requested by name: they arrive with the $LEDGER:ALL rows,
  // once per currency, which is why the ranking above is needed.
  m.openPl = get("UnrealizedPnL");
  m.equity = get("EquityWithLoanValue");
  m.initialMargin = get("InitMarginReq");
  m.maintenanceMargin = get("MaintMarginReq");
  m.netLiquidation = get("NetLiquidation");
  m.cashWithoutLoan = get("TotalCashValue");
  m.stockBuyingPower = get("BuyingPower");
  m.dayClosedPl = get("RealizedPnL");
  return m;
}

std::map<std::string, std::string> base_currencies(const std::vector<tws::AccountSummaryRow>& rows) {
  std::map<std::string, std::string> out;
  for (const auto& row : rows) {
    if (row.tag != "NetLiquidation" || row.currency.empty() || row.currency == "BASE") continue;
    // An account with no usable row gets no entry, so a lookup must allow for a missing one; of
    // several rows the last wins.
    out[row.account] = row.currency;
  }
  return out;
}

SymbolMatch symbol_match_from(const tws::ContractDescription& d) {
  SymbolMatch m;
  m.instrument_id = std::to_string(d.con_id);
  m.symbol = d.symbol;
  if (!d.description.empty()) m.description = d.description;
  m.type = security_type_name(d.sec_type);
  return m;
}

std::optional<double> order_size_step(const tws::ContractDetailsMessage& d) {
  const std::string& type = d.contract.sec_type;
  // Currencies and crypto trade in fractions through the API; every other kind only in whole units (TWS refuses a
  // fractional-sized order from an API client with error 10243, whatever the contract's own size rules allow).
  const bool fractional = type == "CASH" || type == "CRYPTO";
  double step = 0;
  // The order is a preference, not a search for the smaller value: the minimum size counts only
  // when the increment is missing, not finite or not positive.
  for (const auto& v : {d.size_increment, d.min_size}) {
    if (v && std::isfinite(*v) && *v > 0) {
      step = *v;
      break;
    }
  }
  if (fractional) return step > 0 ? std::optional<double>(step) : std::nullopt;
  // A stock with an increment of 0.0001 gets a step of 1, a contract with an increment of 5 keeps
  // 5, and one without rules gets 1 because step is still 0.
  return std::max(step, 1.0);
}

Instrument instrument_from_details(const tws::ContractDetailsMessage& d) {
  Instrument i;
  i.id = std::to_string(d.contract.con_id);
  i.symbol = d.contract.symbol;
  // Contract details carry no separate description: the long name is the description.
  i.description = d.long_name;
  i.type = security_type_name(d.contract.sec_type);
  i.currency = d.contract.currency;
  // A tick of 0 would be useless as a price step, so the increment is then left unset.
  if (d.min_tick > 0) i.priceIncrement = d.min_tick;
  if (const auto step = order_size_step(d)) i.quantityIncrement = step;
  i.multiplier = parse_decimal(d.contract.multiplier);
  if (!d.trading_hours.empty()) {
    std::string joined;
    for (const auto& e : d.trading_hours) {
      if (!joined.empty()) joined += "; ";
      joined += e;
    }
    i.tradingHours = joined;
  }
  return i;
}

}  // namespace ostrevan::ibkr
