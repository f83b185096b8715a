// Outgoing messages of the gateway in the layout of server version 176, built from the book's records.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "book.hpp"
#include "wire.hpp"

namespace ostrevan::fake_tws::msg {

Message server_version(int version, const std::string& connection_time);
// `trailing_comma`: end the list with a comma, as some workstation versions do.
Message managed_accounts(const std::vector<std::string>& accounts, bool trailing_comma = false);
Message next_valid_id(int id);
Message error(long long id, int code, const std::string& text, const std::string& reject_json = {});
Message position(const PositionRec& p, const Instrument& ins);
Message position_end();
// `none_marker`: send the text None in deltaNeutralOrderType and adjustedOrderType, as TWS does (8 extra
// delta-neutral fields follow); false sends them empty (no extra fields).
Message open_order(const OrderRec& o, const Instrument& ins, bool none_marker = true);
Message order_status(const OrderRec& o);
Message open_order_end();
Message account_summary(int req_id, const SummaryRow& row);
Message account_summary_end(int req_id);
// Unset values are sent as the max double.
Message pnl(int req_id, double daily, std::optional<double> unrealized, std::optional<double> realized);
Message exec_details(int req_id, const Execution& e, const Instrument& ins);
Message exec_details_end(int req_id);
Message commission_report(const Execution& e);
Message symbol_samples(int req_id, const std::vector<const Instrument*>& found);
Message contract_details(int req_id, const Instrument& ins);
Message contract_details_end(int req_id);
Message current_time(long long epoch_seconds);
Message tick_price(int req_id, int tick_type, double price, double size, int attr_mask);
Message tick_size(int req_id, int tick_type, double size);
Message tick_string(int req_id, int tick_type, const std::string& value);
Message market_data_type(int req_id, int type);
Message tick_req_params(int req_id);

}  // namespace ostrevan::fake_tws::msg
