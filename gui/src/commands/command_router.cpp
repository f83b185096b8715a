#include "commands/command_router.hpp"

#include <memory>
#include <utility>

#include "session/shell_state.hpp"
#include "broker/outbound_pacer.hpp"
#include "runtime/runtime.hpp"

namespace ostrevan {

CommandOutcome CommandRouter::run(ShellContext& context, const std::string& name, const nlohmann::json& args) const {
  try {
    return registry_.call(context, name, args);
  } catch (...) {
    return command_error("Task join error: " + task_failure_text(std::current_exception()));
  }
}

namespace {

// One call on its way to its handler.
struct Call {
  std::string name;
  nlohmann::json args;
  CommandRouter::Reply reply;
};

}  // namespace

void CommandRouter::dispatch(ShellContext& context, std::string name, nlohmann::json args, Reply reply) const {
  const CommandSpec* spec = registry_.spec(name);
  auto call = std::make_shared<Call>(Call{std::move(name), std::move(args), std::move(reply)});
  auto job = [this, &context, call] { call->reply(run(context, call->name, call->args)); };
  if (spec == nullptr || spec->inline_call) {
    // An unknown name is answered at once, with the registry's text.
    job();
    return;
  }
  if (!spec->calls_broker) {
    runtime_.post_task(std::move(job));
    return;
  }
  switch (spec->lane) {
    case BrokerLane::lookups: runtime_.post_broker_task(std::move(job)); return;
    case BrokerLane::urgent:
      runtime_.post_urgent_task([job = std::move(job)] {
        OutboundUrgentScope first;
        job();
      });
      return;
    case BrokerLane::orders: break;
  }

  std::shared_ptr<OutboundPacer> pacer = context.state.outbound.get();
  // An order whose arguments do not check, or that the broker could not take, is answered by the handler at
  // once, without waiting for a turn.
  std::optional<QueuedOrder> listed;
  if (pacer && spec->queued_as && !registry_.check(call->name, call->args)) listed = spec->queued_as(call->args);
  if (!listed) {
    runtime_.post_order_task(std::move(job));
    return;
  }
  OutboundPacer::Request request;
  request.lane = OutboundLane::trading;
  request.order = std::move(listed);
  auto turn = std::make_shared<OutboundTurn>();
  // Both run with the queue's lock held: they only hand the work on.
  request.release = [this, weak = std::weak_ptr<OutboundPacer>(pacer), turn, call, job] {
    auto alive = weak.lock();
    if (!alive) {
      // The queue is being destroyed: its connection is over.
      runtime_.post_task([call] { call->reply(command_error(outbound_closed_text)); });
      return;
    }
    runtime_.post_order_task([alive = std::move(alive), turn, call, job] {
      // The connection may have ended since its turn came: the order was never sent.
      if (auto closed = alive->shut_text()) {
        call->reply(command_error(*closed));
        return;
      }
      OutboundTurnScope its_turn(alive, turn);
      job();
    });
  };
  request.fail = [this, call](const std::string& text) {
    runtime_.post_task([call, text] { call->reply(command_error(text)); });
  };
  pacer->take_turn(std::move(request), turn);
}

}  // namespace ostrevan
