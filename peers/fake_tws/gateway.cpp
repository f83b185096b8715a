/*
 * Runs a simulated trading gateway on the loopback address: one port takes API clients, another
 * takes JSON-lines control commands, and two timers move the quotes and push P&L. API sockets
 * become sessions, which are held here only by weak pointer, while the book keeps the orders,
 * positions and executions that timers and control commands change. Changes that clients should
 * see are then published to the running sessions concerned. Fault switches, given at construction
 * or by a control command, alter this behaviour while it runs. Accepts and timers re-arm
 * themselves from their own handlers until stop() sets the flag they check.
 */
#include "gateway.hpp"

#include <algorithm>
#include <ctime>
#include <stdexcept>

#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "messages.hpp"
#include "session.hpp"

namespace ostrevan::fake_tws {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Wall-clock time, comparable with other logs, but it can jump when the system clock is adjusted.
long long epoch_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Steady time for measuring the gap between two entries. Its origin is unspecified, so only
// differences between values mean anything.
long long mono_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Known switches and the kind of value each takes ("bool", "int", "text", "bool_or_text", "list", "map").
const std::map<std::string, std::string>& fault_kinds() {
  // set_faults() rejects a name that is not in this table, so a new switch has to be added here
  // before it can be set. A "list" is a JSON array and a "map" a JSON object; their elements are
  // not checked against the table.
  static const std::map<std::string, std::string> kinds = {
      {"refuse_connection", "bool"},
      {"silent", "bool"},
      {"silent_on", "list"},
      {"close_on", "int"},
      {"close_mode", "text"},
      {"bad_frame_on", "int"},
      {"bad_frame", "text"},
      {"delay_ms", "int"},
      {"delay_on", "map"},
      {"reject_orders", "bool_or_text"},
      {"read_only", "bool"},
      {"fill_delay_ms", "int"},
      {"status_first", "bool"},
      {"empty_delta_neutral", "bool"},
      {"no_pending_cancel", "bool"},
      {"ledger_account_all", "bool"},
      {"summary_limit_counts_ids", "bool"},
      {"pnl_without_realized", "bool"},
      {"no_live_data", "bool"},
      {"entitlement_error", "int"},
      {"market_data_lines", "int"},
      {"notices_between", "bool"},
      {"accounts_trailing_comma", "bool"},
      {"max_messages_per_second", "int"},
      {"hold_for_locate", "list"},
      {"base_currency", "text"},
      {"close_on_client_id_in_use", "bool"},
      {"order_warning", "map"},
  };
  return kinds;
}

// One JSON-lines control connection: a command per line, a reply per line.
class ControlConnection : public std::enable_shared_from_this<ControlConnection> {
 public:
  // Reading cannot begin in here: shared_from_this() needs a shared_ptr that already owns the
  // object, hence the separate start().
  ControlConnection(Gateway& gw, tcp::socket s) : gw_(gw), socket_(std::move(s)) {}
  void start() { read(); }

 private:
  void read() {
    // The handlers' copies of self are what keep the connection alive. When a read or write fails,
    // no further operation is started, the last copy goes and the socket closes with the object.
    auto self = shared_from_this();
    asio::async_read_until(socket_, buf_, '\n', [this, self](error_code ec, std::size_t n) {
      if (ec) return;
      // n counts up to and including the newline. The buffer may already hold part of the next
      // command, so only n bytes are taken and the rest waits for the next read.
      std::string line(asio::buffers_begin(buf_.data()), asio::buffers_begin(buf_.data()) + static_cast<long>(n));
      buf_.consume(n);
      Json reply;
      try {
        // A parse error, a missing field or a rejected value arrives here as an exception and
        // becomes an error reply, so a bad command does not cost the client its connection.
        reply = gw_.control(Json::parse(line));
      } catch (const std::exception& e) {
        reply = {{"ok", false}, {"error", e.what()}};
      }
      // The reply lives in a member because async_write needs the bytes until it completes. The
      // next read starts only after that, so replies keep the order of the commands and out_ is
      // not overwritten during a write.
      out_ = reply.dump() + "\n";
      asio::async_write(socket_, asio::buffer(out_), [this, self](error_code wec, std::size_t) {
        if (!wec) read();
      });
    });
  }

