// Start and stop the platform simulator (`ostrevan-sim`) from a test, and talk to its control API.
//
// Library: `sim_process` (static), defined in tests/peers/dxtrade_sim/CMakeLists.txt. Link it from any test:
//     ostrevan_add_gtest(test_x SOURCES x_test.cpp LIBS sim_process ...)
// It knows the simulator's path (compile definition OSTREVAN_SIM_PATH) and makes the test build the simulator.
//
// Typical use:
//     ostrevan::test::SimProcess sim({"--quote-rate", "0"});
//     ASSERT_TRUE(sim.ok()) << sim.error();
//     sim.set_faults(R"({"reject_login": true})");
//     auto requests = sim.requests();           // every request the simulator received, in order
//
// The control API (paths under /__sim/) is documented in peers/dxtrade_sim/README.md. All calls block the calling
// thread, each bounded by a time-out; none throws. A SimProcess is used from one thread at a time.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/peer_process.hpp"

namespace ostrevan::test {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
  int status = 0;     // 0 when the request failed before a reply arrived (see error)
  std::string body;   // as received (not decoded when gzip-encoded)
  Headers headers;    // in the order received; repeated headers kept
  std::string error;  // transport failure description; empty on success

  // Value of the first header of that name (case-insensitive), or empty text.
  std::string header(const std::string& name) const;
  // Every value of that header, in order (for Set-Cookie).
  std::vector<std::string> all(const std::string& name) const;
};

// One blocking HTTP/1.1 request to a plain `http://127.0.0.1:PORT` URL (no TLS). `url` is the full URL including
// path and query. Extra headers are sent in the given order after Host. Fails with status 0 and an error text
// on connection failure or when the time-out passes.
HttpReply http_request(const std::string& method, const std::string& url, const std::string& body = {},
                       const Headers& headers = {},
                       std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

class SimProcess {
 public:
  // Spawns the simulator with these arguments (plus "--port 0" unless a port is given) and waits up to
  // `timeout` for its two first lines (base URL, control URL). On failure ok() is false and error() says why.
  explicit SimProcess(std::vector<std::string> args = {},
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(15000));
  // The simulator is sent SIGTERM, then SIGKILL after 2 s, and always reaped (PeerProcess).
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  bool ok() const { return process_.ok(); }
  const std::string& error() const { return process_.error(); }
  // "http://127.0.0.1:N" or, with --tls-cert, "https://127.0.0.1:N". No trailing slash.
  const std::string& base_url() const { return base_url_; }
  // Always plain http: the same as base_url() without TLS, a separate loopback port with TLS.
  const std::string& control_url() const { return control_url_; }
  int pid() const { return process_.pid(); }

  // Control API calls (target is a path such as "/__sim/state").
  HttpReply get(const std::string& target) const;
  HttpReply post(const std::string& target, const std::string& body) const;
  HttpReply del(const std::string& target) const;

  // POST /__sim/faults with a JSON object; true on status 200.
  bool set_faults(const std::string& json) const;
  // POST /__sim/quote-rate; true on status 200.
  bool set_quote_rate(double per_second) const;
  // POST /__sim/push: `text` sent as one Atmosphere message (framed), or unframed as it is when raw.
  bool push(const std::string& text, bool raw = false) const;
  // GET /__sim/requests parsed; an empty array when the call fails.
  nlohmann::json requests() const;
  // DELETE /__sim/requests.
  bool clear_requests() const;
  // GET /__sim/state parsed; null when the call fails.
  nlohmann::json state() const;

 private:
  PeerProcess process_;
  std::string base_url_;
  std::string control_url_;
};

}  // namespace ostrevan::test
