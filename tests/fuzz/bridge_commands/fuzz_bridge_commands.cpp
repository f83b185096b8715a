// Feeds arbitrary JSON, as the page's bridge delivers it, to every command of the page: one call
// {"cmd": <name>, "args": <anything>} or an array of such calls run in order. Checks:
//  - nothing crashes, and no handler throws on arguments the registry's check let through (a throw there is
//    an argument the check and the handler read differently);
//  - every answer is one JSON value, and every error a text;
//  - settings saved by the page read back from the file as they are in memory;
//  - get_config never hands out the stored password.
// `connect` is only checked, never run: it would reach for the network. Without a connection the trading
// commands read their arguments and answer "Not connected".
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "session/shell_state.hpp"
#include "commands/command_registry.hpp"
#include "commands/surface_commands.hpp"
#include "config/config.hpp"
#include "credentials/credential_store.hpp"
#include "credentials/memory_credential_backend.hpp"
#include "runtime/runtime.hpp"
#include "session/session_commands.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ostrevan;
using nlohmann::json;

class NullSink final : public EventSink {
 public:
  void emit(std::string_view, std::string) override {}
  void emit_state_update(AppState) override {}
  void emit_state_change(StateChange) override {}
};

void fail(const std::string& what) {
  std::fprintf(stderr, "fuzz_bridge_commands: %s\n", what.c_str());
  std::abort();
}

struct Shell {
  Shell() {
    std::string pattern = (fs::temp_directory_path() / "ostrevan-fuzz-bridge-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    folder = pattern;
    ::setenv("APPDATA", folder.c_str(), 1);
    register_surface_commands(registry);
    install_session_commands(registry);
  }
  fs::path folder;
  ShellState state;
  Runtime runtime{1, 1};
  NullSink sink;
  ShellContext context{state, sink, runtime, {}};
  CommandRegistry registry;
};

Shell& shell() {
  static Shell* s = [] {
    auto* made = new Shell;  // never destroyed: the runtime's threads outlive the fuzzer's exit
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(shell().folder, ignored);
    });
    return made;
  }();
  return *s;
}

void run_one(Shell& s, MemoryCredentialBackend& store, const json& message) {
  if (!message.is_object()) return;
  const auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string()) return;
  const std::string name = cmd->get<std::string>();
  const json args = message.contains("args") ? message["args"] : json();
  if (name == "connect") {
    (void)s.registry.check(name, args);
    return;
  }
  const bool passes = !s.registry.check(name, args).has_value();
  CommandOutcome outcome = command_null();
  try {
    outcome = s.registry.call(s.context, name, args);
  } catch (const std::exception& e) {
    if (passes) fail(name + " threw on arguments its check accepted: " + e.what());
    return;
  }
  if (outcome) {
    if (!json::accept(outcome->text)) fail(name + " answered something that is not JSON");
  } else if (outcome.error().text.empty()) {
    fail(name + " failed without a text");
  }
  if (name == "save_config" && outcome) {
    const auto memory = s.state.config.get();
    auto file = load_config();
    if (!memory || !file || !(*file == *memory)) fail("saved settings read back different from memory");
  }
  if (name == "get_config" && outcome) {
    const auto password = store.stored("password");
    const auto shown = json::parse(outcome->text).at("password").get<std::string>();
    if (password && !password->empty() && shown == *password) fail("get_config handed out the stored password");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Shell& s = shell();
  auto store = std::make_shared<MemoryCredentialBackend>();
  (void)store->write("username", "trader");
  (void)store->write("password", "correct horse");
  set_credential_backend(store);
  s.state.config.set(std::nullopt);

  const json input =
      json::parse(reinterpret_cast<const char*>(data), reinterpret_cast<const char*>(data) + size, nullptr, false);
  if (input.is_array()) {
    for (std::size_t i = 0; i < input.size() && i < 8; ++i) run_one(s, *store, input[i]);
  } else {
    run_one(s, *store, input);
  }
  set_credential_backend(nullptr);
  return 0;
}