  Gateway& gw_;
  tcp::socket socket_;
  asio::streambuf buf_;
  std::string out_;
};

// Strings go through as their own text, since dump() would put quotes around them; other values
// use their JSON form. For example [4, "2", true] gives the fields 4, 2 and true.
std::vector<std::string> json_fields(const Json& j) {
  std::vector<std::string> out;
  for (const auto& x : j) out.push_back(x.is_string() ? x.get<std::string>() : x.dump());
  return out;
}

}  // namespace

// The book is built from options_, not from the moved-from parameter, so options_ has to stay
// declared before book_ in the class.
Gateway::Gateway(asio::io_context& ioc, Options options)
    : ioc_(ioc),
      options_(std::move(options)),
      book_(options_.accounts, options_.seed),
      acceptor_(ioc),
      control_acceptor_(ioc),
      quote_timer_(ioc),
      pnl_timer_(ioc) {
  // The derivative instruments go in before the demo positions that refer to them. With the empty
  // option they are still listed, just without positions.
  if (options_.derivatives) book_.add_derivatives();
  if (!options_.empty) book_.seed_demo(options_.derivatives);
  book_.set_first_order_id(options_.next_order_id);
  // An unknown switch or a value of the wrong kind throws from the constructor, before any port is
  // opened.
  set_faults(options_.faults);
  if (!options_.record_path.empty()) {
    // Truncated, so the file holds the entries of this run only.
    record_file_.open(options_.record_path, std::ios::out | std::ios::trunc);
    if (!record_file_) throw std::runtime_error("cannot open the record file " + options_.record_path);
  }
}

Gateway::~Gateway() = default;

// Both ports are bound before the first accept is armed. The calls in open throw on failure, for
// instance when a port is taken, and the exception leaves start().
void Gateway::start() {
  const auto loopback = asio::ip::make_address("127.0.0.1");
  auto open = [&](tcp::acceptor& a, unsigned short port) {
    a.open(tcp::v4());
    // Has to come before bind() to have an effect. It allows a quick restart on the same port
    // while old connections are still winding down.
    a.set_option(tcp::acceptor::reuse_address(true));
    a.bind({loopback, port});
    a.listen();
    // Read back from the socket, because with port 0 the system picks a free one.
    return a.local_endpoint().port();
  };
  port_ = open(acceptor_, options_.port);
  control_port_ = open(control_acceptor_, options_.control_port);
  accept();
  accept_control();
  tick_quotes();
  tick_pnl();
}

void Gateway::stop() {
  // Set before the closes and cancels below: those complete the pending handlers with an error,
  // and the accept handlers look at this flag, not the error, to end their loop. It also stops a
  // timer handler that was already queued as successful.
  stopped_ = true;
  error_code ec;
  acceptor_.close(ec);
  control_acceptor_.close(ec);
  quote_timer_.cancel();
  pnl_timer_.cancel();
  for (const auto& s : sessions()) s->close();
}

void Gateway::accept() {
  acceptor_.async_accept([this](error_code ec, tcp::socket socket) {
    if (stopped_) return;
    if (!ec) {
      if (fault_bool("refuse_connection")) {
        // No Session exists for a refused connection, so the entry has neither a connection number
        // nor a client id. It shares the sequence counter with the other entries.
        Json e = {{"seq", ++seq_}, {"time_us", epoch_us()}, {"kind", "refused"}};
        requests_.push_back(e);
        if (record_file_) record_file_ << e.dump() << std::endl;
        error_code ignored;
        socket.set_option(asio::socket_base::linger(true, 0), ignored);  // a reset, as a refusing peer
        socket.close(ignored);
      } else {
        // This local pointer is gone when the block ends and sessions_ holds only a weak one, so
        // after start() the session must be kept alive by its own pending operations.
        auto s = std::make_shared<Session>(*this, std::move(socket), next_conn_++);
        sessions_.push_back(s);
        s->start();
      }
    }
    // Re-armed after a failed accept or a refusal too, so neither ends the listening.
    accept();
  });
}

