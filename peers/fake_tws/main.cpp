// ostrevan-fake-tws: a loopback stand-in for the workstation's API socket, for tests, benchmarks and the demo.
// Prints "127.0.0.1:PORT" as the first line of standard output and "control 127.0.0.1:PORT" as the second, then
// serves until SIGINT or SIGTERM.
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <iostream>
#include <sstream>

#include <CLI/CLI.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "gateway.hpp"

// Reads the command line into plain variables and an Options value, folds the fault shortcuts into
// one JSON object, then runs a Gateway on a single io_context until a signal stops it. Accounts
// and faults are put together after a successful parse, because both may start from defaults or
// from JSON text that the shortcuts add to. The addresses are printed after start() and before
// run(). The exit status is 0 for a normal end or a help request, 2 for a bad command line and 1
// for an exception in setup or serving.
int main(int argc, char** argv) {
  using ostrevan::fake_tws::Json;
  ostrevan::fake_tws::Options o;
  CLI::App app{"Loopback stand-in for a trading workstation's API socket (TWS API protocol, server version 176)"};
  std::string accounts;
  app.add_option("--port", o.port, "API port on 127.0.0.1 (0 = any free port)");
  app.add_option("--control-port", o.control_port, "Control port on 127.0.0.1 (0 = any free port)");
  app.add_option("--accounts", accounts, "Managed accounts, comma-separated (default DU1234567,U7654321)");
  app.add_option("--server-version", o.server_version, "Highest server version offered (default 176)")
      ->check(CLI::Range(100, 176));
  app.add_option("--next-order-id", o.next_order_id, "Smallest next valid order id (default 1)");
  app.add_option("--seed", o.seed, "Seed of the quote walk");
  app.add_flag("--empty", o.empty, "Start without positions and open orders");
  app.add_flag("--with-derivatives", o.derivatives,
               "Also an AAPL option (+3) and an ES future (-1) position, listed under their underlying's symbol");
  app.add_option("--quote-interval-ms", o.quote_interval_ms, "Quote walk and tick cadence (0 = still quotes)");
  app.add_option("--pnl-interval-ms", o.pnl_interval_ms, "P&L update cadence (0 = only the first update)");
  app.add_option("--zone", o.zone, "Zone text of the connection time (default EST)");
  app.add_option("--record", o.record_path, "Write every received item as one JSON line to this file");
  std::string faults_text;
  app.add_option("--faults", faults_text, "Initial fault switches as a JSON object (see README)");
  bool refuse = false, silent = false, read_only = false, no_live = false, status_first = false;
  std::string reject, close_on;
  int delay_ms = 0, fill_delay_ms = 0;
  app.add_flag("--refuse-connection", refuse, "Fault: reset every API connection at once");
  app.add_flag("--silent", silent, "Fault: never answer (not even the version)");
  app.add_flag("--read-only", read_only, "Fault: refuse orders and cancels as a read-only API does (321)");
  app.add_option("--reject-orders", reject, "Fault: reject every order with error 201 and this reason");
  app.add_option("--close-on", close_on, "Fault: close the connection on this request id, e.g. 61 or 3:partial");
  app.add_option("--delay-ms", delay_ms, "Fault: delay every reply by N ms");
  app.add_option("--fill-delay-ms", fill_delay_ms, "Delay before a marketable order fills (default 0)");
  app.add_flag("--no-live-data", no_live, "The login has no live market-data subscription (354 / delayed data)");
  app.add_flag("--status-first", status_first, "Send orderStatus before openOrder");
  bool exit_with_parent = false;
  app.add_flag("--exit-with-parent", exit_with_parent,
               "End when the process (thread) that started it ends, even if it never stops it");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int rc = app.exit(e);
    // app.exit() prints the help or error text and returns 0 for help. Every other parse result
    // becomes 2, so a caller can tell it from the 1 of a runtime failure.
    return rc == 0 ? 0 : 2;
  }
  if (exit_with_parent) {
    // A test that crashes never stops its gateway; without this the gateway would keep the test's output
    // pipe open and the test runner would wait for it.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The signal is raised only for a parent that ends after the prctl call, so one that ended
    // earlier is detected here by the adoption by process 1.
    if (::getppid() == 1) return 0;  // the parent is already gone
  }
  try {
    // A given list replaces the default accounts, and empty pieces are skipped: "DU1,,U2," gives
    // two accounts.
    if (!accounts.empty()) {
      o.accounts.clear();
      std::stringstream ss(accounts);
      for (std::string a; std::getline(ss, a, ',');)
        if (!a.empty()) o.accounts.push_back(a);
    }
    // The JSON text is read first, so a shortcut flag overwrites the same key: {"delay_ms":5} with
    // --delay-ms 20 ends as 20.
    Json f = faults_text.empty() ? Json::object() : Json::parse(faults_text);
    if (!f.is_object()) throw std::invalid_argument("--faults must be a JSON object");
    if (refuse) f["refuse_connection"] = true;
    if (silent) f["silent"] = true;
    if (read_only) f["read_only"] = true;
    if (!reject.empty()) f["reject_orders"] = reject;
    if (!close_on.empty()) {
      // "3:partial" gives close_on 3 and close_mode "partial"; "61" has no colon, so substr takes
      // the whole text and close_mode stays unset. A text that is no number makes std::stoi throw,
      // which ends with status 1.
      const auto colon = close_on.find(':');
      f["close_on"] = std::stoi(close_on.substr(0, colon));
      if (colon != std::string::npos) f["close_mode"] = close_on.substr(colon + 1);
    }
    // Zero writes no key, so a value from --faults stays in force.
    if (delay_ms > 0) f["delay_ms"] = delay_ms;
    if (fill_delay_ms > 0) f["fill_delay_ms"] = fill_delay_ms;
    if (no_live) f["no_live_data"] = true;
    if (status_first) f["status_first"] = true;
    o.faults = f;

    boost::asio::io_context ioc{1};
    ostrevan::fake_tws::Gateway gateway(ioc, o);
    boost::asio::signal_set signals(ioc, SIGINT, SIGTERM);
    // The handler runs inside ioc.run() on the one thread, so it needs no lock to touch the
    // gateway; ioc.stop() makes run() return even with work still pending.
    signals.async_wait([&](const boost::system::error_code&, int) {
      gateway.stop();
      ioc.stop();
    });
    gateway.start();
    std::signal(SIGPIPE, SIG_IGN);
    // std::endl flushes both lines; into a pipe they would otherwise stay in the buffer while the
    // parent waits for the ports.
    std::cout << "127.0.0.1:" << gateway.port() << '\n' << "control 127.0.0.1:" << gateway.control_port() << std::endl;
    ioc.run();
  } catch (const std::exception& e) {
    std::cerr << "[fake-tws] " << e.what() << '\n';
    return 1;
  }
  return 0;
}
