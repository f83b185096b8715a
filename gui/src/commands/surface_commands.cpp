#include "commands/surface_commands.hpp"

#include "session/shell_state.hpp"
#include "commands/outbound_queue.hpp"
#include "commands/payloads.hpp"
#include "config/config.hpp"
#include "config/safety_fields.hpp"
#include "credentials/credential_store.hpp"
#include "diag/version.hpp"
#include "model/order_ticket.hpp"
#include "state/app_state.hpp"

namespace ostrevan {

namespace {

CommandOutcome get_version_command(ShellContext&, const nlohmann::json&) { return command_string(version_text()); }

CommandOutcome get_config_command(ShellContext& ctx, const nlohmann::json&) {
  auto config = ctx.state.config.lock();
  std::string username;
  std::string password;
  // When the credentials cannot be loaded, both texts stay empty and the settings are still sent.
  if (auto creds = load_credentials()) {
    username = std::move(creds->first);
    // The placeholder is sent only for a password that is not empty, so an empty field tells the
    // page that none is stored.
    if (!creds->second.empty()) password = kStoredPasswordPlaceholder;
  }
  return command_json(to_json_text(config_payload_from(*config, std::move(username), std::move(password))));
}

CommandOutcome save_config_command(ShellContext& ctx, const nlohmann::json& args) {
  const nlohmann::json& given = args.at("config");
  if (const auto it = given.find("hotkeys"); it != given.end() && !it->is_null()) {
    // Checked before anything is saved: a key bound twice would leave one of its actions unreachable.
    if (auto read = hotkeys_from_json(*it); !read) return command_error("Failed to save config: " + read.error());
  }
  ConfigPayload payload = config_payload_from_json(given);
  if (payload.safety) {
    if (auto error = safety_error(*payload.safety)) return command_error("Failed to save config: " + *error);
  }
  if (payload.password == kStoredPasswordPlaceholder) {
    // The dialog sent back what get_config showed: the trader kept the stored password.
    auto stored = load_credentials();
    if (!stored) return command_error("Failed to save credentials: " + stored.error().text);
    payload.password = std::move(stored->second);
  }
  if (auto saved = save_credentials(payload.username, payload.password); !saved) {
    return command_error("Failed to save credentials: " + saved.error().text);
  }
  {
    // Held from reading the carried-over hotkeys, theme and gates until the new settings are in memory, so a
    // theme saved meanwhile is neither lost nor written to the file behind the memory's back.
    auto config = ctx.state.config.lock();
    std::vector<HotkeyBinding> hotkeys;
    std::optional<std::string> theme;
    SafetyConfig safety;
    InterfaceConfig ui;
    if (*config) {
      hotkeys = (*config)->hotkeys;
      theme = (*config)->theme;
      safety = (*config)->safety;
      ui = (*config)->interface_settings;
    }
    Config next = config_from_payload(payload, std::move(hotkeys), std::move(theme), safety, ui);
    // The dialog does not show the connection table: it stays as the file has it.
    if (*config) next.connection = (*config)->connection;
    if (auto written = ostrevan::save_config(next); !written) {
      return command_error("Failed to save config: " + written.error().text);
    }
    *config = std::move(next);
  }
  ctx.events.emit("hotkeys-updated", "null");
  return command_null();
}

CommandOutcome save_theme_command(ShellContext& ctx, const nlohmann::json& args) {
  const auto theme = args.at("theme").get<std::string>();
  auto config = ctx.state.config.lock();
  if (!*config) return command_null();
  // Empty text and "default" both mean no chosen theme, which is kept as unset and reaches the
  // page as null.
  if (theme.empty() || theme == "default") {
    (*config)->theme.reset();
  } else {
    (*config)->theme = theme;
  }
  if (auto written = ostrevan::save_config(**config); !written) {
    return command_error("Failed to save config: " + written.error().text);
  }
  return command_null();
}

CommandOutcome get_hotkeys_command(ShellContext& ctx, const nlohmann::json&) {
  std::vector<HotkeyBinding> hotkeys;
  {
    // The list is copied under the lock and turned into JSON after it is released, which keeps the
    // lock short.
    auto config = ctx.state.config.lock();
    if (*config) hotkeys = (*config)->hotkeys;
  }
  return command_json(hotkeys_json(hotkeys));
}

CommandOutcome get_state_command(ShellContext& ctx, const nlohmann::json&) {
  StatePayload payload;
  payload.connected = ctx.state.connected.get();
  payload.state = ctx.state.app_state.get();
  // The account is taken from the state, so it is null whenever there is no state, even if
  // connected is true.
  if (payload.state) payload.account = current_account_id(*payload.state);
  // A page that (re)loads asks for the state: it also learns a daily loss lockout it may have missed.
  if (auto lockout = ctx.state.loss_lockout.reported()) {
    ctx.events.emit("loss-lockout", loss_lockout_status_json(*lockout));
  }
  return command_json(to_json_text(payload));
}

CommandOutcome close_window_command(ShellContext& ctx, const nlohmann::json&) {
  // close_window is a callable that may be empty, and calling an empty one would fail, so this
  // case is answered first.
  if (!ctx.close_window) return command_error("The window cannot be closed: no window is open");
  if (auto closed = ctx.close_window(); !closed) return command_error(closed.error().text);
  return command_null();
}

ArgSpec text(std::string name) { return {std::move(name), ArgType::string, {}}; }

// The members of save_config's `safety` object: numbers or null, booleans; any of them may be left out.
std::vector<ArgSpec> safety_args() {
  std::vector<ArgSpec> args;
  // Built from the same table that safety_from_json walks, so a field added there is both declared
  // to the registry and read.
  for (const SafetyField& field : kSafetyFields) {
    const bool is_flag = std::holds_alternative<bool SafetyConfig::*>(field.member);
    args.push_back({field.key, is_flag ? ArgType::optional_boolean : ArgType::number_or_null, {}});
  }
  return args;
}

}  // namespace

const std::vector<std::string>& session_command_names() {
  static const std::vector<std::string> names = {
      "connect",          "disconnect",    "refresh",      "switch_account", "search_symbol",
      "subscribe_quotes", "place_order",   "cancel_order", "close_position", "close_symbol_position",
      "cancel_all",       "cancel_symbol", "flatten_all"};
  return names;
}

void register_surface_commands(CommandRegistry& r) {
  r.add("get_version", {{}, true}, get_version_command);
  r.add("get_config", {}, get_config_command);
  r.add("save_config",
        {{{"config",
           ArgType::object,
           {text("broker_type"),
            text("base_url"),
            text("username"),
            text("password"),
            text("gateway_address"),
            {"client_id", ArgType::int32_or_null, {}},
            text("account_id"),
            {"allow_live", ArgType::boolean, {}},
            {"theme", ArgType::any, {}},
            {"safety", ArgType::object_or_null, safety_args()},
            {"interface",
             ArgType::object_or_null,
             {{"fill_sound", ArgType::optional_boolean, {}}, {"fill_flash", ArgType::optional_boolean, {}}}},
            {"hotkeys", ArgType::any, {}}}}}},
        save_config_command);
  r.add("save_theme", {{text("theme")}}, save_theme_command);
  r.add("get_hotkeys", {}, get_hotkeys_command);
  r.add("get_state", {}, get_state_command);
  r.add("close_window", {}, close_window_command);
  r.add("cancel_queued_order", {{text("id")}}, cancel_queued_order_command);

  // Declared here so the page gets the same argument errors whoever carries them out. Those that wait on the
  // broker run on lanes of their own (commands/command_router.hpp); `disconnect` does not, so it is answered
  // even while broker calls hang.
  auto broker = [](std::vector<ArgSpec> args, BrokerLane lane = BrokerLane::lookups) {
    CommandSpec spec{std::move(args), false, true};
    spec.lane = lane;
    return spec;
  };
  r.add("connect", broker({}), nullptr);
  r.add("disconnect", {}, nullptr);
  r.add("refresh", broker({}), nullptr);
  r.add("switch_account", broker({text("accountId")}), nullptr);
  r.add("search_symbol", broker({text("query")}), nullptr);
  r.add("subscribe_quotes", broker({{"symbols", ArgType::string_list, {}}}), nullptr);
  CommandSpec place = broker({text("symbol"),
                              text("side"),
                              text("orderType"),
                              {"quantity", ArgType::number, {}},
                              {"price", ArgType::number_or_null, {}},
                              text("tif")},
                             BrokerLane::orders);
  // As the page's queue lists it; a market order carries no price.
  place.queued_as = [](const nlohmann::json& args) -> std::optional<QueuedOrder> {
    const auto side = order_side_from(args.at("side").get<std::string>());
    const auto type = order_type_from(args.at("orderType").get<std::string>());
    if (!side || !type) return std::nullopt;
    QueuedOrder queued;
    queued.order.symbol = args.at("symbol").get<std::string>();
    queued.order.side = *side;
    queued.order.type = *type;
    queued.order.quantity = args.at("quantity").get<double>();
    const auto price = args.find("price");
    if (*type == OrderType::limit && price != args.end() && price->is_number())
      queued.order.price = price->get<double>();
    return queued;
  };
  r.add("place_order", std::move(place), nullptr);
  r.add("cancel_order", broker({text("orderChainId")}, BrokerLane::urgent), nullptr);
  r.add("close_position", broker({text("positionCode"), text("symbol")}, BrokerLane::urgent), nullptr);
  r.add("close_symbol_position",
        broker({text("symbol"), {"fraction", ArgType::number, {}}, {"price", ArgType::number_or_null, {}}},
               BrokerLane::urgent),
        nullptr);
  // Ways out: every working order of the account, those of one symbol, every position; they go before any
  // order waiting for its turn.
  r.add("cancel_all", broker({}, BrokerLane::urgent), nullptr);
  r.add("cancel_symbol", broker({text("symbol")}, BrokerLane::urgent), nullptr);
  r.add("flatten_all", broker({}, BrokerLane::urgent), nullptr);
}

}  // namespace ostrevan
