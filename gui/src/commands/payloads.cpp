/*
 * Carries records across the page boundary in both directions: the writers append JSON to one
 * string without building a tree, while the readers take values out of parsed objects. Settings
 * make a round trip: config_payload_from and to_json_text send them out, then
 * config_payload_from_json and config_from_payload turn an edited copy back into a Config.
 * Optional members carry meaning on that trip, since an absent table or hotkey list makes
 * config_from_payload fall back to the stored one its caller passes. Nothing here keeps state or
 * takes a lock, so callers guard the Config they pass.
 */
#include "commands/payloads.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "config/safety_fields.hpp"
#include "model/json_write.hpp"

namespace ostrevan {

namespace {

// Absent becomes null, while a present but empty text is still written as a string, so the page
// can tell them apart.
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

// All three members are written even when there is no state, so the page reads null instead of a
// missing key.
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

// The password is written exactly as the record holds it; get_config_command puts the placeholder
// there first.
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
  // Unlike the optional members above, an absent table is left out entirely, not sent as null.
  if (p.safety) {
    out += ",\"safety\":{";
    bool first = true;
    // The same field table drives safety_from_json and the registry's argument list, so the keys
    // written here are the ones a save accepts.
    for (const SafetyField& field : kSafetyFields) {
      if (!first) out += ',';
      first = false;
      write_json_string(out, field.key);
      out += ':';
      // The variant holds a pointer to member; flag points at that, hence the double dereference
      // below: one for the pointer, one to reach the member.
      if (const auto* flag = std::get_if<bool SafetyConfig::*>(&field.member)) {
        out += (*p.safety).**flag ? "true" : "false";
      } else {
        write_optional_number(out, safety_number(*p.safety, field));
      }
    }
    out += '}';
  }
  if (p.interface_settings) {
    out += ",\"interface\":{\"fill_sound\":";
    out += p.interface_settings->fill_sound ? "true" : "false";
    out += ",\"fill_flash\":";
    out += p.interface_settings->fill_flash ? "true" : "false";
    out += '}';
  }
  out += '}';
  return out;
}

std::string hotkeys_json(const std::vector<HotkeyBinding>& hotkeys) {
  std::string out = "[";
  for (const auto& h : hotkeys) {
    // Only the opening bracket is there before the first entry, so a size of 1 means no comma is
    // due.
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
  p.username = std::move(username);
  p.password = std::move(password);
  // Without loaded settings the credentials still go out, with the record's defaults for the rest,
  // such as broker_type "dxtrade".
  if (!config) return p;
  p.broker_type = config->broker.broker_type == BrokerType::ibkr ? "ibkr" : "dxtrade";
  p.base_url = config->broker.base_url;
  // The page has one form for unset and empty, an empty text; config_from_payload maps it back to
  // unset.
  p.gateway_address = config->broker.gateway_address.value_or("");
  p.client_id = config->broker.client_id;
  p.account_id = config->account.id.value_or("");
  p.allow_live = config->account.allow_live;
  p.theme = config->theme;
  // Compared with a default-built table: one changed member is enough to send the whole table.
  if (config->safety != SafetyConfig{}) p.safety = config->safety;
  if (config->interface_settings != InterfaceConfig{}) p.interface_settings = config->interface_settings;
  return p;
}

namespace {

// The members of a `safety` object the registry has checked: numbers or null, booleans, any of them absent.
SafetyConfig safety_from_json(const nlohmann::json& o) {
  SafetyConfig s;
  for (const SafetyField& field : kSafetyFields) {
    const auto it = o.find(field.key);
    // A missing key and null are treated alike: a flag becomes false and a number is passed on as
    // nullopt. Stored values are not consulted, so a partial object does not merge with them.
    const bool given = it != o.end() && !it->is_null();
    if (const auto* flag = std::get_if<bool SafetyConfig::*>(&field.member)) {
      s.** flag = given && it->get<bool>();
    } else {
      set_safety_number(s, field, given ? std::optional<double>(it->get<double>()) : std::nullopt);
    }
  }
  return s;
}

// A member that is missing or not a boolean keeps the InterfaceConfig default.
InterfaceConfig interface_from_json(const nlohmann::json& o) {
  InterfaceConfig ui;
  if (const auto it = o.find("fill_sound"); it != o.end() && it->is_boolean()) ui.fill_sound = it->get<bool>();
  if (const auto it = o.find("fill_flash"); it != o.end() && it->is_boolean()) ui.fill_flash = it->get<bool>();
  return ui;
}

}  // namespace

// Stops at the first fault, so a list is accepted whole or not at all. An empty array is valid and
// yields no bindings.
boost::system::result<std::vector<HotkeyBinding>, std::string> hotkeys_from_json(const nlohmann::json& list) {
  using Result = boost::system::result<std::vector<HotkeyBinding>, std::string>;
  auto fail = [](std::string text) { return Result(boost::system::in_place_error, std::move(text)); };
  if (!list.is_array()) return fail("hotkeys must be an array of hotkey objects");
  std::vector<HotkeyBinding> out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const nlohmann::json& h = list[i];
    // The index counts from zero: the third entry is reported as hotkeys[2].
    const std::string name = "hotkeys[" + std::to_string(i) + "]";
    if (!h.is_object()) return fail(name + " must be an object");
    HotkeyBinding b;
    const auto key = h.find("key");
    if (key == h.end() || !key->is_string() || key->get<std::string>().empty()) {
      return fail(name + ": key must be a non-empty text");
    }
    b.key = key->get<std::string>();
    const auto action = h.find("action");
    if (action == h.end() || !action->is_string() || action->get<std::string>().empty()) {
      return fail(name + ": action must be a non-empty text");
    }
    b.action = action->get<std::string>();
    for (const char* member : {"quantity", "price_offset"}) {
      const auto it = h.find(member);
      if (it == h.end() || it->is_null()) continue;
      const bool quantity = std::string_view(member) == "quantity";
      // A value of the wrong type becomes NaN, so the finite check below rejects it together with
      // infinities. A quantity of -1 fails, 0 passes, and a price_offset of -0.05 passes because
      // only quantity has a lower bound.
      const double v = it->is_number() ? it->get<double>() : std::nan("");
      if (!std::isfinite(v) || (quantity && v < 0)) {
        return fail(name + ": " + member +
                    (quantity ? " must be a number of 0 or more, or null" : " must be a number or null"));
      }
      (quantity ? b.quantity : b.price_offset) = v;
    }
    // Keys are compared as exact text, so "Shift+X" and "shift+x" count as two keys. Only earlier
    // entries are searched, which makes the message name the actions in list order.
    for (const HotkeyBinding& earlier : out) {
      if (earlier.key == b.key)
        return fail("key " + b.key + " is bound twice (" + earlier.action + " and " + b.action + ")");
    }
    out.push_back(std::move(b));
  }
  return out;
}

ConfigPayload config_payload_from_json(const nlohmann::json& o) {
  ConfigPayload p;
  // at() throws on a missing member and get() on a wrong type, so the registry's check must come
  // first; it declares these members as required.
  p.broker_type = o.at("broker_type").get<std::string>();
  p.base_url = o.at("base_url").get<std::string>();
  p.username = o.at("username").get<std::string>();
  p.password = o.at("password").get<std::string>();
  p.gateway_address = o.at("gateway_address").get<std::string>();
  if (const auto it = o.find("client_id"); it != o.end() && !it->is_null()) p.client_id = it->get<std::int32_t>();
  p.account_id = o.at("account_id").get<std::string>();
  p.allow_live = o.at("allow_live").get<bool>();
  // The registry accepts any type for theme, so a value that is not a string is skipped here
  // instead of throwing.
  if (const auto it = o.find("theme"); it != o.end() && it->is_string()) p.theme = it->get<std::string>();
  if (const auto it = o.find("safety"); it != o.end() && it->is_object()) p.safety = safety_from_json(*it);
  if (const auto it = o.find("interface"); it != o.end() && it->is_object())
    p.interface_settings = interface_from_json(*it);
  if (const auto it = o.find("hotkeys"); it != o.end() && !it->is_null()) {
    // A faulty list leaves hotkeys unset, which config_from_payload reads as "keep the stored
    // ones". save_config_command therefore runs hotkeys_from_json itself beforehand to report the
    // fault.
    if (auto read = hotkeys_from_json(*it)) p.hotkeys = std::move(*read);
  }
  return p;
}

Config config_from_payload(const ConfigPayload& payload, std::vector<HotkeyBinding> hotkeys,
                           std::optional<std::string> theme, SafetyConfig stored_safety,
                           InterfaceConfig stored_interface) {
  // Whatever is not assigned below stays at its Config default; save_config_command copies the
  // connection table over afterwards for that reason.
  Config c;
  // Any text other than "ibkr" selects dxtrade.
  c.broker.broker_type = payload.broker_type == "ibkr" ? BrokerType::ibkr : BrokerType::dxtrade;
  c.broker.base_url = payload.base_url;
  if (!payload.gateway_address.empty()) c.broker.gateway_address = payload.gateway_address;
  c.broker.client_id = payload.client_id;
  if (!payload.account_id.empty()) c.account.id = payload.account_id;
  c.account.allow_live = payload.allow_live;
  // Presence decides, not size: an empty list from the page clears all bindings, while an absent
  // one keeps those passed in.
  c.hotkeys = payload.hotkeys ? *payload.hotkeys : std::move(hotkeys);
  // The theme comes from the caller's argument; the payload's own theme is not read.
  c.theme = std::move(theme);
  // The table is taken as a whole from one side or the other, without merging single limits.
  c.safety = payload.safety.value_or(stored_safety);
  c.interface_settings = payload.interface_settings.value_or(stored_interface);
  return c;
}

}  // namespace ostrevan
