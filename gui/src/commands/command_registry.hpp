#pragma once
// The page's commands by name: each with its declared arguments and its handler.
//
// Arguments are checked before the handler runs: a missing required argument or one of the wrong JSON type
// fails with "<command>: missing argument `<name>`" or "<command>: argument `<name>` must be <type>"
// (nested members of an object argument are named `config.client_id`). Members nobody declared are ignored;
// a number-or-null argument (and the other types that say so) may be left out. An unknown name fails with "Unknown command `<name>`".
//
// Register everything before the first page connects; after that the registry is read-only and `call` may
// run on many threads at once.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "broker/outbound_pacer.hpp"
#include "commands/command_types.hpp"

namespace ostrevan {

enum class ArgType {
  string,
  number,
  number_or_null,  // may be absent
  boolean,
  string_list,
  int32_or_null,     // an integer within signed 32 bits, or null; may be absent
  object,            // checked member by member, see ArgSpec::members
  object_or_null,    // an object checked like `object`, or null; may be absent
  optional_boolean,  // a boolean; may be absent
  any,               // not checked at all (declared for documentation)
};

struct ArgSpec {
  std::string name;
  ArgType type;
  std::vector<ArgSpec> members;  // for ArgType::object and ArgType::object_or_null
};

// The threads a command that waits on the broker runs on (see commands/command_router.hpp).
enum class BrokerLane {
  lookups,  // connection commands, look-ups and subscriptions
  orders,   // new orders
  urgent,   // cancels and closes: never behind an order or a look-up
};

struct CommandSpec {
  std::vector<ArgSpec> args;
  // Answered on the calling thread instead of the worker pool (get_version only).
  bool inline_call = false;
  // Waits on the broker (a network call that may take up to its time-out). Such commands run on a pool of
  // their own, so that however many of them hang, the others (and `disconnect`) are answered at once.
  bool calls_broker = false;
  BrokerLane lane = BrokerLane::lookups;
  // A new order: how it is listed in the outbound queue while it waits there, from its checked arguments;
  // nothing for an order the broker could not take as it stands (the handler refuses it at once).
  std::function<std::optional<QueuedOrder>(const nlohmann::json&)> queued_as;
};

class CommandRegistry {
 public:
  // Adds a command, or replaces an earlier one of the same name with its declaration.
  void add(std::string name, CommandSpec decl, CommandHandler handler);
  // Replaces only the handler of a command already declared, keeping its argument check (how the session
  // controller swaps its handlers in for the placeholders). False when `name` is unknown.
  bool set_handler(std::string_view name, CommandHandler handler);

  bool contains(std::string_view name) const;
  bool is_inline(std::string_view name) const;
  bool calls_broker(std::string_view name) const;
  // The declaration of `name`; null when it is unknown.
  const CommandSpec* spec(std::string_view name) const;
  std::vector<std::string> names() const;

  // Checks `args` (null counts as {}), then runs the handler on the calling thread; a number-or-null argument
  // left out reaches the handler as null. A declared command without a handler fails with
  // "<name> is not available yet". Exceptions thrown by the
  // handler are not caught here (the router turns them into "Task join error: ").
  CommandOutcome call(ShellContext& context, std::string_view name, const nlohmann::json& args) const;

  // The argument check alone: the error text, or nothing when `args` fits.
  std::optional<std::string> check(std::string_view name, const nlohmann::json& args) const;

 private:
  struct Entry {
    CommandSpec decl;
    CommandHandler handler;
  };
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace ostrevan
