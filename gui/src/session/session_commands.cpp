/*
 * Turns the page's commands into calls on one shared session and the results back into command
 * outcomes. Each handler reads its arguments from the JSON, asks the session for its controller or
 * its trading object, and answers with text, JSON or null, or with the error's text. The first
 * command to run builds both objects; later ones reuse them. The function handed back at the end
 * shares the same session, so the shell can finish the journal without a command context.
 */
#include "session/session_commands.hpp"

#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "commands/payloads.hpp"
#include "session/trading_commands.hpp"

namespace ostrevan {
namespace {

struct Session {
  explicit Session(SessionOptions o) : options(std::move(o)) {}

  // Commands arriving together at the start wait in call_once until one of them has built both
  // objects. Only that first context is used; the ctx of later calls is ignored. If a constructor
  // throws, the next call tries again, which is why options is copied and not moved.
  SessionController& controller(ShellContext& ctx) {
    std::call_once(once, [&] {
      controller_.emplace(ctx.state, ctx.runtime, ctx.events, options);
      trading_.emplace(ctx.state, ctx.runtime, &ctx.events);
      // Stored last, so a reader that does not go through call_once sees either null or a session
      // whose two objects are complete.
      made.store(&*controller_);
    });
    return *controller_;
  }
  TradingCommands& trading(ShellContext& ctx) {
    // Called for its effect: trading_ is empty until call_once has run, and dereferencing it
    // before that is undefined.
    controller(ctx);
    return *trading_;
  }

