/*
 * Gives each decoded frame a type of its own: decode_message returns one Incoming, a variant that
 * holds exactly one of these records, so the alternative held tells which message came. The
 * records keep no state and do not refer to each other; they are tied together by the ids they
 * carry, such as req_id, order_id, perm_id and exec_id. Lists such as positions, open orders and
 * contract details arrive as one record per row, closed by an End record. Contract is shared
 * between both directions, as requests.cpp writes it back out.
 */
#pragma once
// The messages TWS sends that the connector reads, as plain records (server version 176 layouts), and
// the message ids of both directions.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace ostrevan::ibkr::tws {

namespace in_id {
// These numbers count for the server-to-client direction only. The client's own ids in
// requests.cpp reuse them for other messages: 4 is an error here and a cancel order there.
inline constexpr int tick_price = 1;
inline constexpr int tick_size = 2;
inline constexpr int order_status = 3;
inline constexpr int error = 4;
inline constexpr int open_order = 5;
inline constexpr int next_valid_id = 9;
inline constexpr int contract_data = 10;
inline constexpr int execution_data = 11;
inline constexpr int managed_accounts = 15;
inline constexpr int current_time = 49;
inline constexpr int contract_data_end = 52;
inline constexpr int open_order_end = 53;
// No alternative of Incoming stands for this end marker, unlike the other list ends.
inline constexpr int execution_data_end = 55;
inline constexpr int market_data_type = 58;
inline constexpr int commission_report = 59;
inline constexpr int position_data = 61;
inline constexpr int position_end = 62;
inline constexpr int account_summary = 63;
inline constexpr int account_summary_end = 64;
inline constexpr int symbol_samples = 79;
inline constexpr int pnl = 94;
}  // namespace in_id

// A con_id names the contract by itself; with con_id 0 TWS has to resolve it from the symbol,
// type, exchange and currency.
struct Contract {
  std::int32_t con_id = 0;
  std::string symbol;
  std::string sec_type;
  std::string last_trade_date;
  // 0 means no strike: put_contract then writes an empty field instead of the number.
  double strike = 0;
  std::string right;
  std::string multiplier;
  std::string exchange;
  std::string primary_exchange;
  std::string currency;
  std::string local_symbol;
  std::string trading_class;
  bool operator==(const Contract&) const = default;
};

struct ManagedAccounts {
  std::vector<std::string> accounts;  // in TWS order, empty items dropped
  bool operator==(const ManagedAccounts&) const = default;
};

// The next order id this client may use. Order ids must stay below first_request_id, or an error's
// id could no longer be told apart from a request's.
struct NextValidId {
  std::int32_t order_id = 0;
  bool operator==(const NextValidId&) const = default;
};

// Not a failure by itself: is_notice, is_action_refusal and is_fatal_for_session sort it by code,
// and is_notice also by text.
struct ErrorMessage {
  std::int32_t id = -1;  // request id, order id, or -1
  std::int32_t code = 0;
  std::string text;  // \uXXXX escapes decoded
  std::string advanced_reject_json;
  bool operator==(const ErrorMessage&) const = default;
};

struct PositionMessage {
  std::string account;
  Contract contract;
  // Negative for a short position.
  double position = 0;  // unset reads as 0
  double avg_cost = 0;
  bool operator==(const PositionMessage&) const = default;
};
// Carries no request id because the position request has none. It closes the initial list only;
// updates go on until the subscription is cancelled.
struct PositionEnd {
  bool operator==(const PositionEnd&) const = default;
};

// One tag of one account per row, so three tags asked for two accounts can give six rows under the
// same req_id.
struct AccountSummaryRow {
  std::int32_t req_id = 0;
  std::string account;
  std::string tag;
  // Kept as text because not every tag is a number.
  std::string value;
  std::string currency;
  bool operator==(const AccountSummaryRow&) const = default;
};
struct AccountSummaryEnd {
  std::int32_t req_id = 0;
  bool operator==(const AccountSummaryEnd&) const = default;
};

struct PnlMessage {
  std::int32_t req_id = 0;
  // Empty means no figure was given, which is not the same as a profit of 0.
  std::optional<double> daily;
  std::optional<double> unrealized;
  std::optional<double> realized;
  bool operator==(const PnlMessage&) const = default;
};

// TWS may send the same status more than once; comparing whole records shows a repeat. With 40 of
// 100 filled, filled is 40 and remaining is 60.
struct OrderStatusMessage {
  std::int32_t order_id = 0;
  std::string status;
  double filled = 0;
  double remaining = 0;
  double avg_fill_price = 0;
  std::int64_t perm_id = 0;
  std::int32_t parent_id = 0;
  double last_fill_price = 0;
  std::int32_t client_id = 0;
  std::string why_held;
  double mkt_cap_price = 0;
  bool operator==(const OrderStatusMessage&) const = default;
};

