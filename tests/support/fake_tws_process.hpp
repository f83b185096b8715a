// Start and stop the fake gateway (`ostrevan-fake-tws`) from a test, and talk to its control port.
//
// Library: `fake_tws_process` (static), defined in tests/peers/fake_tws/CMakeLists.txt. Link it from any test:
//     ostrevan_add_gtest(test_x SOURCES x_test.cpp LIBS fake_tws_process ...)
// It knows the gateway's path (compile definition OSTREVAN_FAKE_TWS_PATH) and makes the test build the gateway.
//
// Typical use:
//     ostrevan::test::FakeTwsProcess tws({"--quote-interval-ms", "0"});
//     ASSERT_TRUE(tws.ok()) << tws.error();
//     settings.gateway_address = tws.address();          // "127.0.0.1:PORT"
//     tws.set_faults(R"({"reject_orders": "no shorting"})");
//     auto placed = tws.requests_with_id("3");            // every placeOrder received, fields in order
//
// The control commands (JSON lines) are documented in peers/fake_tws/README.md. All calls block the calling
// thread, each bounded by a time-out; none throws. A FakeTwsProcess is used from one thread at a time.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/peer_process.hpp"

namespace ostrevan::test {

class FakeTwsProcess {
 public:
  // Spawns the gateway with these arguments (plus "--port 0" unless a port is given, and "--exit-with-parent":
  // it ends with the thread that constructs this object, also when the test crashes) and waits up to
  // `timeout` for its two first lines (API address, control address). On failure ok() is false and error()
  // says why.
  explicit FakeTwsProcess(std::vector<std::string> args = {},
                          std::chrono::milliseconds timeout = std::chrono::milliseconds(15000));
  // The gateway is sent SIGTERM, then SIGKILL after 2 s, and always reaped (PeerProcess).
  FakeTwsProcess(const FakeTwsProcess&) = delete;
  FakeTwsProcess& operator=(const FakeTwsProcess&) = delete;

  bool ok() const { return process_.ok(); }
  const std::string& error() const { return process_.error(); }
  // "127.0.0.1:PORT" of the API socket.
  const std::string& address() const { return address_; }
  int port() const { return port_; }
  int control_port() const { return control_port_; }
  int pid() const { return process_.pid(); }

  // One control command; the reply object, or {"ok": false, "error": ...} when the call failed.
  nlohmann::json control(const nlohmann::json& command,
                         std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) const;
  // Merge fault switches (a JSON object text); true when the gateway accepted them.
  bool set_faults(const std::string& json) const;
  // Every item received from clients, in order (see the README's record format).
  nlohmann::json requests() const;
  // The received messages whose first field (message id) is `id`, as lists of fields.
  std::vector<std::vector<std::string>> requests_with_id(const std::string& id) const;
  bool clear_requests() const;
  // Waits until a received message with this id has arrived (true) or the time-out passed (false).
  bool wait_for_request(const std::string& id,
                        std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) const;
  // Book state: accounts, positions, orders, quotes.
  nlohmann::json state() const;

 private:
  PeerProcess process_;
  int port_ = 0;
  int control_port_ = 0;
  std::string address_;
};

}  // namespace ostrevan::test
