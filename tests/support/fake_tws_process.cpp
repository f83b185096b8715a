/*
 * Runs the fake gateway as a child program and drives it through its control port. Construction
 * hands the spawning to PeerProcess, then turns the two printed address lines into the API and
 * control ports. From then on the commands go through control(), which opens a fresh connection,
 * writes one JSON line and reads one back. Failures come back as values: a reply with "ok" false,
 * an empty list or false.
 */
#include "support/fake_tws_process.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

namespace ostrevan::test {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at zero because poll() takes a negative time-out as "wait for ever"; with 0 it checks
// once and returns.
int left_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

int port_of(const std::string& host_port) {
  const auto colon = host_port.rfind(':');
  if (colon == std::string::npos) return 0;
  try {
    return std::stoi(host_port.substr(colon + 1));
  } catch (...) {
    return 0;
  }
}

// Looks for "--port" as an argument of its own. An empty list becomes "--exit-with-parent --port
// 0".
std::vector<std::string> fake_tws_args(std::vector<std::string> args) {
  if (std::find(args.begin(), args.end(), "--port") == args.end()) args.insert(args.begin(), {"--port", "0"});
  args.insert(args.begin(), "--exit-with-parent");
  return args;
}

}  // namespace

FakeTwsProcess::FakeTwsProcess(std::vector<std::string> args, std::chrono::milliseconds timeout)
    : process_(OSTREVAN_FAKE_TWS_PATH, fake_tws_args(std::move(args)), "fake gateway", "addresses", 2, timeout) {
  if (!process_.ok()) return;
  address_ = process_.lines()[0];
  port_ = port_of(address_);
  control_port_ = port_of(process_.lines()[1]);
  // Recording an error here turns ok() false, although the child itself started and keeps running
  // until destruction.
  if (port_ == 0 || control_port_ == 0) process_.fail("unexpected address lines: \"" + process_.printed() + "\"");
}

nlohmann::json FakeTwsProcess::control(const nlohmann::json& command, std::chrono::milliseconds timeout) const {
  auto fail = [](const std::string& why) { return nlohmann::json{{"ok", false}, {"error", why}}; };
  if (control_port_ == 0) return fail("no control port");
  const auto deadline = Clock::now() + timeout;
  // Non-blocking, so that waiting happens in poll(), where the deadline bounds it.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(std::string("socket: ") + std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(control_port_));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // EINPROGRESS is the normal answer of a non-blocking connect. The first poll for POLLOUT below
  // waits for it to finish, and a refused connection then shows up as an error from send().
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno != EINPROGRESS)
    return fail(std::string("connect: ") + std::strerror(errno));
  const std::string line = command.dump() + "\n";
  std::size_t sent = 0;
  while (sent < line.size()) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, left_ms(deadline)) <= 0) return fail("control write timed out");
    // MSG_NOSIGNAL makes a closed peer an EPIPE error instead of a SIGPIPE that would end the
    // test. A send may take part of the line, hence the offset.
    const ssize_t n = ::send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN) return fail(std::string("send: ") + std::strerror(errno));
    if (n > 0) sent += static_cast<std::size_t>(n);
  }
  std::string reply;
  while (reply.find('\n') == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, left_ms(deadline)) <= 0) return fail("control reply timed out");
    char buf[65536];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return fail("control connection closed");
    if (n < 0 && errno != EAGAIN) return fail(std::string("recv: ") + std::strerror(errno));
    if (n > 0) reply.append(buf, static_cast<std::size_t>(n));
  }
  // With exceptions turned off, bad JSON yields a discarded value, tested next.
  auto parsed = nlohmann::json::parse(reply.substr(0, reply.find('\n')), nullptr, false);
  if (parsed.is_discarded()) return fail("control reply is not JSON");
  return parsed;
}

// Text that is not JSON returns false without contacting the gateway.
bool FakeTwsProcess::set_faults(const std::string& json) const {
  const auto parsed = nlohmann::json::parse(json, nullptr, false);
  if (parsed.is_discarded()) return false;
  return control({{"cmd", "faults"}, {"set", parsed}}).value("ok", false);
}

nlohmann::json FakeTwsProcess::requests() const {
  const auto r = control({{"cmd", "requests"}});
  return r.value("ok", false) ? r["requests"] : nlohmann::json::array();
}

std::vector<std::vector<std::string>> FakeTwsProcess::requests_with_id(const std::string& id) const {
  std::vector<std::vector<std::string>> out;
  for (const auto& r : requests())
    if (r.value("kind", "") == "message" && r.value("id", "") == id)
      out.push_back(r["fields"].get<std::vector<std::string>>());
  return out;
}

bool FakeTwsProcess::clear_requests() const { return control({{"cmd", "clear_requests"}}).value("ok", false); }

// Asks for the whole record every 20 ms. A message recorded before the call counts too, so call
// clear_requests() first when waiting for a new one.
bool FakeTwsProcess::wait_for_request(const std::string& id, std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (!requests_with_id(id).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A failed call gives control()'s error object here, not an empty value.
nlohmann::json FakeTwsProcess::state() const { return control({{"cmd", "state"}}); }

}  // namespace ostrevan::test
