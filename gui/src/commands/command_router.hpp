#pragma once
// How a page's command call reaches its handler: on which threads it runs, and where a new order waits.
//
// - Inline commands run on the calling thread; the others never do, so the window's loop never waits.
// - Commands that do not wait on the broker run on the runtime's command pool.
// - Connection commands, look-ups and subscriptions run on the pool of broker commands.
// - Cancels and closes run on a lane of their own, and their requests go first in the outbound queue: they
//   never wait behind a new order or a look-up, for a thread or for their turn.
// - A new order on a paced connection waits for its turn in the outbound queue without a thread: listed there
//   and cancellable from the moment it arrives, however many orders wait before it, and failed with the
//   queue's text when the connection ends. Once its turn has come it runs on the lane of orders, where the
//   shell judges it and hands it to the broker, which sends it in the slot its turn holds. Without pacing it
//   runs on the lane of orders at once.
//
// dispatch() may be called from any thread; the registry must be complete before the first call.

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/command_registry.hpp"
#include "commands/command_types.hpp"

namespace ostrevan {

class Runtime;

class CommandRouter {
 public:
  using Reply = std::function<void(const CommandOutcome&)>;

  CommandRouter(const CommandRegistry& registry, Runtime& runtime) : registry_(registry), runtime_(runtime) {}

  // Runs `name` with `args` (as received; null counts as {}) for `context` and hands the outcome to `reply`,
  // once. An exception from the handler comes back as "Task join error: " + its text.
  void dispatch(ShellContext& context, std::string name, nlohmann::json args, Reply reply) const;

 private:
  CommandOutcome run(ShellContext& context, const std::string& name, const nlohmann::json& args) const;

  const CommandRegistry& registry_;
  Runtime& runtime_;
};

}  // namespace ostrevan