void Gateway::accept_control() {
  control_acceptor_.async_accept([this](error_code ec, tcp::socket socket) {
    if (stopped_) return;
    // The temporary pointer ends with this statement; the pending read keeps the connection alive.
    // Control connections are not sessions and ignore refuse_connection, so the switch can still
    // be turned off.
    if (!ec) std::make_shared<ControlConnection>(*this, std::move(socket))->start();
    accept_control();
  });
}

// A snapshot that owns its sessions: callers can send or close while looping, and a forget() in
// the meantime cannot invalidate the loop.
std::vector<std::shared_ptr<Session>> Gateway::sessions() const {
  std::vector<std::shared_ptr<Session>> out;
  for (const auto& w : sessions_)
    if (auto s = w.lock()) out.push_back(s);
  return out;
}

void Gateway::forget(const Session* s) {
  sessions_.erase(std::remove_if(sessions_.begin(), sessions_.end(),
                                 [s](const std::weak_ptr<Session>& w) {
                                   // Expired entries are swept out as well. That also covers a
                                   // call made while the session is being destroyed, when its weak
                                   // pointer no longer locks.
                                   auto p = w.lock();
                                   return !p || p.get() == s;
                                 }),
                  sessions_.end());
}

// Merges the given switches into the current ones: a null removes a switch, and those not named
// keep their value. The first loop checks everything before the second changes anything, so one
// bad entry leaves the whole set as it was.
void Gateway::set_faults(const Json& faults) {
  if (!faults.is_object()) throw std::invalid_argument("faults must be a JSON object");
  for (const auto& [key, value] : faults.items()) {
    const auto it = fault_kinds().find(key);
    // Checked before the null test, so even removing a switch needs a known name.
    if (it == fault_kinds().end()) throw std::invalid_argument("unknown fault switch: " + key);
    if (value.is_null()) continue;
    const std::string& kind = it->second;
    // The JSON type has to match exactly: for an "int" switch 5 fits, but 5.0 and "5" do not.
    const bool fits = (kind == "bool" && value.is_boolean()) || (kind == "int" && value.is_number_integer()) ||
                      (kind == "text" && value.is_string()) ||
                      (kind == "bool_or_text" && (value.is_boolean() || value.is_string())) ||
                      (kind == "list" && value.is_array()) || (kind == "map" && value.is_object());
    if (!fits) throw std::invalid_argument("fault switch " + key + " takes a value of kind " + kind);
  }
  for (const auto& [key, value] : faults.items()) {
    if (value.is_null())
      faults_.erase(key);
    else
      faults_[key] = value;
  }
}

int Gateway::fault_int(const std::string& key, int fallback) const {
  const auto it = faults_.find(key);
  return it != faults_.end() && it->is_number_integer() ? it->get<int>() : fallback;
}

// A "bool_or_text" switch that holds text reads as false here, so a caller interested in both
// forms must ask fault_text() as well.
bool Gateway::fault_bool(const std::string& key) const {
  const auto it = faults_.find(key);
  return it != faults_.end() && it->is_boolean() && it->get<bool>();
}

