/*
 * Converts the application's records to the JSON the page reads, and the page's settings object
 * back into a Config. Outgoing text is appended piece by piece to one string, so the order of the
 * statements fixes the order of the members. Settings make a round trip: config_payload_from
 * flattens a Config, config_payload_from_json reads the page's object, and config_from_payload
 * rebuilds a Config from it plus the values its caller carries over. The safety gates are written
 * and read by walking kSafetyFields, which keeps the keys the same in both directions.
 */
#include "commands/payloads.hpp"

#include <nlohmann/json.hpp>

#include "config/safety_fields.hpp"
#include "model/json_write.hpp"

namespace ostrevan {

namespace {

void write_optional_text(std::string& out, const std::optional<std::string>& v) {
  if (v) {
    write_json_string(out, *v);
  } else {
    out += "null";
  }
}

void write_optional_number(std::string& out, const std::optional<double>& v) {
  if (v) {
    write_json_number(out, *v);
  } else {
    out += "null";
  }
}

}  // namespace

std::string to_json_text(const StatePayload& p) {
  std::string out = "{\"connected\":";
  out += p.connected ? "true" : "false";
  out += ",\"account\":";
  write_optional_text(out, p.account);
  out += ",\"state\":";
  if (p.state) {
    write_app_state(out, *p.state);
  } else {
    out += "null";
  }
  out += '}';
  return out;
}

std::string to_json_text(const ConnectionStatusPayload& p) {
  std::string out = "{\"connected\":";
  out += p.connected ? "true" : "false";
  out += ",\"account\":";
  write_optional_text(out, p.account);
  out += ",\"status\":";
  write_json_string(out, p.status);
  out += '}';
  return out;
}

std::string state_update_payload_json(const AppState& state) {
  std::string out = "{\"state\":";
  write_app_state(out, state);
  out += '}';
  return out;
}

std::string to_json_text(const SymbolInfo& p) {
  std::string out = "{\"symbol\":";
  write_json_string(out, p.symbol);
  out += ",\"description\":";
  write_json_string(out, p.description);
  out += ",\"borrow_status\":";
  write_optional_text(out, p.borrow_status);
  out += '}';
  return out;
}

std::string to_json_text(const ConfigPayload& p) {
  std::string out = "{\"broker_type\":";
  write_json_string(out, p.broker_type);
  out += ",\"base_url\":";
  write_json_string(out, p.base_url);
  out += ",\"username\":";
  write_json_string(out, p.username);
  out += ",\"password\":";
  write_json_string(out, p.password);
  out += ",\"gateway_address\":";
  write_json_string(out, p.gateway_address);
  out += ",\"client_id\":";
  if (p.client_id) {
    write_json_integer(out, *p.client_id);
  } else {
    out += "null";
  }
  out += ",\"account_id\":";
  write_json_string(out, p.account_id);
  out += ",\"allow_live\":";
  out += p.allow_live ? "true" : "false";
  out += ",\"theme\":";
  write_optional_text(out, p.theme);
  // Left out entirely when unset, unlike theme and client_id, which are sent as null.
  if (p.safety) {
    out += ",\"safety\":{";
    bool first = true;
    for (const SafetyField& field : kSafetyFields) {
      if (!first) out += ',';
      first = false;
      write_json_string(out, field.key);
      out += ':';
      // get_if gives a pointer to the stored member pointer, hence two stars: *flag is the member
      // pointer, and .* applies it to the table. Fields of the other kinds go through
      // safety_number.
      if (const auto* flag = std::get_if<bool SafetyConfig::*>(&field.member)) {
        out += (*p.safety).**flag ? "true" : "false";
      } else {
        write_optional_number(out, safety_number(*p.safety, field));
      }
    }
    out += '}';
  }
  out += '}';
  return out;
}

std::string hotkeys_json(const std::vector<HotkeyBinding>& hotkeys) {
  std::string out = "[";
  for (const auto& h : hotkeys) {
    // A size of 1 means only the opening bracket is there, so the first entry gets no comma and an
    // empty list comes out as [].
    if (out.size() > 1) out += ',';
    out += "{\"key\":";
    write_json_string(out, h.key);
    out += ",\"action\":";
    write_json_string(out, h.action);
    out += ",\"quantity\":";
    write_optional_number(out, h.quantity);
    out += ",\"price_offset\":";
    write_optional_number(out, h.price_offset);
    out += '}';
  }
  out += ']';
  return out;
}

ConfigPayload config_payload_from(const std::optional<Config>& config, std::string username, std::string password) {
  ConfigPayload p;
  // Set before the early return, so the credentials reach the page even when no settings are
  // loaded.
  p.username = std::move(username);
  p.password = std::move(password);
  if (!config) return p;
  p.broker_type = config->broker.broker_type == BrokerType::ibkr ? "ibkr" : "dxtrade";
  p.base_url = config->broker.base_url;
  // Unset becomes empty text here, and config_from_payload turns empty text back into unset, so a
  // save without edits does not store an empty address. The account id below works the same way.
  p.gateway_address = config->broker.gateway_address.value_or("");
  p.client_id = config->broker.client_id;
  p.account_id = config->account.id.value_or("");
  p.allow_live = config->account.allow_live;
  p.theme = config->theme;
  // A table equal to the defaults is not sent. When the page then saves without a safety object,
  // config_from_payload falls back to the stored table.
  if (config->safety != SafetyConfig{}) p.safety = config->safety;
  return p;
}

namespace {

// The members of a `safety` object the registry has checked: numbers or null, booleans, any of them absent.
SafetyConfig safety_from_json(const nlohmann::json& o) {
  SafetyConfig s;
  for (const SafetyField& field : kSafetyFields) {
    const auto it = o.find(field.key);
    // A missing key and a null are one case here: a flag becomes false, and a number is passed on
    // as nullopt for set_safety_number to interpret.
    const bool given = it != o.end() && !it->is_null();
    if (const auto* flag = std::get_if<bool SafetyConfig::*>(&field.member)) {
      s.**flag = given && it->get<bool>();
    } else {
      set_safety_number(s, field, given ? std::optional<double>(it->get<double>()) : std::nullopt);
    }
  }
  return s;
}

}  // namespace

ConfigPayload config_payload_from_json(const nlohmann::json& o) {
  ConfigPayload p;
  // at and get throw on a missing member or a wrong type, so this relies on the registry's check
  // having run first.
  p.broker_type = o.at("broker_type").get<std::string>();
  p.base_url = o.at("base_url").get<std::string>();
  p.username = o.at("username").get<std::string>();
  p.password = o.at("password").get<std::string>();
  p.gateway_address = o.at("gateway_address").get<std::string>();
  if (const auto it = o.find("client_id"); it != o.end() && !it->is_null()) p.client_id = it->get<std::int32_t>();
  p.account_id = o.at("account_id").get<std::string>();
  p.allow_live = o.at("allow_live").get<bool>();
  // The registry accepts any type for theme, so a value that is not a string is passed over
  // instead of throwing.
  if (const auto it = o.find("theme"); it != o.end() && it->is_string()) p.theme = it->get<std::string>();
  if (const auto it = o.find("safety"); it != o.end() && it->is_object()) p.safety = safety_from_json(*it);
  return p;
}

Config config_from_payload(const ConfigPayload& payload, std::vector<HotkeyBinding> hotkeys,
                           std::optional<std::string> theme, SafetyConfig stored_safety) {
  Config c;
  // Any text other than "ibkr" selects dxtrade.
  c.broker.broker_type = payload.broker_type == "ibkr" ? BrokerType::ibkr : BrokerType::dxtrade;
  c.broker.base_url = payload.base_url;
  if (!payload.gateway_address.empty()) c.broker.gateway_address = payload.gateway_address;
  c.broker.client_id = payload.client_id;
  if (!payload.account_id.empty()) c.account.id = payload.account_id;
  c.account.allow_live = payload.allow_live;
  c.hotkeys = std::move(hotkeys);
  c.theme = std::move(theme);
  // The gates are taken as a whole: a table in the payload replaces the stored one, with no
  // merging field by field.
  c.safety = payload.safety.value_or(stored_safety);
  return c;
}

}  // namespace ostrevan
