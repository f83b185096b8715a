#include "model/json_write.hpp"

#include <array>
#include <charconv>
#include <cmath>

#include "util/number_text.hpp"

namespace ostrevan {
namespace {

// Bytes that cannot be copied through as they are: control characters, quote, backslash and every non-ASCII
// byte (checked for valid UTF-8).
constexpr std::array<bool, 256> make_special() {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = true;
  t['\\'] = true;
  for (int c = 0x80; c < 0x100; ++c) t[c] = true;
  return t;
}
constexpr auto special = make_special();

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is not valid.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t len = 0;
  char32_t cp = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (s.size() - i < len) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
    return 0;
  return len;
}

void opt_text(std::string& out, const std::optional<std::string>& v) {
  if (v)
    write_json_string(out, *v);
  else
    out += "null";
}
void opt_number(std::string& out, const std::optional<double>& v) {
  if (v)
    write_json_number(out, *v);
  else
    out += "null";
}
template <class Int>
void opt_integer(std::string& out, const std::optional<Int>& v) {
  if (v)
    write_json_integer(out, *v);
  else
    out += "null";
}
void opt_flag(std::string& out, const std::optional<bool>& v) {
  if (v)
    out += *v ? "true" : "false";
  else
    out += "null";
}
void opt_any(std::string& out, const std::optional<AnyJson>& v) {
  if (v)
    write_json(out, *v);
  else
    out += "null";
}
void text_list(std::string& out, const std::vector<std::string>& v) {
  out += '[';
  bool first = true;
  for (const auto& s : v) {
    if (!first) out += ',';
    first = false;
    write_json_string(out, s);
  }
  out += ']';
}
void opt_text_list(std::string& out, const std::optional<std::vector<std::string>>& v) {
  if (v)
    text_list(out, *v);
  else
    out += "null";
}
void opt_text_map(std::string& out, const std::optional<std::map<std::string, std::string>>& v) {
  if (!v) {
    out += "null";
    return;
  }
  out += '{';
  bool first = true;
  for (const auto& [k, val] : *v) {
    if (!first) out += ',';
    first = false;
    write_json_string(out, k);
    out += ':';
    write_json_string(out, val);
  }
  out += '}';
}
template <class R>
void list(std::string& out, const std::vector<R>& v) {
  out += '[';
  bool first = true;
  for (const auto& r : v) {
    if (!first) out += ',';
    first = false;
    write_json(out, r);
  }
  out += ']';
}
template <class R>
void opt_record(std::string& out, const std::optional<R>& v) {
  if (v)
    write_json(out, *v);
  else
    out += "null";
}

void prices(std::string& out, const std::unordered_map<std::string, PriceQuote>& m) {
  out += '{';
  bool first = true;
  for (const auto& [symbol, quote] : m) {
    if (!first) out += ',';
    first = false;
    write_json_string(out, symbol);
    out += ':';
    write_json(out, quote);
  }
  out += '}';
}

constexpr std::array<std::string_view, state_field_count> state_keys{
    "current_account", "accounts", "metrics", "positions", "orders", "instruments", "prices", "connected", "status",
};

}  // namespace

void write_json_string(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (!special[c]) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const auto len = utf8_sequence(s, i);
      if (len != 0) {
        i += len;
        continue;
      }
      out.append(s.data() + run, i - run);
      out += "\xEF\xBF\xBD";  // U+FFFD for a byte that is not part of valid UTF-8
      run = ++i;
      continue;
    }
    out.append(s.data() + run, i - run);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
        out.append(esc, sizeof esc);
      }
    }
    run = ++i;
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

void append_valid_utf8(std::string& out, std::string_view s) {
  std::size_t run = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const auto len = utf8_sequence(s, i);
    if (len != 0) {
      i += len;
      continue;
    }
    out.append(s.data() + run, i - run);
    out += "\xEF\xBF\xBD";
    run = ++i;
  }
  out.append(s.data() + run, s.size() - run);
}

void write_json_number(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  append_shortest(out, v);
}

void write_json_integer(std::string& out, std::int64_t v) { append_integer(out, v); }

void write_json(std::string& out, const Account& v) {
  out += "{\"id\":";
  write_json_string(out, v.id);
  out += ",\"accountCode\":";
  opt_text(out, v.accountCode);
  out += ",\"paperMoney\":";
  opt_flag(out, v.paperMoney);
  out += ",\"cashType\":";
  opt_text(out, v.cashType);
  out += ",\"tradeAssetTypes\":";
  opt_text_list(out, v.tradeAssetTypes);
  out += ",\"currency\":";
  opt_text(out, v.currency);
  out += '}';
}

