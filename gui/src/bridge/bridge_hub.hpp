#pragma once
// The script bridge, shared by every window backend: routes the page's command calls to the command registry
// and pushes events to every connected page.
//
// Page -> shell (one JSON object per message):
//   {"id":<number>,"cmd":"<name>","args":{...}}   a command call
//   {"hello":1}                                    the bridge script has (re)loaded: forget what it had
//   {"hello":1,"resume":1}                         the page's link came back after a drop: as hello, and the
//                                                  shell then sends the whole state and "connection-status"
//   {"ready":1}                                    answer to "welcome": messages reach the page
//   {"resync":1}                                   the page missed a state change: send the whole state
// Shell -> page:
//   {"id":<same>,"ok":true,"result":<json>} or {"id":<same>,"ok":false,"error":"<text>"}
//   {"event":"<name>","payload":<json>}
//   "state-update" as described in bridge/state_delta.hpp
//   {"welcome":1}
//
// Commands run on the runtime's command pool (except the inline ones; those that wait on the broker on its
// pool of broker commands, so hanging broker calls never hold back the others); a command never runs on the
// thread that delivered the message, so the window's event loop never waits for one. All members may be called
// from any thread.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "commands/command_registry.hpp"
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

 private:
  struct Page {
    std::shared_ptr<PageConnection> connection;
    std::uint64_t last_seq = 0;
    bool need_full = true;
  };
  std::shared_ptr<PageConnection> find(std::uint64_t page_id);
  void run_command(std::shared_ptr<PageConnection> page, std::string id_json, std::string name, nlohmann::json args);

  const CommandRegistry& registry_;
  Runtime& runtime_;
  ShellContext* context_ = nullptr;

  mutable std::mutex mutex_;
  std::map<std::uint64_t, Page> pages_;
  std::uint64_t next_page_id_ = 1;
  std::uint64_t seq_ = 0;
  std::optional<AppState> last_state_;
};

// The reply message of a command.
std::string command_reply_message(std::string_view id_json, const CommandOutcome& outcome);

}  // namespace ostrevan