struct OpenOrderMessage {
  std::int32_t order_id = 0;  // 0 for orders entered in TWS, negative when bound by client 0
  Contract contract;
  std::string action;
  double total_quantity = 0;
  std::string order_type;
  std::optional<double> lmt_price;
  std::optional<double> aux_price;
  std::string tif;
  std::string account;
  std::int32_t client_id = 0;
  // Identifies the order across clients and sessions. Orders entered in TWS all share order_id 0,
  // so only this id tells them apart.
  std::int64_t perm_id = 0;
  std::string status;  // the order state's status
  bool operator==(const OpenOrderMessage&) const = default;
};
struct OpenOrderEnd {
  bool operator==(const OpenOrderEnd&) const = default;
};

// The commission is not known here; it comes in a CommissionReport with the same exec_id.
struct ExecutionMessage {
  std::int32_t req_id = -1;
  std::int32_t order_id = 0;
  std::int32_t con_id = 0;
  std::string symbol;
  std::string exec_id;
  std::string account;
  std::string side;
  // This fill alone: fills of 40 and then 60 give shares 40 and 60, but cum_qty 40 and 100.
  double shares = 0;
  double price = 0;
  std::int64_t perm_id = 0;
  std::int32_t client_id = 0;
  double cum_qty = 0;  // the order's filled quantity with this execution
  double avg_price = 0;
  bool operator==(const ExecutionMessage&) const = default;
};
struct CommissionReport {
  std::string exec_id;
  double commission = 0;
  std::string currency;
  bool operator==(const CommissionReport&) const = default;
};

// One hit of a symbol search. It has no trading exchange, but its con_id is enough for
// encode_req_contract_details_by_id.
struct ContractDescription {
  std::int32_t con_id = 0;
  std::string symbol;
  std::string sec_type;
  std::string primary_exchange;
  std::string currency;
  std::vector<std::string> derivative_sec_types;
  std::string description;
  std::string issuer_id;
  bool operator==(const ContractDescription&) const = default;
};
struct SymbolSamples {
  std::int32_t req_id = 0;
  std::vector<ContractDescription> contracts;
  bool operator==(const SymbolSamples&) const = default;
};

// One request can match several contracts, each in its own record, until ContractDetailsEnd with
// the same req_id.
struct ContractDetailsMessage {
  std::int32_t req_id = 0;
  Contract contract;
  std::string market_name;
  double min_tick = 0;
  std::string long_name;  // \uXXXX escapes decoded
  std::string time_zone_id;
  std::vector<std::string> trading_hours;  // the ';'-separated sessions, empty ones dropped
  std::vector<std::string> liquid_hours;
  // The contract's size rules (nothing where the message ends before them): the smallest order and its step.
  std::optional<double> min_size;
  std::optional<double> size_increment;
  bool operator==(const ContractDetailsMessage&) const = default;
};
struct ContractDetailsEnd {
  std::int32_t req_id = 0;
  bool operator==(const ContractDetailsEnd&) const = default;
};

struct TickPrice {
  std::int32_t req_id = 0;
  std::int32_t tick_type = 0;
  double price = 0;
  std::optional<double> size;
  std::int32_t attr_mask = 0;
  bool operator==(const TickPrice&) const = default;
};
struct TickSize {
  std::int32_t req_id = 0;
  std::int32_t tick_type = 0;
  std::optional<double> size;
  bool operator==(const TickSize&) const = default;
};
struct MarketDataType {
  std::int32_t req_id = 0;
  std::int32_t type = 0;  // 1 live, 2 frozen, 3 delayed, 4 delayed-frozen
  bool operator==(const MarketDataType&) const = default;
};

struct CurrentTime {
  std::int64_t epoch_seconds = 0;
  bool operator==(const CurrentTime&) const = default;
};

// A well-formed frame whose message id the connector does not read (or reads and ignores).
struct Unhandled {
  // Unhandled is the first alternative of Incoming, so a default-constructed Incoming holds it
  // with id 0, which is none of the in_id numbers.
  std::int32_t message_id = 0;
  bool operator==(const Unhandled&) const = default;
};

using Incoming = std::variant<Unhandled, ManagedAccounts, NextValidId, ErrorMessage, PositionMessage, PositionEnd,
                              AccountSummaryRow, AccountSummaryEnd, PnlMessage, OrderStatusMessage, OpenOrderMessage,
                              OpenOrderEnd, ExecutionMessage, CommissionReport, SymbolSamples, ContractDetailsMessage,
                              ContractDetailsEnd, TickPrice, TickSize, MarketDataType, CurrentTime>;

}  // namespace ostrevan::ibkr::tws
