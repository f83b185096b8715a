#pragma once
// What a command handler receives and returns, and the event sink it emits through.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>
#include <nlohmann/json.hpp>

#include "model/records.hpp"
#include "state/state_change.hpp"

namespace ostrevan {

struct ShellState;
class Runtime;

// The one human-readable text the page shows after its own prefix.
struct CommandError {
  std::string text;
};
[[noreturn]] void throw_exception_from_error(const CommandError& e, const boost::source_location& loc);

// A command's result as JSON text (already serialised: snapshots are large and never go through a tree).
struct JsonText {
  std::string text;
};

using CommandOutcome = boost::system::result<JsonText, CommandError>;

inline CommandOutcome command_null() { return JsonText{"null"}; }
inline CommandOutcome command_json(std::string json_text) { return JsonText{std::move(json_text)}; }
// The result is a JSON string holding `text`.
CommandOutcome command_string(std::string_view text);
inline CommandOutcome command_error(std::string text) {
  return CommandOutcome(boost::system::in_place_error, CommandError{std::move(text)});
}

// Where the shell's events go: every page connected to the shell. Emitting never fails and never waits for a
// page; it may be called from any thread, but not while holding a ShellState slot lock.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // `payload_json` is one JSON value as text ("null" for none).
  virtual void emit(std::string_view event, std::string payload_json) = 0;
  // "state-update" with {"state": snapshot}. Pass a copy taken under the `app_state` lock, after releasing
  // it; the bridge may send only what changed against the previous snapshot, which the page puts back
  // together, so every listener still receives the whole state.
  virtual void emit_state_update(AppState snapshot) = 0;
  // "state-update" after one applied update: `change` holds only what it changed (state/state_change.hpp).
  // Changes and snapshots must reach the sink in the order they were taken; the page still receives the
  // whole state, as above.
  virtual void emit_state_change(StateChange change) = 0;
};

// Everything a command handler can reach.
struct ShellContext {
  ShellState& state;
  EventSink& events;
  Runtime& runtime;
  // Asks the shell to close the window (ending the program). Empty until the window exists. Returns the
  // shell's error text when the window cannot be closed.
  std::function<boost::system::result<void, CommandError>()> close_window;
};

// A command: runs on a worker thread of the runtime (except the few registered as inline), may block.
// `args` is always a JSON object whose declared arguments have already been checked.
using CommandHandler = std::function<CommandOutcome(ShellContext&, const nlohmann::json& args)>;

}  // namespace ostrevan