void write_json(std::string& out, const AccountMetrics& v) {
  out += "{\"availableFunds\":";
  opt_number(out, v.availableFunds);
  out += ",\"openPl\":";
  opt_number(out, v.openPl);
  out += ",\"equity\":";
  opt_number(out, v.equity);
  out += ",\"initialMargin\":";
  opt_number(out, v.initialMargin);
  out += ",\"maintenanceMargin\":";
  opt_number(out, v.maintenanceMargin);
  out += ",\"netLiquidation\":";
  opt_number(out, v.netLiquidation);
  out += ",\"cashWithoutLoan\":";
  opt_number(out, v.cashWithoutLoan);
  out += ",\"stockBuyingPower\":";
  opt_number(out, v.stockBuyingPower);
  out += ",\"settledFunds\":";
  opt_number(out, v.settledFunds);
  out += ",\"dayClosedPl\":";
  opt_number(out, v.dayClosedPl);
  out += ",\"dayNetPl\":";
  opt_number(out, v.dayNetPl);
  out += ",\"dayOpenPl\":";
  opt_number(out, v.dayOpenPl);
  out += '}';
}

void write_json(std::string& out, const PositionKey& v) {
  out += "{\"instrumentId\":";
  opt_text(out, v.instrumentId);
  out += ",\"positionCode\":";
  opt_text(out, v.positionCode);
  out += '}';
}

void write_json(std::string& out, const Position& v) {
  out += "{\"uid\":";
  opt_text(out, v.uid);
  out += ",\"accountId\":";
  opt_text(out, v.accountId);
  out += ",\"positionKey\":";
  opt_record(out, v.positionKey);
  out += ",\"quantity\":";
  opt_number(out, v.quantity);
  out += ",\"cost\":";
  opt_number(out, v.cost);
  out += ",\"costBasis\":";
  opt_number(out, v.costBasis);
  out += ",\"openCost\":";
  opt_number(out, v.openCost);
  out += ",\"marginRate\":";
  opt_number(out, v.marginRate);
  out += ",\"time\":";
  opt_integer(out, v.time);
  out += ",\"modifiedTime\":";
  opt_integer(out, v.modifiedTime);
  out += ",\"userLogin\":";
  opt_text(out, v.userLogin);
  out += ",\"takeProfit\":";
  opt_any(out, v.takeProfit);
  out += ",\"stopLoss\":";
  opt_any(out, v.stopLoss);
  out += ",\"symbol\":";
  opt_text(out, v.symbol);
  out += '}';
}

void write_json(std::string& out, const OrderLeg& v) {
  out += "{\"instrument\":";
  opt_text(out, v.instrument);
  out += ",\"positionEffect\":";
  opt_text(out, v.positionEffect);
  out += ",\"price\":";
  opt_number(out, v.price);
  out += ",\"legRatio\":";
  opt_number(out, v.legRatio);
  out += ",\"quantity\":";
  opt_number(out, v.quantity);
  out += ",\"filledQuantity\":";
  opt_number(out, v.filledQuantity);
  out += ",\"remainingQuantity\":";
  opt_number(out, v.remainingQuantity);
  out += ",\"averagePrice\":";
  opt_number(out, v.averagePrice);
  out += '}';
}

void write_json(std::string& out, const Order& v) {
  out += "{\"account\":";
  opt_text(out, v.account);
  out += ",\"orderId\":";
  opt_text(out, v.orderId);
  out += ",\"orderCode\":";
  opt_text(out, v.orderCode);
  out += ",\"version\":";
  opt_integer(out, v.version);
  out += ",\"clientOrderId\":";
  opt_text(out, v.clientOrderId);
  out += ",\"actionCode\":";
  opt_text(out, v.actionCode);
  out += ",\"legCount\":";
  opt_integer(out, v.legCount);
  out += ",\"type\":";
  opt_text(out, v.type);
  out += ",\"instrument\":";
  opt_text(out, v.instrument);
  out += ",\"status\":";
  opt_text(out, v.status);
  out += ",\"finalStatus\":";
  opt_flag(out, v.finalStatus);
  out += ",\"side\":";
  opt_text(out, v.side);
  out += ",\"tif\":";
  opt_text(out, v.tif);
  out += ",\"legs\":";
  if (v.legs)
    list(out, *v.legs);
  else
    out += "null";
  out += ",\"issueTime\":";
  opt_text(out, v.issueTime);
  out += ",\"transactionTime\":";
  opt_text(out, v.transactionTime);
  out += ",\"orderChainId\":";
  opt_text(out, v.orderChainId);
  out += ",\"quantity\":";
  opt_number(out, v.quantity);
  out += ",\"limitPrice\":";
  opt_number(out, v.limitPrice);
  out += ",\"averagePrice\":";
  opt_number(out, v.averagePrice);
  out += ",\"filledQuantity\":";
  opt_number(out, v.filledQuantity);
  out += ",\"remainingQuantity\":";
  opt_number(out, v.remainingQuantity);
  out += ",\"timeInForce\":";
  opt_text(out, v.timeInForce);
  out += '}';
}

