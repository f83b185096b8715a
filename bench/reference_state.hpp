/*
 * Builds an AppState from fixed formulas over an index, with no clock or random source, so each
 * call gives the same values and runs can be compared. The records are tied together by that
 * index: position, order, price and instrument i name the same symbol through symbol_of, and a
 * position's instrument id matches the instrument's. reference_state assembles them and returns by
 * value, so a caller may change its copy freely.
 */
#pragma once
// The reference trading state of the benchmarks: 3 accounts, 50 positions, 300 one-leg orders, 500
// instruments with two additional fields each, 500 prices. Values look like a busy day, not like zeros, so
// number and string output costs what it costs in use.

#include <string>
#include <vector>

#include "model/records.hpp"

namespace ostrevan::bench {

inline std::string symbol_of(int i) { return "SYM" + std::to_string(i); }

// The remainders of i choose the variant. Order 3 is a LIMIT BUY, still WORKING, with 103
// remaining and none filled; order 4 is a MARKET SELL, COMPLETED, with 104 filled. status,
// finalStatus and the filled and remaining amounts all test i % 3 and must change together.
inline Order reference_order(int i, const std::string& account) {
  Order o;
  o.account = account;
  o.orderId = std::to_string(700000 + i);
  o.orderCode = "OC-" + std::to_string(i);
  o.version = 3;
  o.clientOrderId = "web-" + std::to_string(1000000 + i);
  o.actionCode = "NEW";
  o.legCount = 1;
  o.type = i % 2 ? "LIMIT" : "MARKET";
  o.instrument = symbol_of(i % 500);
  o.status = i % 3 ? "COMPLETED" : "WORKING";
  o.finalStatus = i % 3 != 0;
  o.side = i % 2 ? "BUY" : "SELL";
  o.tif = "DAY";
  OrderLeg leg;
  leg.instrument = o.instrument;
  leg.positionEffect = i % 4 ? "OPENING" : "CLOSING";
  leg.price = 100.25 + i * 0.01;
  leg.legRatio = 1;
  leg.quantity = 100 + i;
  leg.filledQuantity = i % 3 ? 100.0 + i : 0.0;
  leg.remainingQuantity = i % 3 ? 0.0 : 100.0 + i;
  leg.averagePrice = 100.2734 + i * 0.013;
  o.legs = std::vector<OrderLeg>{leg};
  o.issueTime = "2024-03-01T14:30:05Z";
  o.transactionTime = "2024-03-01T14:31:17Z";
  o.orderChainId = std::to_string(900000 + i);
  // The sign follows the side, so order 4 has -104 here, while its leg keeps a positive 104.
  o.quantity = i % 2 ? 100.0 + i : -(100.0 + i);
  o.limitPrice = i % 2 ? std::optional<double>(100.25 + i * 0.01) : std::nullopt;
  o.averagePrice = leg.averagePrice;
  o.filledQuantity = leg.filledQuantity;
  o.remainingQuantity = leg.remainingQuantity;
  o.timeInForce = "DAY";
  o.createdTime = 1709303405000 + i;
  return o;
}

inline Instrument reference_instrument(int i) {
  Instrument in;
  in.id = std::to_string(5000 + i);
  in.symbol = symbol_of(i);
  in.description = "Reference Holdings Incorporated Class A " + std::to_string(i);
  in.type = "STOCK";
  in.subtype = "COMMON";
  in.currency = "USD";
  in.currencyPrecision = 2;
  in.precision = 2;
  in.pipsSize = 0.01;
  in.quantityIncrement = 1;
  in.quantityPrecision = 0;
  in.priceIncrement = 0.01;
  in.lotSize = 1;
  in.multiplier = 1;
  in.open = true;
  in.tradingHours = "09:30-16:00 America/New_York";
  // The divisors differ so that the two flags vary independently: instrument 5 has false and true,
  // instrument 35 has false twice.
  in.additionalFields = std::map<std::string, std::string>{{"VELOCITY_EASY_TO_BORROW", i % 5 ? "true" : "false"},
                                                           {"VISION_EASY_TO_BORROW", i % 7 ? "true" : "false"}};
  return in;
}

// The id 5000 + i is the one reference_instrument gives the same index. Even indexes are short,
// odd ones long: 0 gives -50, 1 gives 200.
inline Position reference_position(int i, const std::string& account) {
  Position p;
  p.uid = "pos-" + std::to_string(i);
  p.accountId = account;
  p.positionKey = PositionKey{std::to_string(5000 + i), "PC-" + std::to_string(i)};
  p.quantity = i % 2 ? 100.0 * (i + 1) : -50.0 * (i + 1);
  p.cost = 10234.56 + i;
  p.costBasis = 102.3456 + i;
  p.openCost = 10234.56 + i;
  p.marginRate = 0.25;
  p.time = 1709303405000 + i;
  p.modifiedTime = 1709303465000 + i;
  p.userLogin = "trader";
  p.symbol = symbol_of(i);
  return p;
}

inline PriceQuote reference_price(int i) {
  return PriceQuote{symbol_of(i), 100.12 + i * 0.01, 100.14 + i * 0.01, 100.13 + i * 0.01, 1709303405123 + i};
}

inline AppState reference_state() {
  AppState s;
  for (const char* id : {"ACC-1001", "ACC-1002", "ACC-1003"}) {
    s.accounts.push_back(
        Account{id, std::string("CODE-") + id, true, "MARGIN", std::vector<std::string>{"STOCK", "OPTION"}, "USD"});
  }
  s.current_account = s.accounts[0];
  AccountMetrics m;
  m.availableFunds = 125000.5;
  m.openPl = -1234.75;
  m.equity = 250000.25;
  m.initialMargin = 50000;
  m.maintenanceMargin = 40000;
  m.netLiquidation = 250100.1;
  m.cashWithoutLoan = 100000;
  m.stockBuyingPower = 500000.5;
  m.settledFunds = 99000;
  m.dayClosedPl = 812.33;
  m.dayNetPl = -422.42;
  m.dayOpenPl = -1234.75;
  s.metrics = m;
  // Positions and orders all belong to the first account, which is also the current one; the other
  // two have none.
  for (int i = 0; i < 50; ++i) s.positions.push_back(reference_position(i, "ACC-1001"));
  for (int i = 0; i < 300; ++i) s.orders.push_back(reference_order(i, "ACC-1001"));
  for (int i = 0; i < 500; ++i) s.instruments.push_back(reference_instrument(i));
  for (int i = 0; i < 500; ++i) s.prices.emplace(symbol_of(i), reference_price(i));
  s.connected = true;
  s.status = "Connected";
  return s;
}

}  // namespace ostrevan::bench
