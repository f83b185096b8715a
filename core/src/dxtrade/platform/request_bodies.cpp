#include "dxtrade/platform/request_bodies.hpp"

#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

namespace ostrevan::dxtrade {
namespace {

// The bodies' members go out in ascending name order; nlohmann::json keeps object members sorted by name.
using Json = nlohmann::json;

std::string dump(const Json& j) {
  // Invalid UTF-8 in a caller's text is replaced rather than thrown on: the request still goes out.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Whole non-zero numbers as integers, everything else as a float (so zero is 0.0).
Json quantity_value(double q) {
  if (q != 0 && std::isfinite(q) && std::trunc(q) == q && std::fabs(q) < 9.2e18) return static_cast<std::int64_t>(q);
  return q;
}

}  // namespace

std::array<std::uint8_t, 16> random_uuid_bytes(const RandomSource& random) {
  std::array<std::uint8_t, 16> b{};
  random(b);
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  return b;
}

std::string uuid_text(const std::array<std::uint8_t, 16>& bytes) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[bytes[i] >> 4];
    out += hex[bytes[i] & 0x0F];
  }
  return out;
}

namespace {
unsigned uid_number(const std::array<std::uint8_t, 16>& bytes) {
  // Horner's rule on the big-endian bytes keeps the remainder exact without a 128-bit type.
  unsigned r = 0;
  for (std::uint8_t b : bytes) r = (r * 256U + b) % 9000U;
  return r + 1000U;
}
}  // namespace

std::string order_request_id(const RandomSource& random, std::string_view tracking_id) {
  return "gwt-uid-" + std::to_string(uid_number(random_uuid_bytes(random))) + "-" + std::string(tracking_id);
}

std::string close_request_id(const RandomSource& random) {
  const auto n = uid_number(random_uuid_bytes(random));
  return "gwt-uid-" + std::to_string(n) + "-" + uuid_text(random_uuid_bytes(random));
}

std::optional<std::int64_t> parse_instrument_id(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  // from_chars takes a leading "-" but not "+"; a "+" followed by a second sign must still fail.
  if (*first == '+') {
    ++first;
    if (first == last || *first == '-' || *first == '+') return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [ptr, ec] = std::from_chars(first, last, value);
  if (ec != std::errc() || ptr != last) return std::nullopt;
  return value;
}

std::string order_body(const OrderRequest& order) {
  Json leg = Json::object();
  if (order.instrument_id) {
    if (auto id = parse_instrument_id(*order.instrument_id)) leg["instrumentId"] = *id;
  }
  leg["positionEffect"] = order.position_effect.value_or("OPENING");
  leg["ratioQuantity"] = 1;
  leg["symbol"] = order.symbol;

  Json body = Json::object();
  body["accountId"] = order.account_id;
  body["directExchange"] = false;
  body["legs"] = Json::array({leg});
  if ((order.order_type == "LIMIT" || order.order_type == "STOP_LIMIT") && order.limit_price) {
    body["limitPrice"] = *order.limit_price;
  }
  body["orderSide"] = order.side;
  body["orderType"] = order.order_type;
  const double magnitude = std::fabs(order.quantity);
  // A zero quantity is written 0.0 whatever the side (never -0.0).
  const double signed_quantity = magnitude == 0 ? 0.0 : (order.side == "SELL" ? -magnitude : magnitude);
  body["quantity"] = quantity_value(signed_quantity);
  body["requestId"] = order.request_id;
  body["timeInForce"] = order.time_in_force;
  return dump(body);
}

std::string close_position_body(const std::optional<std::string>& account_id, const std::string& position_code,
                                const std::string& symbol, const std::string& request_id) {
  Json key = Json::object();
  if (account_id) key["accountId"] = *account_id;
  key["positionCode"] = position_code;
  key["symbol"] = symbol;
  Json body = Json::object();
  body["positionKey"] = key;
  body["requestId"] = request_id;
  return dump(body);
}

std::string instruments_subscription_body(const std::vector<std::string>& symbols) {
  Json body = Json::object();
  body["instruments"] = symbols;
  return dump(body);
}

std::string market_data_subscription_body(const std::vector<std::string>& symbols) {
  Json body = Json::object();
  body["symbolsToAdd"] = symbols;
  body["symbolsToRemove"] = Json::array();
  return dump(body);
}

}  // namespace ostrevan::dxtrade