// An empty result covers an absent switch, one of another type and one set to empty text; callers
// cannot tell these apart.
std::string Gateway::fault_text(const std::string& key) const {
  const auto it = faults_.find(key);
  return it != faults_.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void Gateway::record(const Session& s, const std::string& kind, const std::vector<std::string>& fields,
                     std::size_t bytes) {
  Json e = {{"seq", ++seq_},       {"time_us", epoch_us()},      {"mono_ns", mono_ns()},
            {"conn", s.conn_no()}, {"client_id", s.client_id()}, {"kind", kind}};
  // The first field of a message is its id, repeated at the top level so that entries can be
  // filtered without opening the fields.
  if (kind == "message" && !fields.empty()) e["id"] = fields[0];
  Json f = Json::array();
  for (const auto& x : fields) {
    // Keep the text readable but lossless: bytes that are not valid UTF-8 would make the JSON unwritable.
    std::string safe;
    // The loop variable must be unsigned: as a signed char, a byte of 0x80 or more would be
    // negative and would print sign-extended. A tab becomes \x09, and a two-byte character c3 a9
    // becomes \xc3\xa9.
    for (unsigned char c : x) {
      if (c < 0x20 || c >= 0x7F) {
        char esc[8];
        std::snprintf(esc, sizeof esc, "\\x%02x", c);
        safe += esc;
      } else {
        safe += static_cast<char>(c);
      }
    }
    f.push_back(safe);
  }
  e["fields"] = f;
  e["bytes"] = bytes;
  // endl flushes every entry, so the file can be followed while the gateway runs. If no path was
  // given the stream was never opened; the first write fails and later entries then skip it.
  if (record_file_) record_file_ << e.dump() << std::endl;
  requests_.push_back(std::move(e));
}

std::string Gateway::now_exec_text() const {
  char when[32];
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  // The time is UTC, whatever zone the host is in. gmtime_r fills the local struct instead of a
  // shared static one.
  gmtime_r(&t, &tm);
  std::strftime(when, sizeof when, "%Y%m%d  %H:%M:%S", &tm);
  return when;
}

// Reaches only sessions connected under the order's own client id; a manual order therefore goes
// to client 0. An order whose instrument the book does not know is passed over silently.
void Gateway::publish_order(const OrderRec& o) {
  const auto* ins = book_.instrument(o.symbol);
  if (!ins) return;
  const bool none = !fault_bool("empty_delta_neutral");
  for (const auto& s : sessions()) {
    if (!s->running() || s->client_id() != o.client_id) continue;
    if (fault_bool("status_first")) {
      s->send(msg::order_status(o));
      s->send(msg::open_order(o, *ins, none));
    } else {
      s->send(msg::open_order(o, *ins, none));
      s->send(msg::order_status(o));
    }
  }
}

void Gateway::publish_execution(const Execution& e) {
  const auto* ins = book_.instrument(e.symbol);
  if (!ins) return;
  for (const auto& s : sessions()) {
    if (!s->running() || s->client_id() != e.client_id) continue;
    // Request id -1 marks a report that answers no request.
    s->send(msg::exec_details(-1, e, *ins));
  }
}

void Gateway::publish_position(const PositionRec& p) {
  const auto* ins = book_.instrument(p.symbol);
  if (!ins) return;
  // Positions belong to the account, not to a client, so the subscription decides who gets them
  // and the client id plays no part.
  for (const auto& s : sessions())
    if (s->running() && s->positions_subscribed()) s->send(msg::position(p, *ins));
}

// Takes the permId because order ids are unique only within one client and are 0 for manual
// orders. Unknown or finished orders and quantities of zero or less are ignored without an error.
void Gateway::fill_order(long long perm_id, double qty, double price) {
  OrderRec* o = book_.find_by_perm(perm_id);
  if (!o || o->terminal() || qty <= 0) return;
  const Execution e = book_.fill(*o, qty, price, now_exec_text());
  // The execution goes out before its commission report, which refers back to it by execution id.
  // The position comes last, already including the fill.
  publish_execution(e);
  publish_order(*o);
  for (const auto& s : sessions())
    if (s->running() && s->client_id() == e.client_id) s->send(msg::commission_report(e));
  publish_position(book_.position(e.account, e.symbol));
}

void Gateway::fill_marketable() {
  // Collects permIds first and looks each order up again before filling, so no pointer or iterator
  // into the order list is held while fills change the book.
  std::vector<long long> due;
  for (const auto& o : book_.orders()) {
    // Only limit orders fill by themselves. Orders not yet transmitted, or held with a reason such
    // as a locate, stay as they are even when their price is reached.
    if (o.terminal() || !o.transmit || o.order_type != "LMT" || !o.why_held.empty()) continue;
    if (book_.marketable_price(o)) due.push_back(o.perm_id);
  }
  for (long long perm : due) {
    OrderRec* o = book_.find_by_perm(perm);
    if (!o) continue;
    const auto p = book_.marketable_price(*o);
    // Fills all that is left in one go: an order for 100 with 40 filled gets a single execution of
    // 60.
    if (p) fill_order(perm, o->remaining(), *p);
  }
}

void Gateway::tick_quotes() {
  // Zero or less turns the walk off; quotes then change only through the control command.
  if (options_.quote_interval_ms <= 0) return;
  quote_timer_.expires_after(std::chrono::milliseconds(options_.quote_interval_ms));
  quote_timer_.async_wait([this](error_code ec) {
    if (ec || stopped_) return;
    const auto changed = book_.step_quotes();
    for (const auto& s : sessions()) {
      if (!s->running()) continue;
      // A copy, so a send that alters the session's subscriptions cannot upset the loop.
      const auto subs = s->market_data();
      for (const auto& [id, md] : subs)
        if (std::find(changed.begin(), changed.end(), md.symbol) != changed.end()) s->send_ticks(id, md, false);
    }
    // After the ticks, so a client sees the price move before the fill it causes.
    fill_marketable();
    // Armed again only when the work is done, so ticks never overlap and the real period is the
    // interval plus the handling time.
    tick_quotes();
  });
}

void Gateway::tick_pnl() {
  if (options_.pnl_interval_ms <= 0) return;
  pnl_timer_.expires_after(std::chrono::milliseconds(options_.pnl_interval_ms));
  pnl_timer_.async_wait([this](error_code ec) {
    if (ec || stopped_) return;
    for (const auto& s : sessions()) {
      if (!s->running()) continue;
      const auto subs = s->pnl_subscriptions();
      for (const auto& [id, account] : subs) {
        const double u = book_.unrealized(account);
        const double r = book_.realized(account);
        // The first figure is the sum of both parts: unrealized 120 and realized -20 give 100.
        // With pnl_without_realized the realized field is left unset, but the sum still includes
        // it.
        s->send(msg::pnl(id, u + r, u, fault_bool("pnl_without_realized") ? std::nullopt : std::optional<double>(r)));
      }
    }
    tick_pnl();
  });
}

// Runs one command and returns its reply. Failures are thrown, and ControlConnection turns them
// into a reply with ok false.
Json Gateway::control(const Json& c) {
  const std::string cmd = c.value("cmd", "");
  // Picks the running sessions a command applies to. Without client_id or conn that is all of
  // them; with both given, a session must match both. No match is not an error: the reply just
  // counts 0 sessions.
  auto targets = [&]() {
    std::vector<std::shared_ptr<Session>> out;
    for (const auto& s : sessions()) {
      if (!s->running()) continue;
      if (c.contains("client_id") && s->client_id() != c["client_id"].get<int>()) continue;
      if (c.contains("conn") && s->conn_no() != c["conn"].get<int>()) continue;
      out.push_back(s);
    }
    return out;
  };
  if (cmd == "requests") {
    // since is exclusive: 5 returns entries from 6 on, so a poller can pass the last seq it has
    // seen.
    if (!c.contains("since")) return {{"ok", true}, {"requests", requests_}};
    Json out = Json::array();
    for (const auto& r : requests_)
      if (r["seq"].get<long long>() > c["since"].get<long long>()) out.push_back(r);
    return {{"ok", true}, {"requests", out}};
  }
  if (cmd == "clear_requests") {
    // seq_ keeps counting, so a since value taken before the clearing still works.
    requests_ = Json::array();
    return {{"ok", true}};
  }
  if (cmd == "faults") {
    // Without set this only reads. The reply carries the full set after the merge, not just the
    // switches named.
    if (c.contains("set")) set_faults(c["set"]);
    return {{"ok", true}, {"faults", faults_}};
  }
  if (cmd == "sessions") {
    Json out = Json::array();
    // Not limited to running sessions, unlike the commands that use targets.
    for (const auto& s : sessions()) out.push_back(s->describe());
    return {{"ok", true}, {"sessions", out}};
  }
  if (cmd == "state") {
    Json positions = Json::array(), orders = Json::array();
    for (const auto& p : book_.positions())
      positions.push_back(
          {{"account", p.account}, {"symbol", p.symbol}, {"quantity", p.quantity}, {"avg_cost", p.avg_cost}});
    for (const auto& o : book_.orders())
      orders.push_back({{"order_id", o.order_id},
                        {"client_id", o.client_id},
                        {"perm_id", o.perm_id},
                        {"account", o.account},
                        {"symbol", o.symbol},
                        {"action", o.action},
                        {"quantity", o.quantity},
                        {"order_type", o.order_type},
                        {"limit_price", o.limit_price ? Json(*o.limit_price) : Json(nullptr)},
                        {"tif", o.tif},
                        {"status", o.status},
                        {"filled", o.filled},
                        {"transmit", o.transmit}});
    Json quotes = Json::object();
    for (const auto& i : book_.instruments()) {
      const auto& q = book_.quote(i.symbol);
      quotes[i.symbol] = {{"bid", q.bid}, {"ask", q.ask}, {"last", q.last}};
    }
    return {
        {"ok", true}, {"accounts", book_.accounts()}, {"positions", positions}, {"orders", orders}, {"quotes", quotes}};
  }
  if (cmd == "send") {
    Message m;
    for (const auto& f : json_fields(c.at("fields"))) m.add(f);
    const auto t = targets();
    for (const auto& s : t) s->send(m);
    return {{"ok", true}, {"sessions", t.size()}};
  }
  if (cmd == "send_raw") {
    const std::string hex = c.at("hex").get<std::string>();
    if (hex.size() % 2 != 0) throw std::invalid_argument("hex needs an even number of digits");
    std::string bytes;
    // Two digits make one byte: 0aff becomes the bytes 10 and 255. The bytes go out through
    // send_raw() instead of as a Message, so the caller controls them exactly.
    for (std::size_t i = 0; i < hex.size(); i += 2)
      bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    const auto t = targets();
    for (const auto& s : t) s->send_raw(bytes);
    return {{"ok", true}, {"sessions", t.size()}};
  }
  if (cmd == "close") {
    const auto t = targets();
    for (const auto& s : t) s->close();
    return {{"ok", true}, {"sessions", t.size()}};
  }
  if (cmd == "set_position") {
    const std::string account = c.at("account"), symbol = c.at("symbol");
    if (!book_.instrument(symbol)) throw std::invalid_argument("unknown symbol " + symbol);
    auto& p = book_.position(account, symbol);
    p.quantity = c.at("quantity").get<double>();
    // An omitted avg_cost keeps the current one, while quantity is required.
    p.avg_cost = c.value("avg_cost", p.avg_cost);
    publish_position(p);
    return {{"ok", true}};
  }
  if (cmd == "add_order") {
    // An order entered by hand (order id 0 unless given) or of another client; seen in open-order snapshots.
    OrderRec o;
    o.order_id = c.value("order_id", 0);
    o.client_id = c.value("client_id", 0);
    // Always a fresh permId; the reply returns it because the fill, correct and set_order_status
    // commands find the order by it.
    o.perm_id = book_.next_perm_id();
    o.account = c.value("account", book_.accounts().empty() ? std::string() : book_.accounts()[0]);
    o.symbol = c.at("symbol");
    if (!book_.instrument(o.symbol)) throw std::invalid_argument("unknown symbol " + o.symbol);
    o.action = c.value("action", "BUY");
    o.quantity = c.value("quantity", 100.0);
    o.order_type = c.value("order_type", "LMT");
    if (c.contains("limit_price")) o.limit_price = c["limit_price"].get<double>();
    o.tif = c.value("tif", "DAY");
    o.status = c.value("status", "Submitted");
    // Sets the number only: no execution is recorded and no position changes.
    o.filled = c.value("filled", 0.0);
    // Marks the id as used by that client, so it counts towards the client's last order id.
    if (o.order_id > 0) book_.use_order_id(o.client_id, o.order_id);
    book_.orders().push_back(o);
    publish_order(o);
    return {{"ok", true}, {"perm_id", o.perm_id}};
  }
  if (cmd == "set_order_status") {
    OrderRec* o = book_.find_by_perm(c.at("perm_id").get<long long>());
    if (!o) throw std::invalid_argument("no order with that perm_id");
    // A terminal status such as Cancelled also makes later fills of the order do nothing.
    o->status = c.at("status");
    publish_order(*o);
    return {{"ok", true}};
  }
  if (cmd == "fill") {
    OrderRec* o = book_.find_by_perm(c.at("perm_id").get<long long>());
    if (!o) throw std::invalid_argument("no order with that perm_id");
    const double qty = c.value("quantity", o->remaining());
    const auto touch = book_.marketable_price(*o);
    // The price is the one given, else what the order would fill at now, else its limit, else 0.
    // Order type, transmit and why_held are not looked at, so this can fill orders that
    // fill_marketable() passes over.
    fill_order(o->perm_id, qty, c.value("price", touch.value_or(o->limit_price.value_or(0.0))));
    return {{"ok", true}};
  }
  if (cmd == "correct") {
    // The workstation corrects an execution (a price adjusted after the fact): the same execution again, its
    // execId's last part counted up, with the corrected price; its commission report follows.
    const long long perm = c.at("perm_id").get<long long>();
    OrderRec* o = book_.find_by_perm(perm);
    if (!o) throw std::invalid_argument("no order with that perm_id");
    Execution* last = nullptr;
    for (auto& e : book_.executions())
      if (e.perm_id == perm) last = &e;
    if (!last) throw std::invalid_argument("that order has no execution");
    // A copy, because the push_back below may reallocate the list and leave last dangling; last is
    // not used after that point.
    Execution fixed = *last;
    const auto dot = fixed.exec_id.rfind('.');
    // The last part is read and written as hexadecimal: .01 becomes .02, and .0f becomes .10.
    const int part = std::stoi(fixed.exec_id.substr(dot + 1), nullptr, 16) + 1;
    char suffix[8];
    std::snprintf(suffix, sizeof suffix, "%02x", part & 0xFF);
    fixed.exec_id = fixed.exec_id.substr(0, dot + 1) + suffix;
    fixed.price = c.value("price", last->price);
    // The order's average follows the corrected price; its filled quantity stays.
    if (o->filled > 0) o->avg_fill_price += (fixed.price - last->price) * last->shares / o->filled;
    fixed.avg_price = o->avg_fill_price;
    book_.executions().push_back(fixed);
    publish_execution(fixed);
    for (const auto& s : sessions())
      if (s->running() && s->client_id() == fixed.client_id) s->send(msg::commission_report(fixed));
    return {{"ok", true}, {"exec_id", fixed.exec_id}};
  }
  if (cmd == "quote") {
    const std::string symbol = c.at("symbol");
    if (!book_.instrument(symbol)) throw std::invalid_argument("unknown symbol " + symbol);
    auto& q = book_.quote(symbol);
    // Sides that are not given keep their value.
    q.bid = c.value("bid", q.bid);
    q.ask = c.value("ask", q.ask);
    q.last = c.value("last", q.last);
    for (const auto& s : sessions()) {
      if (!s->running()) continue;
      const auto subs = s->market_data();
      for (const auto& [id, md] : subs)
        if (md.symbol == symbol) s->send_ticks(id, md, false);
    }
    // As in the timer, fills follow the ticks, so setting a quote through a limit price fills the
    // resting order before the reply goes out.
    fill_marketable();
    return {{"ok", true}};
  }
  if (cmd == "connectivity") {
    // The workstation's own link to IB: 1100 lost, 1101 restored with data lost (every market-data line,
    // P&L and the positions subscription are gone, as after a real outage), 1102 restored with data kept,
    // 2110 the link between the workstation and the server broken.
    const int code = c.at("code").get<int>();
    std::string text;
    if (code == 1100)
      text = "Connectivity between IB and Trader Workstation has been lost.";
    else if (code == 1101)
      text = "Connectivity between IB and Trader Workstation has been restored - data lost.";
    else if (code == 1102)
      text = "Connectivity between IB and Trader Workstation has been restored - data maintained.";
    else if (code == 2110)
      text = "Connectivity between Trader Workstation and server is broken. It will be restored automatically.";
    else
      throw std::invalid_argument("connectivity takes 1100, 1101, 1102 or 2110");
    const auto t = targets();
    for (const auto& s : t) {
      // Subscriptions are dropped before the notice goes out, so a client that subscribes again on
      // seeing 1101 does not lose the new ones.
      if (code == 1101) s->drop_subscriptions();
      s->send(msg::error(-1, code, text));
    }
    return {{"ok", true}, {"sessions", t.size()}};
  }
  if (cmd == "live_data") {
    book_.set_live_data(c.value("symbol", ""), c.at("live").get<bool>());
    return {{"ok", true}};
  }
  throw std::invalid_argument("unknown command: " + cmd);
}

}  // namespace ostrevan::fake_tws
