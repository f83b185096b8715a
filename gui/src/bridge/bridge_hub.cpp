#include "bridge/bridge_hub.hpp"

#include <vector>

#include "session/shell_state.hpp"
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

BridgeHub::BridgeHub(const CommandRegistry& registry, Runtime& runtime) : router_(registry, runtime) {}

void BridgeHub::bind(ShellContext& context) { context_ = &context; }

std::uint64_t BridgeHub::attach(std::shared_ptr<PageConnection> page) {
  std::lock_guard lock(mutex_);
  const auto id = next_page_id_++;
  Page entry;
  entry.connection = std::move(page);
  pages_.emplace(id, std::move(entry));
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
    if (*cmd == "get_state") {
      answer_get_state(page_id, id_json);
      return;
    }
    nlohmann::json args = nullptr;
    if (const auto a = message.find("args"); a != message.end()) args = std::move(*a);
    // The moment of the press that sent an order travels beside its arguments; the order's command takes it
    // as `pressedAt` (a record of its latency, never part of the order).
    if (const auto p = message.find("pressed_at"); p != message.end() && p->is_number() && args.is_object()) {
      args["pressedAt"] = *p;
    }
    run_command(std::move(page), std::move(id_json), cmd->get<std::string>(), std::move(args));
    return;
  }
  if (message.contains("hello")) {
    answer_hello(page_id);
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
    send_full(it->second);
    return;
  }
}

std::string BridgeHub::connection_status_json() const {
  if (last_status_) return *last_status_;
  // No status event yet: the flag as it stands, with the account of the state the pages hold.
  ConnectionStatusPayload status;
  status.connected = context_ != nullptr && context_->state.connected.get();
  if (status.connected && last_state_) status.account = current_account_id(*last_state_);
  status.status = status.connected ? "Connected" : "Disconnected";
  return to_json_text(status);
}

// Everything a page that (re)loads or comes back needs, in one message and in line with what the other pages
// receive: it may have missed anything, a "Disconnected" above all. Built under the hub's lock, so an event
// emitted meanwhile follows these and stays the last word. The state goes before the connection status, and
// the outbound queue before it too: a "Disconnected" after them ends what they show.
void BridgeHub::answer_hello(std::uint64_t page_id) {
  std::lock_guard lock(mutex_);
  const auto it = pages_.find(page_id);
  if (it == pages_.end()) return;
  Page& page = it->second;
  std::string bundle = "[{\"welcome\":1}";
  if (last_state_) {
    bundle += ',';
    bundle += full_state_message(seq_, *last_state_);
    page.last_seq = seq_;
    page.need_full = false;
  } else {
    page.need_full = true;
  }
  page.holding = false;
  page.held.clear();
  if (context_ != nullptr) {
    if (last_outbound_) {
      bundle += R"(,{"event":"outbound-queue","payload":)";
      bundle += *last_outbound_;
      bundle += '}';
    }
    bundle += R"(,{"event":"connection-status","payload":)";
    bundle += connection_status_json();
    bundle += '}';
    if (auto lockout = context_->state.loss_lockout.reported()) {
      bundle += R"(,{"event":"loss-lockout","payload":)";
      bundle += loss_lockout_status_json(*lockout);
      bundle += '}';
    }
  }
  bundle += ']';
  page.connection->send(std::move(bundle));
}

// Answered here rather than by the command: from the state of the last numbered message and the last
// connection status the pages received, in line with them. A snapshot read elsewhere could reach the page
// after a newer change or after a "Disconnected", and show an ended session as live.
void BridgeHub::answer_get_state(std::uint64_t page_id, const std::string& id_json) {
  std::lock_guard lock(mutex_);
  const auto it = pages_.find(page_id);
  if (it == pages_.end()) return;
  Page& page = it->second;
  // Quotes held back for this page go first, so the answer is no newer than what the page holds.
  if (page.holding && !page.need_full && last_state_) catch_up(page);
  bool connected = false;
  if (last_status_) {
    const auto status = nlohmann::json::parse(*last_status_, nullptr, false);
    connected = status.is_object() && status.value("connected", false) == true;
  } else {
    connected = context_ != nullptr && context_->state.connected.get();
  }
  // The StatePayload written straight from the hub's state, without a copy of it.
  std::string reply = "{\"id\":";
  reply += id_json;
  reply += R"(,"ok":true,"result":{"connected":)";
  reply += connected ? "true" : "false";
  reply += R"(,"account":)";
  const auto account = last_state_ ? current_account_id(*last_state_) : std::nullopt;
  if (account) {
    write_json_string(reply, *account);
  } else {
    reply += "null";
  }
  reply += R"(,"state":)";
  if (last_state_) {
    write_app_state(reply, *last_state_);
  } else {
    reply += "null";
  }
  reply += R"(},"seq":)";
  reply += std::to_string(seq_);
  reply += '}';
  page.connection->send(std::move(reply));
  // A page that (re)loads asks for the state: it also learns a daily loss lockout it may have missed.
  if (context_ != nullptr) {
    if (auto lockout = context_->state.loss_lockout.reported()) {
      page.connection->send(R"({"event":"loss-lockout","payload":)" + loss_lockout_status_json(*lockout) + "}");
    }
  }
}

