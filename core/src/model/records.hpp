#pragma once
// The trading records shared by the connectors, the state store, the shell, the journal and the page.
// Plain copyable values; almost every field is optional because brokers send partial objects.
// JSON reading and writing live in model/json_*.hpp, readable debug forms in model/debug_form.hpp.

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

struct Account {
  std::string id;
  std::optional<std::string> accountCode;
  std::optional<bool> paperMoney;
  std::optional<std::string> cashType;
  std::optional<std::vector<std::string>> tradeAssetTypes;
  std::optional<std::string> currency;
  bool operator==(const Account&) const = default;
};

// The account as the DXtrade stream delivers it; `id` may be any JSON value.
struct DxTradeAccount {
  AnyJson id;
  std::optional<std::string> accountCode;
  std::optional<bool> paperMoney;
  std::optional<std::string> cashType;
  std::optional<std::vector<std::string>> tradeAssetTypes;
  std::optional<std::string> currency;
  bool operator==(const DxTradeAccount&) const = default;
};

struct AccountMetrics {
  std::optional<double> availableFunds;
  std::optional<double> openPl;
  std::optional<double> equity;
  std::optional<double> initialMargin;
  std::optional<double> maintenanceMargin;
  std::optional<double> netLiquidation;
  std::optional<double> cashWithoutLoan;
  std::optional<double> stockBuyingPower;
  std::optional<double> settledFunds;
  std::optional<double> dayClosedPl;
  std::optional<double> dayNetPl;
  std::optional<double> dayOpenPl;
  bool operator==(const AccountMetrics&) const = default;
};

struct PositionKey {
  std::optional<std::string> instrumentId;
  std::optional<std::string> positionCode;
  bool operator==(const PositionKey&) const = default;
};

struct Position {
  std::optional<std::string> uid;
  std::optional<std::string> accountId;
  std::optional<PositionKey> positionKey;
  std::optional<double> quantity;
  std::optional<double> cost;
  std::optional<double> costBasis;
  std::optional<double> openCost;
  std::optional<double> marginRate;
  std::optional<std::int64_t> time;
  std::optional<std::int64_t> modifiedTime;
  std::optional<std::string> userLogin;
  std::optional<AnyJson> takeProfit;
  std::optional<AnyJson> stopLoss;
  std::optional<std::string> symbol;
  bool operator==(const Position&) const = default;
};

struct OrderLeg {
  std::optional<std::string> instrument;
  std::optional<std::string> positionEffect;
  std::optional<double> price;
  std::optional<double> legRatio;
  std::optional<double> quantity;
  std::optional<double> filledQuantity;
  std::optional<double> remainingQuantity;
  std::optional<double> averagePrice;
  bool operator==(const OrderLeg&) const = default;
};

struct Order {
  // Written to the page, in this order.
  std::optional<std::string> account;
  std::optional<std::string> orderId;
  std::optional<std::string> orderCode;
  std::optional<std::int64_t> version;
  std::optional<std::string> clientOrderId;
  std::optional<std::string> actionCode;
  std::optional<std::int64_t> legCount;
  std::optional<std::string> type;
  std::optional<std::string> instrument;
  std::optional<std::string> status;
  std::optional<bool> finalStatus;
  std::optional<std::string> side;
  std::optional<std::string> tif;
  std::optional<std::vector<OrderLeg>> legs;
  std::optional<std::string> issueTime;
  std::optional<std::string> transactionTime;
  std::optional<std::string> orderChainId;
  std::optional<double> quantity;
  std::optional<double> limitPrice;
  std::optional<double> averagePrice;
  std::optional<double> filledQuantity;
  std::optional<double> remainingQuantity;
  std::optional<std::string> timeInForce;
  // Read only; kept to complete the time texts. Never written.
  std::optional<AnyJson> instruments;
  std::optional<std::int64_t> createdTime;
  std::optional<std::int64_t> modifiedTime;
  std::optional<std::int64_t> lastFillTime;
  bool operator==(const Order&) const = default;
};

struct Instrument {
  std::optional<std::string> id;
  std::optional<std::string> symbol;
  std::optional<std::string> description;
  std::optional<std::string> type;
  std::optional<std::string> subtype;
  std::optional<std::string> currency;
  std::optional<std::int32_t> currencyPrecision;
  std::optional<std::int32_t> precision;
  std::optional<double> pipsSize;
  std::optional<double> quantityIncrement;
  std::optional<std::int32_t> quantityPrecision;
  std::optional<double> priceIncrement;
  std::optional<double> lotSize;
  std::optional<double> multiplier;
  std::optional<bool> open;
  std::optional<std::string> tradingHours;
  std::optional<std::map<std::string, std::string>> additionalFields;
  bool operator==(const Instrument&) const = default;
};

struct PriceQuote {
  std::string symbol;
  std::optional<double> bid;
  std::optional<double> ask;
  std::optional<double> last;
  std::optional<std::int64_t> timestamp;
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

  std::vector<std::string> short_locate_destinations;
  std::unordered_map<std::string, AccountMetrics> metrics_by_account;
  std::unordered_map<std::string, std::vector<Position>> pending_positions;
  std::unordered_map<std::string, std::vector<Order>> pending_orders;
};

// `DxTradeAccount` → `Account`: null id gives "", a string itself, a number its decimal text, anything else
// its compact JSON text; the other fields carry over.
Account to_account(const DxTradeAccount& a);

// Epoch milliseconds → "%Y-%m-%dT%H:%M:%SZ" (UTC, floor division, milliseconds dropped); empty text when the
// value is outside the representable calendar range.
std::string time_text_from_millis(std::int64_t millis);

// Completes `issueTime` from `createdTime` and `transactionTime` from `lastFillTime`/`modifiedTime` when absent.
void fill_order_times(Order& order);

}  // namespace ostrevan