  SessionOptions options;
  std::once_flag once;
  std::optional<SessionController> controller_;
  std::optional<TradingCommands> trading_;
  std::atomic<SessionController*> made{nullptr};  // set once the controller exists
};

// A missing key and a JSON null both mean "not given". Any other non-number, such as the string
// "5", makes get throw, unlike key_press_of, which drops it.
std::optional<double> optional_number(const nlohmann::json& args, const char* key) {
  const auto it = args.find(key);
  if (it == args.end() || it->is_null()) return std::nullopt;
  return it->get<double>();
}

// The page's stamp of the key press that sent an order (`pressedAt`, epoch milliseconds): a record only, so
// anything but a finite number is left out rather than refused.
std::optional<double> key_press_of(const nlohmann::json& args) {
  const auto it = args.find("pressedAt");
  if (it == args.end() || !it->is_number()) return std::nullopt;
  const double v = it->get<double>();
  return std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
}

template <class T>
CommandOutcome as_text(const boost::system::result<T, CommandError>& r) {
  if (!r) return command_error(r.error().text);
  return command_string(*r);
}

CommandOutcome as_null(const boost::system::result<void, CommandError>& r) {
  if (!r) return command_error(r.error().text);
  return command_null();
}

}  // namespace

SessionEnd install_session_commands(CommandRegistry& registry, SessionOptions options) {
  auto session = std::make_shared<Session>(std::move(options));

  registry.set_handler("connect", [session](ShellContext& ctx, const nlohmann::json&) {
    return as_null(session->controller(ctx).connect());
  });
  registry.set_handler("disconnect", [session](ShellContext& ctx, const nlohmann::json&) {
    session->controller(ctx).disconnect();
    return command_null();
  });
  // Answers null even when nothing was refreshed: without a broker the controller returns at once,
  // and failed fetches go to the diagnostics only.
  registry.set_handler("refresh", [session](ShellContext& ctx, const nlohmann::json&) {
    session->controller(ctx).refresh_state();
    return command_null();
  });
  registry.set_handler("switch_account", [session](ShellContext& ctx, const nlohmann::json& args) {
    return as_null(session->controller(ctx).switch_account(args.at("accountId").get<std::string>()));
  });
  // Nothing is normalised here: a side of "sell" is handed on exactly so. The key press travels
  // beside the order and not in it.
  registry.set_handler("place_order", [session](ShellContext& ctx, const nlohmann::json& args) {
    PlaceOrderArgs order;
    order.symbol = args.at("symbol").get<std::string>();
    order.side = args.at("side").get<std::string>();
    order.order_type = args.at("orderType").get<std::string>();
    order.quantity = args.at("quantity").get<double>();
    order.price = optional_number(args, "price");
    order.tif = args.at("tif").get<std::string>();
    return as_text(session->trading(ctx).place_order(order, key_press_of(args)));
  });
  registry.set_handler("close_symbol_position", [session](ShellContext& ctx, const nlohmann::json& args) {
    return as_text(session->trading(ctx).close_symbol_position(args.at("symbol").get<std::string>(),
                                                               args.at("fraction").get<double>(),
                                                               optional_number(args, "price"), key_press_of(args)));
  });
  registry.set_handler("close_position", [session](ShellContext& ctx, const nlohmann::json& args) {
    return as_text(session->trading(ctx).close_position(args.at("positionCode").get<std::string>(),
                                                        args.at("symbol").get<std::string>()));
  });
  registry.set_handler("cancel_order", [session](ShellContext& ctx, const nlohmann::json& args) {
    return as_text(session->trading(ctx).cancel_order(args.at("orderChainId").get<std::string>()));
  });
  // Shared by the three ways out: a refusal becomes an error, otherwise the whole result goes to
  // the page as JSON.
  auto way_out = [](const TradingCommands::CommandResult<WayOutResult>& r) {
    if (!r) return command_error(r.error().text);
    return command_json(to_json_text(*r));
  };
  registry.set_handler("cancel_all", [session, way_out](ShellContext& ctx, const nlohmann::json&) {
    return way_out(session->trading(ctx).cancel_all());
  });
  registry.set_handler("cancel_symbol", [session, way_out](ShellContext& ctx, const nlohmann::json& args) {
    return way_out(session->trading(ctx).cancel_symbol(args.at("symbol").get<std::string>()));
  });
  registry.set_handler("flatten_all", [session, way_out](ShellContext& ctx, const nlohmann::json&) {
    return way_out(session->trading(ctx).flatten_all());
  });
  registry.set_handler("search_symbol", [session](ShellContext& ctx, const nlohmann::json& args) {
    auto found = session->trading(ctx).search_symbol(args.at("query").get<std::string>());
    if (!found) return command_error(found.error().text);
    // Two layers: the outer result tells whether the search failed, the inner optional whether it
    // found something. Finding nothing is null, not an error.
    if (!*found) return command_null();
    return command_json(to_json_text(**found));
  });
  // One element that is not a string makes the conversion throw, so no symbol of that list is
  // subscribed.
  registry.set_handler("subscribe_quotes", [session](ShellContext& ctx, const nlohmann::json& args) {
    return as_null(session->trading(ctx).subscribe_quotes(args.at("symbols").get<std::vector<std::string>>()));
  });

  // The connection's health, the reconnect, the orders' latencies and the journal's export.
  registry.add("get_connection_health", {}, [session](ShellContext& ctx, const nlohmann::json&) {
    return command_json(session->controller(ctx).health_json());
  });
  registry.add("cancel_reconnect", {}, [session](ShellContext& ctx, const nlohmann::json&) {
    session->controller(ctx).cancel_reconnect();
    return command_null();
  });
  registry.add("get_order_latency", {}, [session](ShellContext& ctx, const nlohmann::json&) {
    // The return value is not needed: building the controller sets the latency publisher on the
    // shell's state, from which the next line reads.
    session->controller(ctx);
    return command_json(order_latencies_json(ctx.state.order_latency.all()));
  });
  registry.add("export_journal",
               {{{"from", ArgType::string, {}}, {"to", ArgType::any, {}}, {"save", ArgType::optional_boolean, {}}}},
               [session](ShellContext& ctx, const nlohmann::json& args) -> CommandOutcome {
                 const auto to = args.find("to");
                 // Declared as any type, so a missing, null or non-string "to" becomes empty text
                 // here instead of throwing.
                 const std::string to_text = to != args.end() && to->is_string() ? to->get<std::string>() : "";
                 const auto save = args.find("save");
                 auto r = session->controller(ctx).export_journal(
                     args.at("from").get<std::string>(), to_text,
                     save != args.end() && save->is_boolean() && save->get<bool>());
                 if (!r) return command_error(r.error().text);
                 return command_json(std::move(*r));
               });

  return [session](std::chrono::milliseconds bound) {
    // No command ever ran: no controller, no journal.
    SessionController* controller = session->made.load();
    // False means the journal had not finished within the bound.
    return controller == nullptr || controller->finish_journal(bound);
  };
}

}  // namespace ostrevan
