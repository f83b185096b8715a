#pragma once
// The trading records shared by the connectors, the state store, the shell, the journal and the page.
// Plain copyable values; almost every field is optional because brokers send partial objects.
// JSON writing lives in model/json_write.hpp, readable debug forms in model/debug_form.hpp; the DXtrade
// connector reads its platform's JSON into these records (dxtrade/platform/json_read.hpp).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

namespace ostrevan {

// An arbitrary JSON value kept as a parsed tree ("any JSON" fields, passed through untouched).
using AnyJson = nlohmann::json;

// Each record's fields are listed once, in field order, as F(type, name, reading mode, written form); the
// struct's members, the JSON reader, the JSON writer and the debug form are all made from that list (see
// model/describe.hpp), so a new field is one line here. Reading modes (json_read.hpp): `strict`, `lenient`
// (numbers), `text_or_number`, `any`; a member that is not optional must be present when read. Written forms:
// `written`, `when_present` (written, and shown in the debug form, only when present; never a record's first
// field), or `read_only` (read, kept for the program, never written to the page).
// Types are spelled without a top-level comma (TextMap) because they are macro arguments.
using TextList = std::vector<std::string>;
using TextMap = std::map<std::string, std::string>;

#define OSTREVAN_RECORD_MEMBER(type, name, mode, form) type name{};

#define OSTREVAN_ACCOUNT_FIELDS(F)                             \
  F(std::string, id, strict, written)                          \
  F(std::optional<std::string>, accountCode, strict, written)  \
  F(std::optional<bool>, paperMoney, strict, written)          \
  F(std::optional<std::string>, cashType, strict, written)     \
  F(std::optional<TextList>, tradeAssetTypes, strict, written) \
  F(std::optional<std::string>, currency, strict, written)
struct Account {
  OSTREVAN_ACCOUNT_FIELDS(OSTREVAN_RECORD_MEMBER)
  bool operator==(const Account&) const = default;
};

// The account as the DXtrade stream delivers it; `id` may be any JSON value (null included) but must be there.
#define OSTREVAN_DXTRADE_ACCOUNT_FIELDS(F)                     \
  F(AnyJson, id, any, written)                                 \
  F(std::optional<std::string>, accountCode, strict, written)  \
  F(std::optional<bool>, paperMoney, strict, written)          \
  F(std::optional<std::string>, cashType, strict, written)     \
  F(std::optional<TextList>, tradeAssetTypes, strict, written) \
  F(std::optional<std::string>, currency, strict, written)
struct DxTradeAccount {
  OSTREVAN_DXTRADE_ACCOUNT_FIELDS(OSTREVAN_RECORD_MEMBER)
  bool operator==(const DxTradeAccount&) const = default;
};

#define OSTREVAN_ACCOUNT_METRICS_FIELDS(F)                     \
  F(std::optional<double>, availableFunds, strict, written)    \
  F(std::optional<double>, openPl, strict, written)            \
  F(std::optional<double>, equity, strict, written)            \
  F(std::optional<double>, initialMargin, strict, written)     \
  F(std::optional<double>, maintenanceMargin, strict, written) \
  F(std::optional<double>, netLiquidation, strict, written)    \
  F(std::optional<double>, cashWithoutLoan, strict, written)   \
  F(std::optional<double>, stockBuyingPower, strict, written)  \
  F(std::optional<double>, settledFunds, strict, written)      \
  F(std::optional<double>, dayClosedPl, strict, written)       \
  F(std::optional<double>, dayNetPl, strict, written)          \
  F(std::optional<double>, dayOpenPl, strict, written)
struct AccountMetrics {
  OSTREVAN_ACCOUNT_METRICS_FIELDS(OSTREVAN_RECORD_MEMBER)
  bool operator==(const AccountMetrics&) const = default;
};

#define OSTREVAN_POSITION_KEY_FIELDS(F)                                \
  F(std::optional<std::string>, instrumentId, text_or_number, written) \
  F(std::optional<std::string>, positionCode, strict, written)
struct PositionKey {
  OSTREVAN_POSITION_KEY_FIELDS(OSTREVAN_RECORD_MEMBER)
  bool operator==(const PositionKey&) const = default;
};

#define OSTREVAN_POSITION_FIELDS(F)                                \
  F(std::optional<std::string>, uid, strict, written)              \
  F(std::optional<std::string>, accountId, strict, written)        \
  F(std::optional<PositionKey>, positionKey, strict, written)      \
  F(std::optional<double>, quantity, strict, written)              \
  F(std::optional<double>, cost, strict, written)                  \
  F(std::optional<double>, costBasis, strict, written)             \
  F(std::optional<double>, openCost, strict, written)              \
  F(std::optional<double>, marginRate, strict, written)            \
  F(std::optional<std::int64_t>, time, strict, written)            \
  F(std::optional<std::int64_t>, modifiedTime, strict, written)    \
  F(std::optional<std::string>, userLogin, strict, written)        \
  F(std::optional<AnyJson>, takeProfit, any, written)              \
  F(std::optional<AnyJson>, stopLoss, any, written)                \
  F(std::optional<std::string>, symbol, strict, written)           \
  F(std::optional<std::string>, localSymbol, strict, when_present) \
  F(std::optional<std::string>, secType, strict, when_present)     \
  F(std::optional<std::string>, currency, strict, when_present)    \
  F(std::optional<double>, multiplier, lenient, when_present)
struct Position {
  OSTREVAN_POSITION_FIELDS(OSTREVAN_RECORD_MEMBER)
  bool operator==(const Position&) const = default;
};

#define OSTREVAN_ORDER_LEG_FIELDS(F)                             \
  F(std::optional<std::string>, instrument, strict, written)     \
  F(std::optional<std::string>, positionEffect, strict, written) \
  F(std::optional<double>, price, lenient, written)              \
  F(std::optional<double>, legRatio, lenient, written)           \
  F(std::optional<double>, quantity, lenient, written)           \
  F(std::optional<double>, filledQuantity, lenient, written)     \
  F(std::optional<double>, remainingQuantity, lenient, written)  \
  F(std::optional<double>, averagePrice, lenient, written)
struct OrderLeg {
  OSTREVAN_ORDER_LEG_FIELDS(OSTREVAN_RECORD_MEMBER)
  bool operator==(const OrderLeg&) const = default;
};

// Written to the page in this order; the last four are read only, kept to complete the time texts. The contract
// fields after `statusReason` (the broker's instrument id, local symbol, security type and currency of what the
// order trades) are written only where the connector knows them: TWS lists an option under its underlying's
// symbol, so the symbol alone does not say which contract an order trades.
#define OSTREVAN_ORDER_FIELDS(F)                                            \
  F(std::optional<std::string>, account, strict, written)                   \
  F(std::optional<std::string>, orderId, text_or_number, written)           \
  F(std::optional<std::string>, orderCode, strict, written)                 \
  F(std::optional<std::int64_t>, version, strict, written)                  \
  F(std::optional<std::string>, clientOrderId, strict, written)             \
  F(std::optional<std::string>, actionCode, strict, written)                \
  F(std::optional<std::int64_t>, legCount, strict, written)                 \
  F(std::optional<std::string>, type, strict, written)                      \
  F(std::optional<std::string>, instrument, strict, written)                \
  F(std::optional<std::string>, status, strict, written)                    \
  F(std::optional<bool>, finalStatus, strict, written)                      \
  F(std::optional<std::string>, side, strict, written)                      \
  F(std::optional<std::string>, tif, strict, written)                       \
  F(std::optional<std::vector<OrderLeg>>, legs, strict, written)            \
  F(std::optional<std::string>, issueTime, strict, written)                 \
  F(std::optional<std::string>, transactionTime, strict, written)           \
  F(std::optional<std::string>, orderChainId, text_or_number, written)      \
  F(std::optional<double>, quantity, lenient, written)                      \
  F(std::optional<double>, limitPrice, lenient, written)                    \
  F(std::optional<double>, averagePrice, lenient, written)                  \
  F(std::optional<double>, filledQuantity, lenient, written)                \
  F(std::optional<double>, remainingQuantity, lenient, written)             \
  F(std::optional<std::string>, timeInForce, strict, written)               \
  F(std::optional<std::string>, statusReason, strict, when_present)         \
  F(std::optional<std::string>, instrumentId, text_or_number, when_present) \
  F(std::optional<std::string>, localSymbol, strict, when_present)          \
  F(std::optional<std::string>, secType, strict, when_present)              \
  F(std::optional<std::string>, currency, strict, when_present)             \
  F(std::optional<AnyJson>, instruments, any, read_only)                    \
  F(std::optional<std::int64_t>, createdTime, strict, read_only)            \
  F(std::optional<std::int64_t>, modifiedTime, strict, read_only)           \
  F(std::optional<std::int64_t>, lastFillTime, strict, read_only)
struct Order {
  OSTREVAN_ORDER_FIELDS(OSTREVAN_RECORD_MEMBER)
  bool operator==(const Order&) const = default;
};

#define OSTREVAN_INSTRUMENT_FIELDS(F)                                \
  F(std::optional<std::string>, id, text_or_number, written)         \
  F(std::optional<std::string>, symbol, strict, written)             \
  F(std::optional<std::string>, description, strict, written)        \
  F(std::optional<std::string>, type, strict, written)               \
  F(std::optional<std::string>, subtype, strict, written)            \
  F(std::optional<std::string>, currency, strict, written)           \
  F(std::optional<std::int32_t>, currencyPrecision, strict, written) \
  F(std::optional<std::int32_t>, precision, strict, written)         \
  F(std::optional<double>, pipsSize, strict, written)                \
  F(std::optional<double>, quantityIncrement, strict, written)       \
  F(std::optional<std::int32_t>, quantityPrecision, strict, written) \
  F(std::optional<double>, priceIncrement, strict, written)          \
  F(std::optional<double>, lotSize, strict, written)                 \
  F(std::optional<double>, multiplier, strict, written)              \
  F(std::optional<bool>, open, strict, written)                      \
  F(std::optional<std::string>, tradingHours, strict, written)       \
  F(std::optional<TextMap>, additionalFields, strict, written)
struct Instrument {
  OSTREVAN_INSTRUMENT_FIELDS(OSTREVAN_RECORD_MEMBER)
  bool operator==(const Instrument&) const = default;
};

#define OSTREVAN_PRICE_QUOTE_FIELDS(F)                       \
  F(std::string, symbol, strict, written)                    \
  F(std::optional<double>, bid, strict, written)             \
  F(std::optional<double>, ask, strict, written)             \
  F(std::optional<double>, last, strict, written)            \
  F(std::optional<std::int64_t>, timestamp, strict, written) \
  F(std::optional<bool>, delayed, strict, when_present)
struct PriceQuote {
  OSTREVAN_PRICE_QUOTE_FIELDS(OSTREVAN_RECORD_MEMBER)
  bool operator==(const PriceQuote&) const = default;
};

// The snapshot of everything the page shows, plus the store's own bookkeeping (never written).
struct AppState {
  std::optional<Account> current_account;
  std::vector<Account> accounts;
  std::optional<AccountMetrics> metrics;
  std::vector<Position> positions;
  std::vector<Order> orders;
  std::vector<Instrument> instruments;
  std::unordered_map<std::string, PriceQuote> prices;
  bool connected = false;
  std::string status = "Disconnected";
  // The session's orders: every order the shown lists have held, merged by account and chain id (else order
  // id), each in the place it first took and as last reported, across account switches and reconnections.
  // `orders` keeps only what the latest orders update listed.
  std::vector<Order> session_orders;

  std::vector<std::string> short_locate_destinations;
  std::unordered_map<std::string, AccountMetrics> metrics_by_account;
  std::unordered_map<std::string, std::vector<Position>> pending_positions;
  std::unordered_map<std::string, std::vector<Order>> pending_orders;
  std::unordered_map<std::string, std::size_t> session_order_index;  // merge key -> place in session_orders
};

// Epoch milliseconds → "%Y-%m-%dT%H:%M:%SZ" (UTC, floor division, milliseconds dropped); empty text when the
// value is outside the representable calendar range.
std::string time_text_from_millis(std::int64_t millis);

// Completes `issueTime` from `createdTime` and `transactionTime` from `lastFillTime`/`modifiedTime` when absent.
void fill_order_times(Order& order);

}  // namespace ostrevan
