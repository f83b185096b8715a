#pragma once
// The script bridge, shared by every window backend: routes the page's command calls to the command registry
// and pushes events to every connected page.
//
// Page -> shell (one JSON object per message):
//   {"id":<number>,"cmd":"<name>","args":{...}}   a command call
//   {"hello":1}                                    the bridge script has (re)loaded: forget what it had
//   {"hello":1,"resume":1}                         the page's link came back after a drop
//                                                  Either is answered with one array: "welcome", the whole
//                                                  state (once there is one), "outbound-queue" (while
//                                                  connected and once the queue has reported),
//                                                  "connection-status" and "loss-lockout" (once that gate has
//                                                  reported), as they stand in the sequence of messages.
//   {"ready":1}                                    answer to "welcome": messages reach the page
//   {"resync":1}                                   the page missed a state change: send the whole state
// Shell -> page:
//   {"id":<same>,"ok":true,"result":<json>} or {"id":<same>,"ok":false,"error":"<text>"}
//   {"id":<same>,"ok":true,"result":<StatePayload>,"seq":N}   the answer to `get_state`, given by the hub from
//                                                  the state of message N and the last "connection-status",
//                                                  in line with the state updates and events
//   {"event":"<name>","payload":<json>}
//   "state-update" as described in bridge/state_delta.hpp
//   {"welcome":1}
//
// State changes cost what they changed: the hub keeps its own copy of the page-visible state, puts each change
// on top of it and sends only the changed keys and quotes. A page whose connection has fallen behind
// (queued_bytes above a limit) receives no more quote changes until its connection drains: quotes wait here,
// one per symbol, the newest winning, and then go as one message; every other change still goes out at once,
// in order, after the quotes that waited before it, and so does every event: nothing of a session reaches the
// page after the event that ended it. So a burst of quotes never piles up without bound.
//
// Commands go through the command router (commands/command_router.hpp): on the runtime's pools, never on
// the thread that delivered the message (except the inline ones), so the window's event loop never waits for
// one. All members may be called from any thread.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "commands/command_registry.hpp"
#include "commands/command_router.hpp"
#include "commands/command_types.hpp"
#include "model/records.hpp"

namespace ostrevan {

class Runtime;

// One loaded page: the web view, or one WebSocket of browser mode.
class PageConnection {
 public:
  virtual ~PageConnection() = default;
  // Queues one message for the page, in call order. Any thread; never blocks on the page; a message for a
  // page that has gone is dropped.
  virtual void send(std::string message) = 0;
  // Bytes handed to send() that the page has not taken yet; 0 when the backend cannot tell. Any thread.
  virtual std::size_t queued_bytes() const { return 0; }
  // Runs `drained` once, on a thread of the backend and never inside this call, as soon as the queue is empty
  // (at once when it already is). A later call replaces an earlier one that has not run yet. Any thread.
  virtual void notify_when_drained(std::function<void()> drained) { (void)drained; }
};

class BridgeHub final : public EventSink {
 public:
  BridgeHub(const CommandRegistry& registry, Runtime& runtime);

  // The context handed to every command. Call once before the first page attaches.
  void bind(ShellContext& context);

  std::uint64_t attach(std::shared_ptr<PageConnection> page);
  void detach(std::uint64_t page_id);
  std::size_t page_count() const;

  // One message from the page (text as received). Malformed messages are dropped.
  void on_message(std::uint64_t page_id, std::string_view text);

  void emit(std::string_view event, std::string payload_json) override;
  void emit_state_update(AppState snapshot) override;
  void emit_state_change(StateChange change) override;

  // Queued bytes above which a page's quote changes wait in the hub.
  static constexpr std::size_t hold_quotes_above = 256 * 1024;

 private:
  struct Page {
    std::shared_ptr<PageConnection> connection;
    std::uint64_t last_seq = 0;
    bool need_full = true;
    // Quote changes wait for the connection to drain; `held` names the symbols whose quotes the page lacks.
    bool holding = false;
    std::unordered_set<std::string> held;
  };
  std::shared_ptr<PageConnection> find(std::uint64_t page_id);
  void send_full(Page& page);
  void catch_up(Page& page);
  void catch_up_all();
  void answer_get_state(std::uint64_t page_id, const std::string& id_json);
  void answer_hello(std::uint64_t page_id);
  std::string connection_status_json() const;
  void release_held(std::uint64_t page_id);
  void run_command(std::shared_ptr<PageConnection> page, std::string id_json, std::string name, nlohmann::json args);

  CommandRouter router_;
  ShellContext* context_ = nullptr;

  mutable std::mutex mutex_;
  std::map<std::uint64_t, Page> pages_;
  std::uint64_t next_page_id_ = 1;
  std::uint64_t seq_ = 0;
  std::optional<AppState> last_state_;  // the page-visible state as of message seq_
  // The payloads of the last "connection-status" and "outbound-queue" events, as the pages received them.
  std::optional<std::string> last_status_;
  std::optional<std::string> last_outbound_;
};

// The reply message of a command.
std::string command_reply_message(std::string_view id_json, const CommandOutcome& outcome);

}  // namespace ostrevan
