// ostrevan-sim: a loopback simulator of the DXtrade web platform for tests, benchmarks and the demo.
// Prints its base URL as the first line of standard output, the control URL as the second, then serves until
// SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <iostream>

#include <CLI/CLI.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "server.hpp"

// Turns the command line into a SimOptions, folds the single-fault switches into one JSON object,
// and runs a SimServer on one thread until a signal ends it. The options are complete before the
// server is constructed from them, so the merge of the fault switches has to come first. The URLs
// are printed only after start() has returned, because a parent process may connect as soon as it
// has read them. The exit code is 0 after help or an orderly stop, 2 for bad arguments and 1 for
// an exception during set-up or in the event loop.
int main(int argc, char** argv) {
  using ostrevan::sim::Json;
  // CLI11 keeps references to these fields and writes to them inside parse(), so the object must
  // live at least that long. A field whose option is absent keeps the default it has here.
  ostrevan::sim::SimOptions o;
  CLI::App app{"Loopback simulator of a web trading platform (HTTP login, REST, Atmosphere push stream)"};
  app.add_option("--port", o.port, "Port on 127.0.0.1 (0 = any free port)");
  app.add_option("--username", o.username, "Login name the platform accepts");
  app.add_option("--password", o.password, "Password the platform accepts");
  app.add_option("--quote-rate", o.quote_rate, "Quotes per second across all symbols (0 = none)");
  app.add_option("--seed", o.seed, "Seed of the random walk and of generated ids");
  app.add_option("--tls-cert", o.tls_cert, "PEM certificate chain: serve HTTPS and WSS");
  app.add_option("--tls-key", o.tls_key, "PEM private key of the certificate");
  app.add_option("--messages-per-frame", o.messages_per_frame, "Atmosphere messages packed per WebSocket message");
  app.add_flag("--split-messages", o.split_messages, "Cut each WebSocket payload in two WebSocket messages");
  app.add_option("--fragment-bytes", o.fragment_bytes,
                 "Send WebSocket messages in frames of at most N bytes (continuation frames; 0 = whole)");
  app.add_option("--live-account", o.live_account, "Id of the live (not paper) account");
  app.add_option("--login-account", o.login_account, "Account that is current after login");
  app.add_flag("--demo", o.demo, "Seed the first paper account with positions and orders");
  app.add_flag("--reference-state", o.reference_state,
               "Seed a busy day: 500 instruments, 50 positions and 300 orders on the first paper account");
  app.add_flag("--csrf-after-login", o.csrf_after_login,
               "Bind the CSRF token to the logged-in session (a token scraped before login is refused)");
  app.add_flag("--rest-needs-stream", o.rest_needs_stream, "Answer REST calls with 409 until a push stream is open");
  app.add_option("--heartbeat-seconds", o.heartbeat_seconds, "Server heartbeat after N silent seconds (0 = none)");
  app.add_flag("--heartbeat-blank", o.heartbeat_blank, "Heartbeat as a bare blank instead of 1|X");
  app.add_flag("--quote-date-us", o.quote_date_us, "QUOTE date in epoch microseconds, unique per quote");
  app.add_flag("--quotes-subscribed-only", o.quotes_subscribed_only, "Stream quotes only for /api/marketdata symbols");
  app.add_flag("--orders-changes-only", o.orders_changes_only, "ORDERS messages carry only the changed orders");
  app.add_option("--record-sent", o.record_sent,
                 "Write one JSON line per ORDERS message handed to a push stream's socket to this file");
  app.add_option("--close-form", o.close_form, "Accepted close-position bodies: any, key, legs")
      ->check(CLI::IsMember({"any", "key", "legs"}));
  app.add_flag("--refuse-bad-upgrade", o.refuse_bad_upgrade,
               "Refuse an upgrade without a valid session with 403 (default: accept, then close 1000)");
  std::string faults_text;
  app.add_option("--faults", faults_text, "Initial fault switches as a JSON object (keys of POST /__sim/faults)");
  bool reject_login = false, login_not_json = false, no_csrf = false, no_account = false, gzip = false, renew = false,
       silent = false;
  // Zero means "not given": --rest-error-status 0 or --rest-delay-ms 0 leaves a value that came
  // through --faults in place.
  int error_status = 0, delay_ms = 0;
  std::string redirect;
  app.add_flag("--reject-login", reject_login, "Fault: refuse every login");
  app.add_flag("--login-not-json", login_not_json, "Fault: answer the login with HTML");
  app.add_flag("--no-csrf-token", no_csrf, "Fault: login page without the csrf meta tag");
  app.add_flag("--no-account-id", no_account, "Fault: ACCOUNTS without a current account");
  app.add_option("--rest-error-status", error_status, "Fault: answer /api calls with this status");
  app.add_option("--rest-delay-ms", delay_ms, "Fault: delay /api replies");
  app.add_option("--redirect", redirect, "Fault: redirect login page, login and REST replies (once, loop)")
      ->check(CLI::IsMember({"once", "loop"}));
  app.add_flag("--renew-cookie", renew, "Fault: renew the DXTFID cookie on REST replies");
  app.add_flag("--gzip", gzip, "Fault: gzip replies when the client accepts it");
  app.add_flag("--silent-stream", silent, "Fault: send nothing on push streams");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // exit() prints the help text or the error message. It returns 0 for --help, and any other
    // code, such as that of a value outside an IsMember list, becomes 2.
    const int rc = app.exit(e);
    return rc == 0 ? 0 : 2;
  }
  try {
    // The JSON text is the base and the single switches are written over it, so with
    // {"rest_delay_ms": 50} and --rest-delay-ms 200 the delay is 200.
    Json f = faults_text.empty() ? Json::object() : Json::parse(faults_text);
    // A number or an array parses without error too, but cannot take the keyed writes below.
    if (!f.is_object()) throw std::invalid_argument("--faults must be a JSON object");
    if (reject_login) f["reject_login"] = true;
    if (login_not_json) f["login_not_json"] = true;
    if (no_csrf) f["no_csrf_token"] = true;
    if (no_account) f["no_account_id"] = true;
    if (error_status != 0) f["rest_error_status"] = error_status;
    if (delay_ms != 0) f["rest_delay_ms"] = delay_ms;
    if (!redirect.empty()) f["redirect"] = redirect;
    if (renew) f["renew_cookie"] = true;
    if (gzip) f["gzip"] = true;
    if (silent) f["silent_stream"] = true;
    o.faults = f;

    // The hint 1 tells Asio that a single thread runs this context; a second thread calling run()
    // would break that promise.
    boost::asio::io_context ioc{1};
    ostrevan::sim::SimServer server(ioc, o);
    boost::asio::signal_set signals(ioc, SIGINT, SIGTERM);
    // The wait is armed once. The context is stopped from the callback given to shutdown(), not at
    // once, so that run() is still there to carry the shutdown work.
    signals.async_wait([&](const boost::system::error_code&, int) { server.shutdown([&ioc] { ioc.stop(); }); });
    server.start();
    // std::endl flushes both lines; a pipe is block-buffered, and a parent waiting for the URL
    // could otherwise wait for ever.
    std::cout << server.base_url() << '\n' << "control " << server.control_url() << std::endl;
    // A write to a connection or pipe whose reader has gone then fails with an error instead of
    // killing the process.
    std::signal(SIGPIPE, SIG_IGN);
    ioc.run();
  } catch (const std::exception& e) {
    std::cerr << "[sim] " << e.what() << '\n';
    return 1;
  }
  return 0;
}
