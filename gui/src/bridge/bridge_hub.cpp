#include "bridge/bridge_hub.hpp"

#include "app/shell_state.hpp"
#include "bridge/state_delta.hpp"
#include "commands/payloads.hpp"
#include "diag/diag.hpp"
#include "model/json_write.hpp"
#include "runtime/runtime.hpp"
#include "state/app_state.hpp"

namespace ostrevan {

std::string command_reply_message(std::string_view id_json, const CommandOutcome& outcome) {
  std::string out = "{\"id\":";
  out += id_json;
  if (outcome) {
    out += ",\"ok\":true,\"result\":";
    out += outcome->text;
  } else {
    out += ",\"ok\":false,\"error\":";
    write_json_string(out, outcome.error().text);
  }
  out += '}';
  return out;
}

BridgeHub::BridgeHub(const CommandRegistry& registry, Runtime& runtime) : registry_(registry), runtime_(runtime) {}

void BridgeHub::bind(ShellContext& context) { context_ = &context; }

std::uint64_t BridgeHub::attach(std::shared_ptr<PageConnection> page) {
  std::lock_guard lock(mutex_);
  const auto id = next_page_id_++;
  pages_.emplace(id, Page{std::move(page), 0, true});
  return id;
}

void BridgeHub::detach(std::uint64_t page_id) {
  std::shared_ptr<PageConnection> gone;
  std::lock_guard lock(mutex_);
  const auto it = pages_.find(page_id);
  if (it == pages_.end()) return;
  gone = std::move(it->second.connection);
  pages_.erase(it);
}

std::size_t BridgeHub::page_count() const {
  std::lock_guard lock(mutex_);
  return pages_.size();
}

std::shared_ptr<PageConnection> BridgeHub::find(std::uint64_t page_id) {
  std::lock_guard lock(mutex_);
  const auto it = pages_.find(page_id);
  return it == pages_.end() ? nullptr : it->second.connection;
}

void BridgeHub::on_message(std::uint64_t page_id, std::string_view text) {
  auto message = nlohmann::json::parse(text, nullptr, false);
  if (!message.is_object()) {
    debug_line("bridge", "dropped a message that is not a JSON object");
    return;
  }
  auto page = find(page_id);
  if (!page) {
    debug_line("bridge", "dropped a message from a page that is not attached");
    return;
  }

  if (const auto cmd = message.find("cmd"); cmd != message.end()) {
    const auto id = message.find("id");
    if (id == message.end() || !id->is_number()) {
      debug_line("bridge", "dropped a command call without a numeric id");
      return;
    }
    std::string id_json = id->dump();
    if (!cmd->is_string()) {
      page->send(command_reply_message(id_json, command_error("The command name must be a string")));
      return;
    }
    nlohmann::json args = nullptr;
    if (const auto a = message.find("args"); a != message.end()) args = std::move(*a);
    run_command(std::move(page), std::move(id_json), cmd->get<std::string>(), std::move(args));
    return;
  }
  if (message.contains("hello")) {
    std::lock_guard lock(mutex_);
    const auto it = pages_.find(page_id);
    if (it == pages_.end()) return;
    it->second.need_full = true;
    page->send("{\"welcome\":1}");
    // A page whose link dropped may have missed anything meanwhile, a "Disconnected" above all: it gets the
    // whole state and then the connection status as they are now. Read under the hub's lock, so an event
    // emitted meanwhile is queued after these and stays the last word.
    if (message.contains("resume") && context_ != nullptr) {
      if (last_state_) {
        page->send(full_state_message(seq_, *last_state_));
        it->second.last_seq = seq_;
        it->second.need_full = false;
      }
      ConnectionStatusPayload status;
      status.connected = context_->state.connected.get();
      if (status.connected) {
        auto state = context_->state.app_state.lock();
        if (state->has_value()) status.account = current_account_id(**state);
      }
      status.status = status.connected ? "Connected" : "Disconnected";
      std::string event = "{\"event\":\"connection-status\",\"payload\":";
      event += to_json_text(status);
      event += '}';
      page->send(std::move(event));
    }
    return;
  }
  if (message.contains("ready")) {
    debug_line("bridge", "page connected");
    return;
  }
  if (message.contains("resync")) {
    std::lock_guard lock(mutex_);
    const auto it = pages_.find(page_id);
    if (it == pages_.end()) return;
    if (!last_state_) {
      it->second.need_full = true;
      return;
    }
    it->second.connection->send(full_state_message(seq_, *last_state_));
    it->second.last_seq = seq_;
    it->second.need_full = false;
    return;
  }
}

void BridgeHub::run_command(std::shared_ptr<PageConnection> page, std::string id_json, std::string name,
                            nlohmann::json args) {
  const bool inline_call = registry_.is_inline(name);
  const bool calls_broker = registry_.calls_broker(name);
  auto run = [this, page, id_json = std::move(id_json), name = std::move(name), args = std::move(args)]() {
    CommandOutcome outcome = command_error("The shell is not ready for commands");
    try {
      if (context_ != nullptr) outcome = registry_.call(*context_, name, args);
    } catch (...) {
      outcome = command_error("Task join error: " + task_failure_text(std::current_exception()));
    }
    if (debug_enabled()) debug_line("bridge", "command " + name + (outcome ? " ok" : " failed"));
    page->send(command_reply_message(id_json, outcome));
  };
  if (inline_call) {
    run();
  } else if (calls_broker) {
    runtime_.post_broker_task(std::move(run));
  } else {
    runtime_.post_task(std::move(run));
  }
}

void BridgeHub::emit(std::string_view event, std::string payload_json) {
  std::string message = "{\"event\":";
  write_json_string(message, event);
  message += ",\"payload\":";
  message += payload_json;
  message += '}';
  std::lock_guard lock(mutex_);
  for (auto& [id, page] : pages_) page.connection->send(message);
}

void BridgeHub::emit_state_update(AppState snapshot) {
  // One lock for numbering, building and queueing, so every page receives the changes in the order of their
  // sequence numbers even when several threads emit at once.
  std::lock_guard lock(mutex_);
  const std::uint64_t seq = ++seq_;
  std::optional<std::string> full;
  std::optional<std::string> delta;
  for (auto& [id, page] : pages_) {
    const bool can_delta = !page.need_full && last_state_ && page.last_seq + 1 == seq;
    if (can_delta) {
      if (!delta) delta = delta_state_message(seq, seq - 1, *last_state_, snapshot);
      page.connection->send(*delta);
    } else {
      if (!full) full = full_state_message(seq, snapshot);
      page.connection->send(*full);
    }
    page.last_seq = seq;
    page.need_full = false;
  }
  last_state_ = std::move(snapshot);
}

}  // namespace ostrevan