void BridgeHub::run_command(std::shared_ptr<PageConnection> page, std::string id_json, std::string name,
                            nlohmann::json args) {
  if (context_ == nullptr) {
    page->send(command_reply_message(id_json, command_error("The shell is not ready for commands")));
    return;
  }
  // The reply holds the page weakly: a page that went away while its command ran gets no reply, and its
  // connection is not kept alive past the server that owns its socket.
  auto reply = [weak_page = std::weak_ptr<PageConnection>(page), id_json = std::move(id_json),
                name](const CommandOutcome& outcome) {
    if (debug_enabled()) debug_line("bridge", "command " + name + (outcome ? " ok" : " failed"));
    if (auto alive = weak_page.lock()) alive->send(command_reply_message(id_json, outcome));
  };
  router_.dispatch(*context_, std::move(name), std::move(args), std::move(reply));
}

void BridgeHub::emit(std::string_view event, std::string payload_json) {
  std::string message = "{\"event\":";
  write_json_string(message, event);
  message += ",\"payload\":";
  message += payload_json;
  message += '}';
  std::lock_guard lock(mutex_);
  if (event == "connection-status") {
    const auto status = nlohmann::json::parse(payload_json, nullptr, false);
    // The queue of a connection that ended is gone with it.
    if (!status.is_object() || status.value("connected", false) != true) last_outbound_.reset();
    last_status_ = std::move(payload_json);
  } else if (event == "outbound-queue") {
    last_outbound_ = std::move(payload_json);
  }
  // Quotes held back go before the event: after a "Disconnected" nothing of the ended session may follow.
  catch_up_all();
  for (auto& [id, page] : pages_) page.connection->send(message);
}

void BridgeHub::catch_up_all() {
  if (!last_state_) return;
  for (auto& [id, page] : pages_) {
    if (page.holding && !page.need_full) catch_up(page);
  }
}

void BridgeHub::send_full(Page& page) {
  page.connection->send(full_state_message(seq_, *last_state_));
  page.last_seq = seq_;
  page.need_full = false;
  page.holding = false;
  page.held.clear();
}

void BridgeHub::catch_up(Page& page) {
  if (page.last_seq == seq_) return;
  // Only quote changes were held back since last_seq: the held symbols are all that the page lacks.
  std::vector<const PriceQuote*> quotes;
  quotes.reserve(page.held.size());
  for (const auto& symbol : page.held) {
    if (const auto it = last_state_->prices.find(symbol); it != last_state_->prices.end()) {
      quotes.push_back(&it->second);
    }
  }
  page.connection->send(parts_state_message(seq_, page.last_seq, *last_state_, FieldChanges{}, quotes));
  page.last_seq = seq_;
  page.held.clear();
}

void BridgeHub::release_held(std::uint64_t page_id) {
  std::lock_guard lock(mutex_);
  const auto it = pages_.find(page_id);
  if (it == pages_.end() || !it->second.holding) return;
  Page& page = it->second;
  page.holding = false;
  if (page.need_full || !last_state_) return;
  catch_up(page);
}

void BridgeHub::emit_state_update(AppState snapshot) {
  // One lock for numbering, building and queueing, so every page receives the changes in the order of their
  // sequence numbers even when several threads emit at once.
  std::lock_guard lock(mutex_);
  // Pages holding quotes first get them, on top of the state before this snapshot.
  catch_up_all();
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

void BridgeHub::emit_state_change(StateChange change) {
  std::lock_guard lock(mutex_);
  if (!last_state_) {
    // Nothing to put the change on: it becomes the first state, sent whole.
    last_state_.emplace();
    apply_change(*last_state_, std::move(change));
    ++seq_;
    for (auto& [id, page] : pages_) send_full(page);
    return;
  }
  const bool quotes_only = change.fields == 0;
  if (!quotes_only) catch_up_all();

  // What really differs from what the pages have; a value equal to the one sent before is not sent again,
  // and of a list only the stretch that changed.
  AppState& mirror = *last_state_;
  FieldChanges fields{};
  for (std::size_t i = 0; i < state_field_count; ++i) {
    const auto f = static_cast<StateField>(i);
    if ((change.fields & state_field_bit(f)) != 0) fields[i] = diff_state_field(mirror, change.values, f);
  }
  std::vector<std::string> symbols;
  for (auto& quote : change.quotes) {
    const auto it = mirror.prices.find(quote.symbol);
    if (it == mirror.prices.end() || !(it->second == quote)) symbols.push_back(quote.symbol);
  }
  apply_change(mirror, std::move(change));
  const std::uint64_t seq = ++seq_;

  std::optional<std::string> delta;
  std::optional<std::string> full;
  for (auto& [id, page] : pages_) {
    if (quotes_only && page.holding && !page.need_full) {
      page.held.insert(symbols.begin(), symbols.end());
      continue;
    }
    if (page.need_full || page.last_seq + 1 != seq) {
      if (!full) full = full_state_message(seq, mirror);
      page.connection->send(*full);
      page.last_seq = seq;
      page.need_full = false;
      page.holding = false;
      page.held.clear();
      continue;
    }
    if (quotes_only && page.connection->queued_bytes() > hold_quotes_above) {
      // The page has fallen behind: keep its quotes here until its connection has drained.
      page.holding = true;
      page.held.insert(symbols.begin(), symbols.end());
      page.connection->notify_when_drained([this, page_id = id] { release_held(page_id); });
      continue;
    }
    if (!delta) {
      std::vector<const PriceQuote*> quotes;
      quotes.reserve(symbols.size());
      for (const auto& symbol : symbols) quotes.push_back(&mirror.prices.find(symbol)->second);
      delta = parts_state_message(seq, seq - 1, mirror, fields, quotes);
    }
    page.connection->send(*delta);
    page.last_seq = seq;
  }
}

}  // namespace ostrevan