void write_json(std::string& out, const Instrument& v) {
  out += "{\"id\":";
  opt_text(out, v.id);
  out += ",\"symbol\":";
  opt_text(out, v.symbol);
  out += ",\"description\":";
  opt_text(out, v.description);
  out += ",\"type\":";
  opt_text(out, v.type);
  out += ",\"subtype\":";
  opt_text(out, v.subtype);
  out += ",\"currency\":";
  opt_text(out, v.currency);
  out += ",\"currencyPrecision\":";
  opt_integer(out, v.currencyPrecision);
  out += ",\"precision\":";
  opt_integer(out, v.precision);
  out += ",\"pipsSize\":";
  opt_number(out, v.pipsSize);
  out += ",\"quantityIncrement\":";
  opt_number(out, v.quantityIncrement);
  out += ",\"quantityPrecision\":";
  opt_integer(out, v.quantityPrecision);
  out += ",\"priceIncrement\":";
  opt_number(out, v.priceIncrement);
  out += ",\"lotSize\":";
  opt_number(out, v.lotSize);
  out += ",\"multiplier\":";
  opt_number(out, v.multiplier);
  out += ",\"open\":";
  opt_flag(out, v.open);
  out += ",\"tradingHours\":";
  opt_text(out, v.tradingHours);
  out += ",\"additionalFields\":";
  opt_text_map(out, v.additionalFields);
  out += '}';
}

void write_json(std::string& out, const PriceQuote& v) {
  out += "{\"symbol\":";
  write_json_string(out, v.symbol);
  out += ",\"bid\":";
  opt_number(out, v.bid);
  out += ",\"ask\":";
  opt_number(out, v.ask);
  out += ",\"last\":";
  opt_number(out, v.last);
  out += ",\"timestamp\":";
  opt_integer(out, v.timestamp);
  out += '}';
}

void write_json(std::string& out, const AnyJson& v) {
  switch (v.type()) {
    case AnyJson::value_t::null: out += "null"; break;
    case AnyJson::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case AnyJson::value_t::number_integer: append_integer(out, v.get<std::int64_t>()); break;
    case AnyJson::value_t::number_unsigned: append_unsigned(out, v.get<std::uint64_t>()); break;
    case AnyJson::value_t::number_float: write_json_number(out, v.get<double>()); break;
    case AnyJson::value_t::string: write_json_string(out, v.get_ref<const std::string&>()); break;
    case AnyJson::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : *v.get_ptr<const AnyJson::array_t*>()) {
        if (!first) out += ',';
        first = false;
        write_json(out, e);
      }
      out += ']';
      break;
    }
    case AnyJson::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : *v.get_ptr<const AnyJson::object_t*>()) {
        if (!first) out += ',';
        first = false;
        write_json_string(out, k);
        out += ':';
        write_json(out, e);
      }
      out += '}';
      break;
    }
    case AnyJson::value_t::binary:
    case AnyJson::value_t::discarded: out += "null"; break;
  }
}

std::string_view state_field_key(StateField f) { return state_keys[static_cast<std::size_t>(f)]; }

void write_state_field(std::string& out, const AppState& s, StateField f) {
  switch (f) {
    case StateField::current_account: opt_record(out, s.current_account); break;
    case StateField::accounts: list(out, s.accounts); break;
    case StateField::metrics: opt_record(out, s.metrics); break;
    case StateField::positions: list(out, s.positions); break;
    case StateField::orders: list(out, s.orders); break;
    case StateField::instruments: list(out, s.instruments); break;
    case StateField::prices: prices(out, s.prices); break;
    case StateField::connected: out += s.connected ? "true" : "false"; break;
    case StateField::status: write_json_string(out, s.status); break;
  }
}

void write_app_state(std::string& out, const AppState& s) {
  out += '{';
  for (std::size_t i = 0; i < state_field_count; ++i) {
    if (i != 0) out += ',';
    out += '"';
    out += state_keys[i];
    out += "\":";
    write_state_field(out, s, static_cast<StateField>(i));
  }
  out += '}';
}

std::string to_json(const AppState& s) {
  std::string out;
  // Roughly the size of a busy snapshot's orders and instruments; saves most re-allocations.
  out.reserve(1024 + 700 * (s.orders.size() + s.instruments.size()) + 400 * s.positions.size() +
              100 * s.prices.size());
  write_app_state(out, s);
  return out;
}

}  // namespace ostrevan
