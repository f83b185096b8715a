// The shell's session commands against a peer process (the platform simulator or the fake gateway), called
// through the command surface as any caller reaches it: logins from memory, a settings folder of its own.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "commands/command_registry.hpp"
#include "commands/surface_commands.hpp"
#include "credentials/credential_store.hpp"
#include "credentials/memory_credential_backend.hpp"
#include "dxtrade/connect.hpp"
#include "gui/session/session_fakes.hpp"
#include "runtime/runtime.hpp"
#include "session/connect_broker.hpp"
#include "session/session_commands.hpp"
#include "session/shell_state.hpp"
#include "support/fake_tws_process.hpp"
#include "support/sim_process.hpp"

namespace ostrevan::test {

// The DXtrade connect with start-up windows short enough for a test.
inline BrokerResult<BrokerConnection> connect_dxtrade_quickly(const Config& c) {
  using namespace std::chrono_literals;
  // The waits are cut because each connect in a test would otherwise sit through them. They are
  // limits in real time, so a much slower peer could need longer ones.
  dxtrade::ConnectOptions d;
  d.switch_wait = 200ms;
  d.stream.second_window = 500ms;
  d.stream.startup_read = 1s;
  return connect_dxtrade(c, d);
}

// A test starts its peer, then calls one of the `connect_to_` helpers, which store the config,
// install the session commands and connect, in that order. The session must be ended before the
// fixture goes, since its options point back into it.
class PeerSession : public ::testing::Test {
 public:
  void SetUp() override {
    auto backend = std::make_shared<MemoryCredentialBackend>();
    ASSERT_TRUE(backend->write("username", "demo"));
    ASSERT_TRUE(backend->write("password", "demo"));
    // The backend is set for the process, not for this fixture, so each test puts its own in place
    // before anything connects.
    set_credential_backend(backend);
    register_surface_commands(registry_);
  }
  void TearDown() override {
    using namespace std::chrono_literals;
    (void)registry_.call(ctx_, "disconnect", nlohmann::json::object());
    // `end_` is empty when a test never installed the session commands. The session is ended
    // before the folder is removed, because the folder is the one its settings path points to.
    if (end_) (void)end_(10s);
    std::filesystem::remove_all(dir_);
  }

  void install(std::function<BrokerResult<BrokerConnection>(const Config&)> connect_fn) {
    using namespace std::chrono_literals;
    SessionOptions o;
    o.connect_fn = std::move(connect_fn);
    // The lambda holds `this`, so it may not be called after the fixture is gone. It only names
    // the path; no settings file is written here.
    o.locate_settings = [this]() -> ConfigResult<std::filesystem::path> {
      return ConfigResult<std::filesystem::path>(boost::system::in_place_value, dir_ / "config.toml");
    };
    o.pump_wait = 500ms;
    end_ = install_session_commands(registry_, std::move(o));
  }

  // Connected through the command surface, as the page connects.
  void connect_to_sim(const SimProcess& sim, SafetyConfig safety = {}) {
    Config config;
    config.safety = safety;
    config.broker.base_url = sim.base_url();
    // The config must be in the shell before "connect" is called, since that call takes no
    // arguments and fails without one.
    shell_.config.set(config);
    install(connect_dxtrade_quickly);
    const auto connected = registry_.call(ctx_, "connect", nlohmann::json::object());
    // A failed `ASSERT` leaves only this helper, not the test that called it.
    ASSERT_TRUE(connected) << connected.error().text;
  }
  void connect_to_tws(const FakeTwsProcess& tws, SafetyConfig safety = {}) {
    Config config;
    config.safety = safety;
    config.broker.broker_type = BrokerType::ibkr;
    config.broker.gateway_address = tws.address();
    shell_.config.set(config);
    install(connect_broker);
    const auto connected = registry_.call(ctx_, "connect", nlohmann::json::object());
    ASSERT_TRUE(connected) << connected.error().text;
  }

  // The process id keeps test programs that run at the same time out of each other's folder.
  std::filesystem::path dir_ =
      std::filesystem::temp_directory_path() / ("ostrevan-peer-session-" + std::to_string(::getpid()));
  ShellState shell_;
  Runtime runtime_{2, 8};
  RecordingSink sink_;
  // Members are built in the order they are declared, so the shell, the runtime and the sink must
  // stay above the context made from them.
  ShellContext ctx_{shell_, sink_, runtime_, {}};
  CommandRegistry registry_;
  SessionEnd end_;
};

}  // namespace ostrevan::test
