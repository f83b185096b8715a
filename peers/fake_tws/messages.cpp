/*
 * Builds the messages that sessions send: each function appends the fields of one message in wire
 * order and returns the Message, normally with the numeric message id as first field. A reader
 * knows a field by its position alone, so an added, dropped or swapped field shifts everything
 * after it. The functions keep no state and send nothing; they turn the book's records into text,
 * and the session frames and queues the result. Small helpers for quantities, strikes and trading
 * classes are shared by the messages that describe contracts.
 */
#include "messages.hpp"

#include <cmath>

namespace ostrevan::fake_tws::msg {

namespace {

// Decimal quantity text: whole numbers without a fraction, others in shortest form.
std::string qty(double v) {
  // 3.0 becomes "3", while 0.5 goes to format_double. The 1e15 bound keeps the cast within the
  // range of long long, and infinity or NaN fails the test and takes the other branch.
  if (std::floor(v) == v && std::abs(v) < 1e15) return std::to_string(static_cast<long long>(v));
  return format_double(v);
}

}  // namespace

// The handshake reply is the one message without a numeric id in front: its first field is the
// agreed version itself.
Message server_version(int version, const std::string& connection_time) {
  Message m;
  m.add(version).add(connection_time);
  return m;
}

Message managed_accounts(const std::vector<std::string>& accounts, bool trailing_comma) {
  std::string list;
  for (const auto& a : accounts) {
    // The separator goes before every account but the first, so two accounts give "A,B", and the
    // trailing comma, if asked for, makes it "A,B,".
    if (!list.empty()) list += ',';
    list += a;
  }
  if (trailing_comma) list += ',';
  // add() hands back a reference to the temporary Message, so std::move lets the return value take
  // over its contents instead of copying them.
  return std::move(Message(15).add(1).add(list));
}

Message next_valid_id(int id) { return std::move(Message(9).add(1).add(id)); }

// An id of -1 marks a notice that belongs to no request. reject_json is added even when empty,
// which keeps the field count constant.
Message error(long long id, int code, const std::string& text, const std::string& reject_json) {
  return std::move(Message(4).add(2).add(id).add(code).add(text).add(reject_json));
}

namespace {

// Stocks listed on NASDAQ share the class "NMS"; every other stock, and any derivative, uses its
// own symbol.
std::string trading_class_of(const Instrument& ins) {
  if (!ins.stock()) return ins.symbol;
  return ins.primary_exchange == "NASDAQ" ? "NMS" : ins.symbol;
}

// A strike of 0 means the instrument has none. open_order and contract_details write that case as
// "0" instead, so they do not use this helper.
std::string strike_text(const Instrument& ins) { return ins.strike == 0 ? "0.0" : format_double(ins.strike); }

// minSize and sizeIncrement as the workstation reports them: a US stock in fractions (0.0001, what its own
// window may trade), a derivative in whole contracts.
std::string size_rule(const Instrument& ins) { return ins.stock() ? "0.0001" : "1"; }

}  // namespace

Message position(const PositionRec& p, const Instrument& ins) {
  Message m(61);
  // A derivative is listed under its underlying's symbol, told apart by its local symbol; its average cost
  // includes the multiplier. Stocks carry their primary exchange, futures no exchange at all.
  const std::string exchange = ins.stock() ? ins.primary_exchange : ins.position_exchange;
  // With a factor of 100, a cost of 1.1 per unit is sent as 110: the product is 110.00000000000001
  // in binary, and rounding to six decimals removes that tail before formatting.
  m << 3 << p.account << ins.con_id << ins.symbol << ins.sec_type << ins.expiry << strike_text(ins) << ins.right
    << ins.multiplier << exchange << "USD" << ins.key() << trading_class_of(ins) << qty(p.quantity)
    << format_double(std::round(p.avg_cost * ins.factor() * 1e6) / 1e6);
  return m;
}

Message position_end() { return std::move(Message(62).add(1)); }

// The field numbers in the comments count the message id as field 1 and hold for none_marker =
// true. Without the marker the block at 63 has two fields instead of ten, so everything behind it
// moves down by eight: the order status is field 95 with it and 87 without.
Message open_order(const OrderRec& o, const Instrument& ins, bool none_marker) {
  Message m(5);
  const std::string trading_class = trading_class_of(ins);
  // Contract (3-13).
  m << o.order_id << ins.con_id << ins.symbol << ins.sec_type << ins.expiry
    << (ins.strike == 0 ? std::string("0") : format_double(ins.strike)) << (ins.right.empty() ? "?" : ins.right)
    << ins.multiplier << ins.order_exchange << "USD" << ins.key() << trading_class;
  // Order (14-24): TWS reports 0.0 for an unused limit or aux price.
  m << o.action << qty(o.quantity) << o.order_type << format_double(o.limit_price.value_or(0.0))
    << format_double(o.aux_price.value_or(0.0)) << o.tif << "" << o.account << "" << 0 << o.order_ref;
  // 25-34.
  m << o.client_id << o.perm_id << 0 << 0 << "0"
    << "" << (std::to_string(o.perm_id) + ".0/" + o.account + "/" + qty(o.quantity)) << ""
    << ""
    << "";
  // 35 faProfile (present below 177), 36-49.
  m << ""
    << ""
    << ""
    << ""
    << ""
    << "" << 0 << "" << -1 << 0 << ""
    << ""
    << ""
    << ""
    << "";
  // 50-62.
  m << kMaxInt << 0 << 0 << 0 << "" << 3 << 0 << 0 << "" << 0 << 0 << "" << 0;
  // 63 deltaNeutralOrderType; with a value, 64-72 follow.
  if (none_marker) {
    m << "None"
      << "" << 0 << ""
      << ""
      << ""
      << "?" << 0 << 0 << "";
  } else {
    m << ""
      << "";
  }
  // 73-82.
  m << 0 << 0 << ""
    << ""
    << ""
    << ""
    << "" << 0 << 0 << 0;
  // 83-94.
  m << kMaxInt << kMaxInt << ""
    << "" << 0 << ""
    << "IB" << 0 << 0 << "" << 0 << 0;
  // Order state (95-109).
  m << o.status;
  // The max double marks a number as unset; a zero would read as a real amount.
  for (int i = 0; i < 9; ++i) m << kMaxDouble;
  m << ""
    << ""
    << ""
    << ""
    << "";
  // 110-112.
  m << 0 << 0 << 0;
  // 113-120.
  m << (none_marker ? "None" : "");
  // These six follow in both cases: unlike the marker at field 63, the one at 113 brings no extra
  // fields.
  for (int i = 0; i < 6; ++i) m << kMaxDouble;
  m << 0;
  // 121-136.
  m << ""
    << ""
    << ""
    << "0" << 1 << 0 << 0 << 0 << ""
    << "" << 0 << "" << 100 << "0.02"
    << ""
    << "";
  return m;
}

// Everything is read from the record at the time of the call, so a caller must change status,
// fills and why_held before building the message.
Message order_status(const OrderRec& o) {
  Message m(3);
  // A cancelled order keeps its unfilled quantity as remaining, as the workstation reports it.
  m << o.order_id << o.status << qty(o.filled) << qty(o.remaining()) << format_double(o.avg_fill_price) << o.perm_id
    << 0 << format_double(o.last_fill_price) << o.client_id << o.why_held << 0;
  return m;
}

Message open_order_end() { return std::move(Message(53).add(1)); }

Message account_summary(int req_id, const SummaryRow& row) {
  return std::move(Message(63).add(1).add(req_id).add(row.account).add(row.tag).add(row.value).add(row.currency));
}

Message account_summary_end(int req_id) { return std::move(Message(64).add(1).add(req_id)); }

Message pnl(int req_id, double daily, std::optional<double> unrealized, std::optional<double> realized) {
  Message m(94);
  m << req_id << format_double(daily);
  // An unset value goes out as the max double, which keeps it apart from a true profit of 0.
  m << (unrealized ? format_double(*unrealized) : std::string(kMaxDouble));
  m << (realized ? format_double(*realized) : std::string(kMaxDouble));
  return m;
}

Message exec_details(int req_id, const Execution& e, const Instrument& ins) {
  Message m(11);
  // An execution names the place where it traded, so the routing name SMART is not used: a
  // derivative routed by SMART reports CBOE, one with its own exchange reports that. The venue
  // appears twice, in the contract part and in the execution part.
  const std::string venue = ins.stock() ? "ISLAND" : ins.order_exchange == "SMART" ? "CBOE" : ins.order_exchange;
  m << req_id << e.order_id << ins.con_id << ins.symbol << ins.sec_type << ins.expiry << strike_text(ins) << ins.right
    << ins.multiplier << venue << "USD" << ins.key() << trading_class_of(ins) << e.exec_id << e.time << e.account
    << venue << e.side << qty(e.shares) << format_double(e.price) << e.perm_id << e.client_id << 0 << qty(e.cum_qty)
    << format_double(e.avg_price) << ""
    << ""
    << ""
    << "" << 2;
  return m;
}

Message exec_details_end(int req_id) { return std::move(Message(55).add(1).add(req_id)); }

Message commission_report(const Execution& e) {
  Message m(59);
  // exec_id is what ties this report to its exec_details message; no order or request id is sent
  // here.
  m << 1 << e.exec_id << format_double(e.commission) << "USD"
    << (e.realized ? format_double(*e.realized) : std::string(kMaxDouble)) << kMaxDouble << "";
  return m;
}

Message symbol_samples(int req_id, const std::vector<const Instrument*>& found) {
  Message m(79);
  // The count tells the reader how many rows follow. Each row holds a second count, of derivative
  // types, which must equal the number of strings behind it (3 for CFD, OPT, WAR), or long_name
  // would be read from the wrong place.
  m << req_id << static_cast<int>(found.size());
  for (const auto* ins : found) {
    m << ins->con_id << ins->symbol << "STK" << ins->primary_exchange << "USD";
    if (ins->primary_exchange == "NASDAQ") {
      m << 3 << "CFD"
        << "OPT"
        << "WAR";
    } else {
      m << 1 << "OPT";
    }
    m << ins->long_name << "";
  }
  return m;
}

// The trading hours are constant text, so the reply does not depend on the day it is asked for.
// The last three fields depend on the kind of instrument: 0.0001, 0.0001 and 100 for a stock, 1, 1
// and 1 for a derivative.
Message contract_details(int req_id, const Instrument& ins) {
  Message m(10);
  const std::string trading_class = trading_class_of(ins);
  m << req_id << ins.symbol << ins.sec_type << ins.expiry
    << (ins.strike == 0 ? std::string("0") : format_double(ins.strike)) << ins.right << ins.order_exchange << "USD"
    << ins.key() << trading_class << trading_class << ins.con_id << format_double(ins.min_tick) << ins.multiplier
    << "ACTVTIM,AD,ADJUST,ALERT,ALGO,ALLOC,AON,AVGCOST,BASKET,DAY,DEACT,GAT,GTC,GTD,GTT,HID,IOC,LIT,LMT,MIT,"
       "MKT,MOC,MTL,NGCOMB,NONALGO,OCA,OPG,PEGMID,REL,SCALE,STP,STPLMT,TRAIL,TRAILLIT,TRAILLMT,WHATIF"
    << ("SMART,AMEX,NYSE,ARCA,BATS,IEX," + ins.primary_exchange) << 1 << 0 << ins.long_name << ins.primary_exchange
    << "" << ins.industry << ins.category << ins.category << "US/Eastern"
    << "20261214:0400-20261214:2000;20261215:0400-20261215:2000;20261216:0400-20261216:2000"
    << "20261214:0930-20261214:1600;20261215:0930-20261215:1600;20261216:0930-20261216:1600"
    << ""
    << "" << 1 << "ISIN" << ("US" + std::to_string(ins.con_id)) << 1 << ""
    << ""
    << "26,26,26,26,26,26,26"
    << "" << (ins.stock() ? "COMMON" : "") << size_rule(ins) << size_rule(ins) << (ins.stock() ? "100" : "1");
  return m;
}

Message contract_details_end(int req_id) { return std::move(Message(52).add(1).add(req_id)); }

Message current_time(long long epoch_seconds) { return std::move(Message(49).add(1).add(epoch_seconds)); }

Message tick_price(int req_id, int tick_type, double price, double size, int attr_mask) {
  return std::move(Message(1).add(6).add(req_id).add(tick_type).add(format_price(price)).add(qty(size)).add(attr_mask));
}

Message tick_size(int req_id, int tick_type, double size) {
  return std::move(Message(2).add(6).add(req_id).add(tick_type).add(qty(size)));
}

Message tick_string(int req_id, int tick_type, const std::string& value) {
  return std::move(Message(46).add(6).add(req_id).add(tick_type).add(value));
}

Message market_data_type(int req_id, int type) { return std::move(Message(58).add(1).add(req_id).add(type)); }

Message tick_req_params(int req_id) { return std::move(Message(81).add(req_id).add("0.01").add("9c0001").add(3)); }

}  // namespace ostrevan::fake_tws::msg
