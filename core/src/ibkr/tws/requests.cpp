/*
 * Turns each request into a fixed sequence of fields: the message id, for many messages a version
 * number, then the arguments. All but the handshake go through a FieldWriter, whose finish gives
 * the frame or the error. Fields carry no names, so position alone gives them meaning, and one
 * field too many or too few shifts all that follow. The stock overloads for orders and market data
 * convert with contract_of and call the Contract overloads, which share put_contract. Nothing is
 * kept between calls: the caller sends the handshake first, then start_api, and chooses the ids
 * that replies are matched by.
 */
#include "ibkr/tws/requests.hpp"

namespace ostrevan::ibkr::tws {

namespace out_id {
// The number after the id in many encoders is that message's own version, not the server version.
// Place order, the P&L pair and the symbol search have none: their arguments follow the id
// directly.
constexpr int req_mkt_data = 1;
constexpr int cancel_mkt_data = 2;
constexpr int place_order = 3;
constexpr int cancel_order = 4;
constexpr int req_ids = 8;
constexpr int req_contract_data = 9;
constexpr int req_all_open_orders = 16;
constexpr int req_managed_accts = 17;
constexpr int req_current_time = 49;
constexpr int req_market_data_type = 59;
constexpr int req_positions = 61;
constexpr int req_account_summary = 62;
constexpr int cancel_account_summary = 63;
constexpr int cancel_positions = 64;
constexpr int start_api = 71;
constexpr int req_matching_symbols = 81;
constexpr int req_pnl = 92;
constexpr int cancel_pnl = 93;
}  // namespace out_id

// Built by hand because the "API\0" mark stands outside the length-prefixed part. Four zero bytes
// hold the place of the prefix, which is then written at offset 4 and counts the range only:
// "v100..176" is 9 bytes, so the prefix says 9 and the whole string is 17 bytes long.
std::string encode_handshake() {
  const std::string range = "v" + std::to_string(min_client_version) + ".." + std::to_string(max_client_version);
  std::string out("API", 3);
  // Added as a single character, since appending it as a C string would stop at the zero and add
  // nothing.
  out.push_back('\0');
  out.append(4, '\0');
  put_length_prefix(out, 4, range.size());
  out += range;
  return out;
}

// The client id must not be in use by another connection, or TWS answers with error 326, which
// is_fatal_for_session treats as the end of the session. The empty last field is the optional
// capabilities.
TwsResult<std::string> encode_start_api(std::int32_t client_id) {
  return std::move(FieldWriter().i32(out_id::start_api).i32(2).i32(client_id).empty()).finish();
}

namespace {
// For requests without arguments, where the id and version are the whole message.
TwsResult<std::string> simple(int id, int version) { return std::move(FieldWriter().i32(id).i32(version)).finish(); }
}  // namespace

TwsResult<std::string> encode_req_managed_accounts() { return simple(out_id::req_managed_accts, 1); }
// Has a third field, the count of ids asked for, so simple() does not fit. The answer is a
// NextValidId.
TwsResult<std::string> encode_req_ids() { return std::move(FieldWriter().i32(out_id::req_ids).i32(1).i32(1)).finish(); }
// Carries no request id, so its rows cannot be matched to one request among several.
TwsResult<std::string> encode_req_positions() { return simple(out_id::req_positions, 1); }
TwsResult<std::string> encode_cancel_positions() { return simple(out_id::cancel_positions, 1); }
TwsResult<std::string> encode_req_all_open_orders() { return simple(out_id::req_all_open_orders, 1); }
TwsResult<std::string> encode_req_current_time() { return simple(out_id::req_current_time, 1); }

// The tags go in as one text field, so a list of them must already be joined by the caller. The
// same req_id comes back in each row and is needed to cancel.
TwsResult<std::string> encode_req_account_summary(std::int32_t req_id, std::string_view group, std::string_view tags) {
  return std::move(FieldWriter().i32(out_id::req_account_summary).i32(1).i32(req_id).str(group).str(tags)).finish();
}

TwsResult<std::string> encode_cancel_account_summary(std::int32_t req_id) {
  return std::move(FieldWriter().i32(out_id::cancel_account_summary).i32(1).i32(req_id)).finish();
}

TwsResult<std::string> encode_req_pnl(std::int32_t req_id, std::string_view account, std::string_view model_code) {
  return std::move(FieldWriter().i32(out_id::req_pnl).i32(req_id).str(account).str(model_code)).finish();
}

TwsResult<std::string> encode_cancel_pnl(std::int32_t req_id) {
  return std::move(FieldWriter().i32(out_id::cancel_pnl).i32(req_id)).finish();
}

// Fields not set here keep their defaults; con_id 0 and strike 0 make TWS look the stock up by
// symbol.
Contract contract_of(const StockContract& stock) {
  Contract c;
  c.symbol = stock.symbol;
  c.sec_type = "STK";
  c.exchange = stock.exchange;
  c.currency = stock.currency;
  return c;
}

// Anything other than buy becomes "SELL", so a new OrderSide value would need its own case here.
// tws_order_type likewise makes everything but limit a market order.
std::string_view tws_action(OrderSide side) noexcept { return side == OrderSide::buy ? "BUY" : "SELL"; }

std::string_view tws_order_type(OrderType type) noexcept { return type == OrderType::limit ? "LMT" : "MKT"; }

std::string_view tws_time_in_force(TimeInForce tif) noexcept {
  switch (tif) {
    case TimeInForce::gtc: return "GTC";
    case TimeInForce::ioc: return "IOC";
    // Leaves the switch to share the return below, which also catches a value outside the enum.
    // With no default label, compilers can warn when a new enumerator is not handled.
    case TimeInForce::day: break;
  }
  return "DAY";
}

// Drops a price left on a market ticket, so the order carries no limit field. For a limit ticket
// the price passes through as it is, set or empty.
std::optional<double> tws_limit_price(const OrderTicket& order) noexcept {
  return order.type == OrderType::limit ? order.price : std::nullopt;
}

TwsResult<std::string> encode_place_order(std::int32_t order_id, const StockContract& contract,
                                          const OrderTicket& order, std::string_view account) {
  return encode_place_order(order_id, contract_of(contract), order, account);
}

namespace {
// conId, symbol, secType, expiry, strike (0: unset), right, multiplier, exchange, primary exchange, currency,
// local symbol, trading class: the contract as placeOrder and reqMktData name it.
void put_contract(FieldWriter& w, const Contract& contract) {
  // Always twelve fields, whatever is set. A stock "ABC" from contract_of gives 0, ABC, STK, four
  // empty fields, SMART, an empty field, USD, and two empty fields.
  w.i32(contract.con_id).str(contract.symbol).str(contract.sec_type).str(contract.last_trade_date);
  // An empty field says there is no strike, where a written 0 would be a strike price of zero.
  if (contract.strike != 0) {
    w.dbl(contract.strike);
  } else {
    w.empty();
  }
  w.str(contract.right)
      .str(contract.multiplier)
      .str(contract.exchange)
      .str(contract.primary_exchange)
      .str(contract.currency)
      .str(contract.local_symbol)
      .str(contract.trading_class);
}
}  // namespace

// The layout follows the server version 176 order message field by field, so lines may not be
// swapped, dropped or added on their own. Several fields decide whether a further block follows;
// they are sent empty or 0 here, and setting one means writing its block right after it. The
// order_id is the one that later statuses, errors and a cancel refer to.
TwsResult<std::string> encode_place_order(std::int32_t order_id, const Contract& contract, const OrderTicket& order,
                                          std::string_view account) {
  FieldWriter w;
  w.i32(out_id::place_order).i32(order_id);
  put_contract(w, contract);
  w.empty().empty();  // secIdType, secId
  // Main order fields.
  w.str(tws_action(order.side))
      .dbl(order.quantity)
      .str(tws_order_type(order.type))
      .opt_dbl(tws_limit_price(order))
      .empty()
      .str(tws_time_in_force(order.time_in_force))
      .empty()
      .str(account)
      .empty();
  w.i32(0);                                     // origin: customer
  w.empty();                                    // orderRef
  w.i32(1);                                     // transmit: 0 would park the order untransmitted in TWS
  w.i32(0);                                     // parentId
  w.i32(0).i32(0).i32(0).i32(0).i32(0).i32(0);  // blockOrder, sweepToFill, displaySize, triggerMethod,
                                                // outsideRth, hidden
  w.empty();                                    // sharesAllocation (deprecated)
  w.i32(0);                                     // discretionaryAmt
  w.empty().empty();                            // goodAfterTime, goodTillDate
  w.empty().empty().empty().empty();            // faGroup, faMethod, faPercentage, faProfile (deprecated slot)
  w.empty();                                    // modelCode
  // exemptCode has -1 as its default, not 0 or an empty field.
  w.i32(0).empty().i32(-1).i32(0);              // shortSaleSlot, designatedLocation, exemptCode, ocaType
  w.empty().empty().i32(0).empty().empty();     // rule80A, settlingFirm, allOrNone, minQty, percentOffset
  w.i32(0).i32(0).empty();                      // eTradeOnly, firmQuoteOnly, nbboPriceCap (deprecated)
  w.i32(0);                                     // auctionStrategy
  w.empty().empty().empty().empty().empty();    // startingPrice, stockRefPrice, delta, stockRangeLower/Upper
  w.i32(0);                                     // overridePercentageConstraints
  w.empty().empty();                            // volatility, volatilityType
  w.empty().empty();                            // deltaNeutralOrderType (empty: no delta-neutral block), AuxPrice
  w.i32(0).empty();                             // continuousUpdate, referencePriceType
  w.empty().empty();                            // trailStopPrice, trailingPercent
  w.empty().empty().empty();                    // scaleInitLevelSize, scaleSubsLevelSize, scalePriceIncrement
  w.empty().empty().empty();                    // scaleTable, activeStartTime, activeStopTime
  w.empty();                                    // hedgeType (empty: no hedgeParam)
  w.i32(0).empty().empty().i32(0);              // optOutSmartRouting, clearingAccount, clearingIntent, notHeld
  // 0 means that no delta-neutral contract fields follow.
  w.i32(0);                                     // deltaNeutralContractPresent
  w.empty().empty();                            // algoStrategy (empty: no params), algoId
  w.i32(0).empty();                             // whatIf, orderMiscOptions
  w.i32(0).i32(0).i32(0);                       // solicited, randomizeSize, randomizePrice
  // With a count of 0 no condition records follow, nor the flags that go with them.
  w.i32(0);                                     // conditionsCount
  w.empty();                                    // adjustedOrderType
  // These five prices, like cashQty below, are marked unset with max_double_text, while the
  // optional prices further up are left empty.
  for (int i = 0; i < 5; ++i) w.raw(max_double_text);  // triggerPrice .. adjustedTrailingAmount
  w.i32(0);                                            // adjustableTrailingUnit
  w.empty().empty().empty();                           // extOperator, softDollarTier name and value
  w.raw(max_double_text);                              // cashQty
  w.empty().empty().empty().empty();                   // MiFID II fields
  w.i32(0).i32(0).i32(0);           // dontUseAutoPriceForHedge, isOmsContainer, discretionaryUpToLimitPrice
  w.empty();                        // usePriceMgmtAlgo
  // Unset integers here are sent as unset_int, not as empty fields.
  w.i32(unset_int).i32(unset_int);  // duration, postToAts
  w.i32(0);                         // autoCancelParent
  w.empty().empty();                // advancedErrorOverride, manualOrderTime
  return std::move(w).finish();
}

// Names the order by the id it was placed with. The empty last field is the manual cancel time.
TwsResult<std::string> encode_cancel_order(std::int32_t order_id) {
  return std::move(FieldWriter().i32(out_id::cancel_order).i32(1).i32(order_id).empty()).finish();
}

TwsResult<std::string> encode_req_matching_symbols(std::int32_t req_id, std::string_view pattern) {
  return std::move(FieldWriter().i32(out_id::req_matching_symbols).i32(req_id).str(pattern)).finish();
}

TwsResult<std::string> encode_req_contract_details(std::int32_t req_id, const StockContract& contract) {
  FieldWriter w;
  w.i32(out_id::req_contract_data).i32(8).i32(req_id);
  // The same twelve contract fields, in the same order, as put_contract writes for a stock,
  // spelled out here.
  w.i32(0)
      .str(contract.symbol)
      .str("STK")
      .empty()
      .empty()
      .empty()
      .empty()
      .str(contract.exchange)
      .empty()
      .str(contract.currency)
      .empty()
      .empty();
  w.i32(0).empty().empty().empty();  // includeExpired, secIdType, secId, issuerId
  return std::move(w).finish();
}

TwsResult<std::string> encode_req_contract_details_by_id(std::int32_t req_id, std::int32_t con_id) {
  FieldWriter w;
  w.i32(out_id::req_contract_data).i32(8).i32(req_id);
  w.i32(con_id);
  // conId plus these eleven empty fields keep the twelve contract positions, so includeExpired
  // still lands in its place.
  for (int i = 0; i < 11; ++i) w.empty();  // symbol .. tradingClass
  w.i32(0).empty().empty().empty();        // includeExpired, secIdType, secId, issuerId
  return std::move(w).finish();
}

TwsResult<std::string> encode_req_mkt_data(std::int32_t req_id, const StockContract& contract) {
  return encode_req_mkt_data(req_id, contract_of(contract));
}

TwsResult<std::string> encode_req_mkt_data(std::int32_t req_id, const Contract& contract) {
  FieldWriter w;
  w.i32(out_id::req_mkt_data).i32(11).i32(req_id);
  put_contract(w, contract);
  // Snapshot 0 asks for a running stream, which goes on until encode_cancel_mkt_data is sent with
  // the same req_id.
  w.i32(0).empty().i32(0).i32(0).empty();  // deltaNeutralContract, genericTickList, snapshot, regulatory, options
  return std::move(w).finish();
}

TwsResult<std::string> encode_cancel_mkt_data(std::int32_t req_id) {
  return std::move(FieldWriter().i32(out_id::cancel_mkt_data).i32(2).i32(req_id)).finish();
}

// Takes the values listed at MarketDataType::type. It has no req_id because it sets the mode for
// later market data requests of the session, so it has to be sent before them.
TwsResult<std::string> encode_req_market_data_type(std::int32_t type) {
  return std::move(FieldWriter().i32(out_id::req_market_data_type).i32(1).i32(type)).finish();
}

}  // namespace ostrevan::ibkr::tws
