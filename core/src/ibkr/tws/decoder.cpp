/*
 * Turns one TWS payload into a typed message. decode_message reads the leading message id, picks
 * the matching reader, and that reader walks the fields in wire order through a shared FieldReader
 * cursor. Because fields are found by position alone, a read or skip that is missing, extra or out
 * of order shifts every value after it. The readers do not report errors themselves: the reader
 * object keeps the failure, and decode_message checks it once they return. The version reply that
 * comes before ordinary messages has its own entry point, decode_server_hello.
 */
#include "ibkr/tws/decoder.hpp"

namespace ostrevan::ibkr::tws {

namespace {

// Orders with more legs, parameters or conditions than this are not believable.
constexpr std::int32_t max_list = 1000;

// Splits at semicolons and drops empty pieces. For "a;;b;" the pieces are "a", an empty one, "b"
// and an empty one, so the result is "a" and "b". Empty text gives an empty list.
std::vector<std::string> split_sessions(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The test is <= so that start == size still gets a pass; the last piece sets end to the size,
  // start becomes size + 1 and the loop ends.
  while (start <= text.size()) {
    std::size_t end = text.find(';', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Same splitting as split_sessions, but at commas: "A,B," gives two accounts, since the empty
// piece after the last comma is dropped.
Incoming read_managed_accounts(FieldReader& r) {
  ManagedAccounts m;
  r.skip();  // version
  const std::string_view list = r.view("accountsList");
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(',', start);
    if (end == std::string_view::npos) end = list.size();
    if (end > start) m.accounts.emplace_back(list.substr(start, end - start));
    start = end + 1;
  }
  return m;
}

Incoming read_error(FieldReader& r) {
  ErrorMessage e;
  r.skip();  // version
  e.id = r.i32("id");
  e.code = r.i32("errorCode");
  e.text = decode_java_escapes(r.view("errorMsg"));
  // The reject text is the last field and may be absent; without the at_end test a message that
  // stops after errorMsg would be read past its end.
  if (!r.at_end()) e.advanced_reject_json = decode_java_escapes(r.view("advancedOrderRejectJson"));
  return e;
}

Incoming read_position(FieldReader& r) {
  PositionMessage p;
  r.skip();  // version
  p.account = r.str("account");
  Contract& c = p.contract;
  c.con_id = r.i32("conId");
  c.symbol = r.str("symbol");
  c.sec_type = r.str("secType");
  c.last_trade_date = r.str("lastTradeDateOrContractMonth");
  c.strike = r.dbl("strike");
  c.right = r.str("right");
  c.multiplier = r.str("multiplier");
  c.exchange = r.str("exchange");
  c.currency = r.str("currency");
  c.local_symbol = r.str("localSymbol");
  c.trading_class = r.str("tradingClass");
  // A quantity that decodes to no value becomes 0 here, so a consumer cannot tell it from a flat
  // position.
  p.position = r.decimal("position").value_or(0.0);
  p.avg_cost = r.dbl("avgCost");
  return p;
}

Incoming read_account_summary(FieldReader& r) {
  AccountSummaryRow a;
  r.skip();  // version
  a.req_id = r.i32("reqId");
  a.account = r.str("account");
  a.tag = r.str("tag");
  a.value = r.str("value");
  a.currency = r.str("currency");
  return a;
}

// There is no version field to skip here, unlike in the account summary: reqId follows the message
// id directly. The two later amounts are read only while fields remain, so a shorter message still
// decodes.
Incoming read_pnl(FieldReader& r) {
  PnlMessage p;
  p.req_id = r.i32("reqId");
  p.daily = r.opt_dbl("dailyPnL");
  if (!r.at_end()) p.unrealized = r.opt_dbl("unrealizedPnL");
  if (!r.at_end()) p.realized = r.opt_dbl("realizedPnL");
  return p;
}

Incoming read_order_status(FieldReader& r) {
  OrderStatusMessage s;
  s.order_id = r.i32("orderId");
  s.status = r.str("status");
  s.filled = r.decimal("filled").value_or(0.0);
  s.remaining = r.decimal("remaining").value_or(0.0);
  s.avg_fill_price = r.dbl("avgFillPrice");
  s.perm_id = r.i64("permId");
  s.parent_id = r.i32("parentId");
  s.last_fill_price = r.dbl("lastFillPrice");
  s.client_id = r.i32("clientId");
  s.why_held = r.str("whyHeld");
  if (!r.at_end()) s.mkt_cap_price = r.dbl("mktCapPrice");
  return s;
}

// Reads the order's main fields, then steps over the long middle part only to reach the status
// near the end. Several blocks in between exist only when an earlier field says so, so each count
// or flag has to be read even though its content is thrown away. Whatever follows the status is
// left unread.
Incoming read_open_order(FieldReader& r) {
  OpenOrderMessage o;
  o.order_id = r.i32("orderId");
  Contract& c = o.contract;
  c.con_id = r.i32("conId");
  c.symbol = r.str("symbol");
  c.sec_type = r.str("secType");
  c.last_trade_date = r.str("lastTradeDateOrContractMonth");
  c.strike = r.dbl("strike");
  c.right = r.str("right");
  c.multiplier = r.str("multiplier");
  c.exchange = r.str("exchange");
  c.currency = r.str("currency");
  c.local_symbol = r.str("localSymbol");
  c.trading_class = r.str("tradingClass");
  o.action = r.str("action");
  o.total_quantity = r.decimal("totalQuantity").value_or(0.0);
  o.order_type = r.str("orderType");
  // Read as optional, unlike strike, so an order without a limit or auxiliary price stays distinct
  // from one priced at 0.
  o.lmt_price = r.opt_dbl("lmtPrice");
  o.aux_price = r.opt_dbl("auxPrice");
  o.tif = r.str("tif");
  r.skip();  // ocaGroup
  o.account = r.str("account");
  r.skip(3);  // openClose, origin, orderRef
  o.client_id = r.i32("clientId");
  o.perm_id = r.i64("permId");
  // outsideRth .. deltaNeutralAuxPrice: fields 27 to 62 are not needed.
  r.skip(36);
  const std::string_view delta_neutral_type = r.view("deltaNeutralOrderType");
  r.skip();  // deltaNeutralAuxPrice
  // TWS writes "None" here for ordinary orders; any non-empty text brings the eight delta-neutral fields.
  if (!delta_neutral_type.empty()) r.skip(8);
  r.skip(7);  // continuousUpdate .. comboLegsDescrip
  const std::int32_t legs = r.count("comboLegsCount", max_list);
  // Eight fields per leg: a two-leg combo skips 16, and an order without legs skips none. The leg
  // prices that follow have their own count and take one field each.
  r.skip(legs * 8);
  const std::int32_t leg_prices = r.count("orderComboLegsCount", max_list);
  r.skip(leg_prices);
  const std::int32_t routing_params = r.count("smartComboRoutingParamsCount", max_list);
  r.skip(routing_params * 2);
  r.skip(2);  // scaleInitLevelSize, scaleSubsLevelSize
  const std::optional<double> scale_increment = r.opt_dbl("scalePriceIncrement");
  // The seven further scale fields are present only for a positive increment: 0.05 skips seven,
  // while 0 or an unset value skips none.
  if (scale_increment && *scale_increment > 0) r.skip(7);
  const std::string_view hedge_type = r.view("hedgeType");
  if (!hedge_type.empty()) r.skip();  // hedgeParam
  r.skip(4);                          // optOutSmartRouting, clearingAccount, clearingIntent, notHeld
  if (r.boolean("deltaNeutralContractPresent")) r.skip(3);
  const std::string_view algo = r.view("algoStrategy");
  // The parameter count itself is sent only with a named algo. Reading it unconditionally would
  // consume the solicited field as a count. Each parameter is a tag and value pair, hence the
  // factor of two.
  if (!algo.empty()) {
    const std::int32_t params = r.count("algoParamsCount", max_list);
    r.skip(params * 2);
  }
  r.skip(2);  // solicited, whatIf
  o.status = r.str("orderState.status");
  return o;
}

Incoming read_execution(FieldReader& r) {
  ExecutionMessage e;
  e.req_id = r.i32("reqId");
  e.order_id = r.i32("orderId");
  e.con_id = r.i32("conId");
  e.symbol = r.str("symbol");
  r.skip(9);  // secType .. tradingClass
  e.exec_id = r.str("execId");
  r.skip();  // time
  e.account = r.str("acctNumber");
  r.skip();  // exchange
  e.side = r.str("side");
  e.shares = r.decimal("shares").value_or(0.0);
  e.price = r.dbl("price");
  e.perm_id = r.i64("permId");
  // A message may end after permId; client id, cumulative quantity and average price then keep the
  // defaults of ExecutionMessage.
  if (r.at_end()) return e;
  e.client_id = r.i32("clientId");
  r.skip();  // liquidation
  e.cum_qty = r.decimal("cumQty").value_or(0.0);
  e.avg_price = r.dbl("avgPrice");
  return e;
}

Incoming read_commission(FieldReader& r) {
  CommissionReport c;
  r.skip();  // version
  c.exec_id = r.str("execId");
  c.commission = r.dbl("commission");
  c.currency = r.str("currency");
  return c;
}

Incoming read_symbol_samples(FieldReader& r) {
  SymbolSamples s;
  s.req_id = r.i32("reqId");
  const std::int32_t n = r.count("count", max_list);
  // Testing failed() on each pass stops a truncated message at once instead of appending an empty
  // contract for every remaining count. The entry being read when it fails is still appended, but
  // decode_message then discards the whole result.
  for (std::int32_t i = 0; i < n && !r.failed(); ++i) {
    ContractDescription d;
    d.con_id = r.i32("conId");
    d.symbol = r.str("symbol");
    d.sec_type = r.str("secType");
    d.primary_exchange = r.str("primaryExchange");
    d.currency = r.str("currency");
    const std::int32_t m = r.count("derivativeSecTypesCount", max_list);
    for (std::int32_t k = 0; k < m && !r.failed(); ++k) d.derivative_sec_types.push_back(r.str("derivativeSecType"));
    d.description = r.str("description");
    d.issuer_id = r.str("issuerId");
    s.contracts.push_back(std::move(d));
  }
  return s;
}

// The contract fields come in a different order here than in positions and open orders: conId
// follows tradingClass, and multiplier comes after minTick. The reading code therefore cannot be
// shared with them.
Incoming read_contract_details(FieldReader& r) {
  ContractDetailsMessage d;
  d.req_id = r.i32("reqId");
  Contract& c = d.contract;
  c.symbol = r.str("symbol");
  c.sec_type = r.str("secType");
  c.last_trade_date = r.str("lastTradeDateOrContractMonth");
  c.strike = r.dbl("strike");
  c.right = r.str("right");
  c.exchange = r.str("exchange");
  c.currency = r.str("currency");
  c.local_symbol = r.str("localSymbol");
  d.market_name = r.str("marketName");
  c.trading_class = r.str("tradingClass");
  c.con_id = r.i32("conId");
  d.min_tick = r.dbl("minTick");
  c.multiplier = r.str("multiplier");
  r.skip(4);  // orderTypes, validExchanges, priceMagnifier, underConId
  d.long_name = decode_java_escapes(r.view("longName"));
  c.primary_exchange = r.str("primaryExchange");
  r.skip(4);  // contractMonth, industry, category, subcategory
  d.time_zone_id = r.str("timeZoneId");
  d.trading_hours = split_sessions(r.view("tradingHours"));
  d.liquid_hours = split_sessions(r.view("liquidHours"));
  // The message may stop here or before the size fields below; what was read so far is returned as
  // a valid result, with the later members at their defaults.
  if (r.at_end()) return d;
  r.skip(2);  // evRule, evMultiplier
  const std::int32_t sec_ids = r.count("secIdListCount", max_list);
  // Each security id is a tag and value pair, so three ids skip six fields.
  r.skip(sec_ids * 2);
  r.skip(6);  // aggGroup, underSymbol, underSecType, marketRuleIds, realExpirationDate, stockType
  if (r.at_end()) return d;
  d.min_size = r.decimal("minSize");
  d.size_increment = r.decimal("sizeIncrement");
  return d;
}

Incoming read_tick_price(FieldReader& r) {
  TickPrice t;
  r.skip();  // version
  t.req_id = r.i32("reqId");
  t.tick_type = r.i32("tickType");
  t.price = r.dbl("price");
  // The size is stored without a fallback to 0, so a missing size stays distinct from a size of
  // zero.
  if (!r.at_end()) t.size = r.decimal("size");
  if (!r.at_end()) t.attr_mask = r.i32("attrMask");
  return t;
}

Incoming read_tick_size(FieldReader& r) {
  TickSize t;
  r.skip();  // version
  t.req_id = r.i32("reqId");
  t.tick_type = r.i32("tickType");
  t.size = r.decimal("size");
  return t;
}

}  // namespace

// Returns either the decoded message or the reader's error, never a partly filled message. A new
// message type needs its case here and a reader that consumes its fields in wire order.
TwsResult<Incoming> decode_message(std::string_view payload) {
  FieldReader r(payload, "message");
  const std::int32_t id = r.i32("message id");
  // Checked before the switch, so that an unreadable id is reported as an error and not matched
  // against the cases.
  if (r.failed()) return TwsError{r.error()};
  Incoming out;
  switch (id) {
    case in_id::tick_price:
      // The name is set before the fields are read, replacing the general "message" given at
      // construction.
      r.set_message_name("tickPrice");
      out = read_tick_price(r);
      break;
    case in_id::tick_size:
      r.set_message_name("tickSize");
      out = read_tick_size(r);
      break;
    case in_id::order_status:
      r.set_message_name("orderStatus");
      out = read_order_status(r);
      break;
    case in_id::error:
      r.set_message_name("error");
      out = read_error(r);
      break;
    case in_id::open_order:
      r.set_message_name("openOrder");
      out = read_open_order(r);
      break;
    case in_id::next_valid_id: {
      r.set_message_name("nextValidId");
      r.skip();
      out = NextValidId{r.i32("orderId")};
      break;
    }
    case in_id::contract_data:
      r.set_message_name("contractDetails");
      out = read_contract_details(r);
      break;
    case in_id::execution_data:
      r.set_message_name("execDetails");
      out = read_execution(r);
      break;
    case in_id::managed_accounts:
      r.set_message_name("managedAccounts");
      out = read_managed_accounts(r);
      break;
    case in_id::current_time:
      r.set_message_name("currentTime");
      r.skip();
      out = CurrentTime{r.i64("time")};
      break;
    case in_id::contract_data_end:
      r.set_message_name("contractDetailsEnd");
      r.skip();
      out = ContractDetailsEnd{r.i32("reqId")};
      break;
    // Only the arrival of this message matters, so no field is read; the same holds for the end of
    // positions.
    case in_id::open_order_end: out = OpenOrderEnd{}; break;
    case in_id::market_data_type: {
      r.set_message_name("marketDataType");
      r.skip();
      MarketDataType m;
      m.req_id = r.i32("reqId");
      m.type = r.i32("marketDataType");
      out = m;
      break;
    }
    case in_id::commission_report:
      r.set_message_name("commissionReport");
      out = read_commission(r);
      break;
    case in_id::position_data:
      r.set_message_name("position");
      out = read_position(r);
      break;
    case in_id::position_end: out = PositionEnd{}; break;
    case in_id::account_summary:
      r.set_message_name("accountSummary");
      out = read_account_summary(r);
      break;
    case in_id::account_summary_end:
      r.set_message_name("accountSummaryEnd");
      r.skip();
      out = AccountSummaryEnd{r.i32("reqId")};
      break;
    case in_id::symbol_samples:
      r.set_message_name("symbolSamples");
      out = read_symbol_samples(r);
      break;
    case in_id::pnl:
      r.set_message_name("pnl");
      out = read_pnl(r);
      break;
    // An id without a case is not an error: it is passed on as Unhandled with its number, and the
    // rest of the payload is ignored.
    default: out = Unhandled{id}; break;
  }
  // One check covers the reader that ran above, including its nested loops; on failure the
  // half-filled out is dropped.
  if (r.failed()) return TwsError{r.error()};
  return out;
}

// The reply carries no message id: its first field is the server version, which decode_message
// would mistake for an id. The caller must therefore know that the hello is still due and choose
// this function.
TwsResult<ServerHello> decode_server_hello(std::string_view payload) {
  FieldReader r(payload, "server version reply");
  ServerHello h;
  h.server_version = r.i32("server version");
  h.connection_time = r.str("connection time");
  if (r.failed()) return TwsError{r.error()};
  return h;
}

}  // namespace ostrevan::ibkr::tws
