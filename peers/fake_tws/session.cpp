/*
 * Serves one client connection: bytes are collected, cut into frames, answered from the shared
 * book and written back in order. A message passes from read() through on_bytes(), handle() and
 * dispatch() to one handler; its replies go through send() and emit() into out_, possibly by way
 * of captured_ or delayed_, and write_next() writes them one at a time. stage_ moves from prefix
 * over version and start_api to running and decides what is accepted. Fault switches belong to the
 * gateway and are read as messages are handled, so a change also reaches open sessions. Callbacks
 * hold a shared pointer to the session and check closed_ first.
 */
#include "session.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <ctime>

#include <boost/asio/write.hpp>

#include "gateway.hpp"
#include "messages.hpp"

namespace ostrevan::fake_tws {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

std::string upper(std::string s) {
  // std::toupper is undefined for negative values, which a plain char above 127 may have, hence
  // the cast to unsigned char.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The field is quoted as received: a request id of abc ends the text with For input string: "abc".
std::string parse_error_text(const std::string& field) {
  return "Error reading request. Unable to parse data. java.lang.NumberFormatException: For input string: \"" + field +
         "\"";
}

}  // namespace

// The timer takes its executor from the member socket_, because the parameter has been moved from
// by then; socket_ must therefore be declared before delay_timer_.
Session::Session(Gateway& gw, asio::ip::tcp::socket socket, int conn_no)
    : gw_(gw), socket_(std::move(socket)), delay_timer_(socket_.get_executor()), conn_no_(conn_no) {}

// Reading cannot begin in the constructor: read() calls shared_from_this(), which needs a
// shared_ptr that already owns the session. no_delay keeps small messages from being held back to
// be merged.
void Session::start() {
  socket_.set_option(asio::ip::tcp::no_delay(true));
  read();
}

// May be called repeatedly and from any handler: closed_ is set first, so a nested call returns at
// once, and pending callbacks find it set. Socket errors are dropped because the peer may be gone
// already. Whatever still waits in out_ or delayed_ is not sent.
void Session::close() {
  if (closed_) return;
  closed_ = true;
  error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  socket_.close(ec);
  delay_timer_.cancel();
  gw_.forget(this);
}

Json Session::describe() const {
  // Starting from an explicit array makes a session without subscriptions show [] rather than
  // null.
  Json mkt = Json::array();
  for (const auto& [id, md] : mkt_) mkt.push_back({{"req_id", id}, {"symbol", md.symbol}, {"delayed", md.delayed}});
  Json pnl = Json::array();
  for (const auto& [id, acct] : pnl_subs_) pnl.push_back({{"req_id", id}, {"account", acct}});
  return {{"conn", conn_no_},
          {"client_id", client_id_},
          {"server_version", sv_},
          {"running", running()},
          {"positions_subscribed", positions_sub_},
          {"summaries_active", summaries_active_},
          {"pnl", pnl},
          {"market_data", mkt},
          {"market_data_type", market_data_type_}};
}

void Session::read() {
  // The copy held by the callback keeps the session alive while a read is pending, even after the
  // gateway has let go of it.
  auto self = shared_from_this();
  socket_.async_read_some(asio::buffer(buf_), [this, self](error_code ec, std::size_t n) {
    // close() makes the pending read complete with an error; returning here keeps that from being
    // recorded as a second end of the connection.
    if (closed_) return;
    if (ec) {
      gw_.record(*this, ec == asio::error::eof ? "eof" : "read_error", {ec.message()}, 0);
      close();
      return;
    }
    in_.append(buf_, n);
    on_bytes();
    // The next read starts after the bytes are handled, so one read at a time uses buf_.
    if (!closed_) read();
  });
}

// One read may bring several frames or a part of one, so this loops until the data runs short and
// leaves the rest in in_ for the next read.
void Session::on_bytes() {
  while (!closed_) {
    if (stage_ == Stage::prefix) {
      if (in_.size() < 4) return;
      const std::string prefix = in_.substr(0, 4);
      in_.erase(0, 4);
      // The explicit length of 4 is needed: built from the literal alone, the string would stop at
      // the zero byte and never match.
      if (prefix != std::string("API\0", 4)) {
        gw_.record(*this, "bad_prefix", {prefix}, 4);
        close();
        return;
      }
      gw_.record(*this, "prefix", {"API"}, 4);
      stage_ = Stage::version;
      continue;
    }
    if (in_.size() < 4) return;
    const auto* u = reinterpret_cast<const unsigned char*>(in_.data());
    // The length is big-endian: bytes 0, 0, 1, 2 give 258. Reading through unsigned char keeps
    // bytes above 127 from turning negative.
    const std::size_t len = (std::size_t{u[0]} << 24) | (std::size_t{u[1]} << 16) | (std::size_t{u[2]} << 8) | u[3];
    // Tested before waiting for the body, so in_ does not grow towards a huge announced length.
    if (len > kMaxPayload) {
      gw_.record(*this, "oversized_frame", {std::to_string(len)}, len);
      close();
      return;
    }
    if (in_.size() < 4 + len) return;
    const std::string payload = in_.substr(4, len);
    in_.erase(0, 4 + len);
    if (stage_ == Stage::version) {
      gw_.record(*this, "version", {payload}, len);
      // "v<min>..<max>", optionally followed by a blank and connect options.
      const std::string range = payload.substr(0, payload.find(' '));
      const auto dots = range.find("..");
      const bool shaped = range.size() > 1 && range[0] == 'v' && dots != std::string::npos;
      // For "v100..176" dots is 4, which gives "100" and "176". A malformed range or number
      // becomes -1 and fails the test below.
      const long long lo = shaped ? read_int(range.substr(1, dots - 1)).value_or(-1) : -1;
      const long long hi = shaped ? read_int(range.substr(dots + 2)).value_or(-1) : -1;
      // A client whose lowest version is above the one offered is closed without a reply.
      if (lo < 0 || hi < lo || lo > gw_.options().server_version) {
        close();
        return;
      }
      // The highest version both sides know: with 176 offered, a client's 187 becomes 176 and its
      // 150 stays 150.
      sv_ = static_cast<int>(std::min<long long>(hi, gw_.options().server_version));
      char when[64];
      const std::time_t t = std::time(nullptr);
      std::tm tm{};
      gmtime_r(&t, &tm);
      std::strftime(when, sizeof when, "%Y%m%d %H:%M:%S", &tm);
      // The stage still advances without an answer, so frames that follow are split and recorded
      // as usual.
      if (gw_.fault_bool("silent")) {
        stage_ = Stage::start_api;
        continue;
      }
      send(msg::server_version(sv_, std::string(when) + " " + gw_.options().zone));
      stage_ = Stage::start_api;
      continue;
    }
    handle(split_fields(payload), len);
  }
}

// Keeps the arrival times of the accepted messages of the last second in received_, oldest first,
// and returns false when the message must be dropped.
bool Session::within_rate() {
  // Like the workstation (whose limit is 50): more than `max_messages_per_second` API messages in any second
  // is answered with error 100 and the message is dropped; the third violation ends the session. Unset or 0:
  // no limit, so tests that are not about pacing may burst.
  const int limit = gw_.fault_int("max_messages_per_second", 0);
  if (limit <= 0) return true;
  const auto now = std::chrono::steady_clock::now();
  while (!received_.empty() && now - received_.front() >= std::chrono::seconds(1)) received_.pop_front();
  // With a limit of 50 the 51st message within a second is refused and reported as rec=51. Its
  // time is not stored, so refused messages do not prolong the wait.
  if (received_.size() < static_cast<std::size_t>(limit)) {
    received_.push_back(now);
    return true;
  }
  ++rate_violations_;
  send(msg::error(-1, 100,
                  "Max rate of messages per second has been exceeded:max=" + std::to_string(limit) +
                      " rec=" + std::to_string(received_.size() + 1) + " (" + std::to_string(rate_violations_) + ")"));
  // The flag lets the error text go out before the connection ends.
  if (rate_violations_ >= 3) close_after_write_ = true;
  return false;
}

// Records the message, applies the faults that suppress it, then dispatches it with the chosen
// delay and, for a closing or bad-frame fault, with the replies captured so they can be altered.
// Recording comes first so that ignored messages are recorded too.
void Session::handle(const std::vector<std::string>& f, std::size_t bytes) {
  gw_.record(*this, "message", f, bytes);
  if (f.empty()) return;
  const std::string& id = f[0];
  if (gw_.fault_bool("silent")) return;
  const Json& faults = gw_.faults();
  if (faults.contains("silent_on")) {
    // Entries may be numbers or text: 61 and "61" both match the positions request.
    for (const auto& x : faults["silent_on"])
      if ((x.is_number_integer() && std::to_string(x.get<int>()) == id) || (x.is_string() && x == id)) return;
  }
  if (!within_rate()) return;
  if (stage_ == Stage::start_api && id != "71") return;  // nothing is answered before the session starts

  const bool close_here = gw_.fault_int("close_on", -1) >= 0 && std::to_string(gw_.fault_int("close_on")) == id;
  const std::string close_mode = gw_.fault_text("close_mode").empty() ? "before" : gw_.fault_text("close_mode");
  const bool bad_here = gw_.fault_int("bad_frame_on", -1) >= 0 && std::to_string(gw_.fault_int("bad_frame_on")) == id;
  // The switches are shared by all sessions, so each is set to null as soon as it matches, before
  // the connection is disturbed.
  if (close_here) gw_.set_faults({{"close_on", nullptr}});
  if (bad_here) gw_.set_faults({{"bad_frame_on", nullptr}});
  // Mode "before" closes without carrying the request out, so an order sent this way does not
  // reach the book. In any other mode dispatch() runs first: the order is placed although the
  // client sees a broken reply.
  if (close_here && close_mode == "before") {
    close();
    return;
  }

  int delay = gw_.fault_int("delay_ms");
  // An entry for this message id wins over the general delay: with delay_ms 100 and delay_on
  // {"61":500}, positions are answered after 500 ms.
  if (faults.contains("delay_on") && faults["delay_on"].contains(id)) delay = faults["delay_on"][id].get<int>();
  reply_delay_ = std::chrono::milliseconds(delay);
  // While this is set, emit() stores complete frames in captured_ instead of queueing them; it
  // must be off again before the altered frames are emitted below.
  capturing_ = close_here || bad_here;
  captured_.clear();
  dispatch(f);
  capturing_ = false;

  if (bad_here && !captured_.empty()) {
    const std::string kind = gw_.fault_text("bad_frame").empty() ? "truncated" : gw_.fault_text("bad_frame");
    std::string first = captured_.front();
    // A captured frame is four length bytes followed by the payload.
    const std::string payload = first.substr(4);
    if (kind == "truncated") {
      // The prefix still announces the full length: of a 20-byte payload, 10 bytes follow, and
      // then the connection closes.
      emit(first.substr(0, 4 + payload.size() / 2));
      close_after_write_ = true;
      captured_.clear();
    } else if (kind == "oversized") {
      // Only the announced length is wrong, one above the limit; the payload is unchanged, and the
      // remaining replies follow it.
      emit(length_prefix(static_cast<std::uint32_t>(kMaxPayload + 1)) + payload);
      captured_.erase(captured_.begin());
    } else if (kind == "missing_fields") {
      // The frame is well formed with a correct length, but holds at most the first three fields.
      auto fields = split_fields(payload);
      Message m;
      for (std::size_t i = 0; i < std::min<std::size_t>(3, fields.size()); ++i) m.add(fields[i]);
      emit(m.frame());
      captured_.erase(captured_.begin());
    } else if (kind == "non_numeric") {
      // Each numeric field but the first gets an "x", so 100.5 becomes 100.5x. The message id
      // stays intact, so the client still recognises the message and fails on its contents.
      auto fields = split_fields(payload);
      Message m;
      for (std::size_t i = 0; i < fields.size(); ++i)
        m.add(i > 0 && read_double(fields[i]) ? fields[i] + "x" : fields[i]);
      emit(m.frame());
      captured_.erase(captured_.begin());
    } else if (kind == "unknown_id") {
      // The extra message goes ahead of the real reply, which stays in captured_ and follows
      // whole.
      emit(Message(9999).add(1).add("surprise").frame());
    }
    if (!close_here)
      for (auto& c : captured_) emit(std::move(c));
  }
  if (close_here) {
    // Close in the middle of the reply: the first message whole, then half of the next one.
    if (!captured_.empty()) emit(captured_.front());
    // With replies of 30 and 40 bytes, the client gets 30 and then 20 bytes.
    if (captured_.size() > 1)
      emit(captured_[1].substr(0, captured_[1].size() / 2));
    else if (captured_.empty()) {}
    close_after_write_ = true;
    // The flag is otherwise acted on when a write finishes; with nothing queued or being written,
    // that moment would not come, so the session closes here.
    if (out_.empty() && delayed_.empty() && !writing_) close();
  }
  captured_.clear();
  // Messages sent outside a request, such as ticks, must not inherit the delay of the last one.
  reply_delay_ = std::chrono::milliseconds(0);
  if (close_after_write_ && out_.empty() && delayed_.empty() && !writing_) close();
}

void Session::dispatch(const std::vector<std::string>& f) {
  const auto id = read_int(f[0]);
  // A message whose id is no number is ignored without an answer.
  if (!id) return;
  // Checks that the fields a handler indexes exist. The count includes the message id, so a
  // handler that reads f[2] needs 3.
  auto need = [&](std::size_t n) {
    if (f.size() >= n) return true;
    send(msg::error(-1, 320,
                    "Error reading request. Unable to parse data. Too few fields (" + std::to_string(f.size()) +
                        ") in message " + f[0]));
    return false;
  };
  switch (*id) {
    case 71: on_start_api(f); break;
    case 17: send(msg::managed_accounts(gw_.book().accounts(), gw_.fault_bool("accounts_trailing_comma"))); break;
    case 8:
      // With a first id of 1 and 7 as the client's last used id, the answer is 8; the configured
      // first id is a lower bound.
      send(msg::next_valid_id(std::max(gw_.book().first_order_id(), gw_.book().last_order_id(client_id_) + 1)));
      break;
    case 61: on_positions(); break;
    case 64: positions_sub_ = false; break;
    case 16: on_open_orders(true); break;
    case 5: on_open_orders(false); break;
    case 62:
      if (need(5)) on_account_summary(f);
      break;
    case 63:
      if (need(3)) {
        if (const auto r = read_int(f[2])) summaries_active_.erase(static_cast<int>(*r));
      }
      break;
    case 92:
      if (need(3)) on_pnl(f);
      break;
    case 93:
      if (need(2)) {
        if (const auto r = read_int(f[1])) pnl_subs_.erase(static_cast<int>(*r));
      }
      break;
    // Order placement and market data check their exact field count themselves, so they are called
    // without need().
    case 3: on_place_order(f); break;
    case 4:
      if (need(3)) on_cancel_order(f);
      break;
    case 81:
      if (need(3)) on_matching_symbols(f);
      break;
    case 9:
      if (need(13)) on_contract_details(f);
      break;
    case 49: send(msg::current_time(static_cast<long long>(std::time(nullptr)))); break;
    case 7:
      if (need(3)) on_executions(f);
      break;
    case 1: on_market_data(f); break;
    case 2:
      if (need(3)) on_cancel_market_data(f);
      break;
    case 59:
      if (need(3)) {
        // A type outside 1 to 4 leaves the old one in place. The setting is read when a
        // subscription is requested, so existing ones do not change.
        if (const auto t = read_int(f[2]); t && *t >= 1 && *t <= 4) market_data_type_ = static_cast<int>(*t);
      }
      break;
    default: break;  // unknown requests are ignored, as the workstation does with what it does not serve
  }
}

void Session::on_start_api(const std::vector<std::string>& f) {
  // A repeated start request is ignored; one without a numeric client id closes the connection.
  if (stage_ != Stage::start_api) return;
  const auto id = f.size() >= 3 ? read_int(f[2]) : std::nullopt;
  if (!id) {
    close();
    return;
  }
  for (const auto& other : gw_.sessions()) {
    // The earlier session keeps the id and the newcomer is refused. Sessions that have not
    // finished starting do not hold an id yet.
    if (other.get() != this && other->running() && other->client_id() == *id) {
      // Some workstation versions just close the socket instead of saying why.
      if (gw_.fault_bool("close_on_client_id_in_use")) {
        close();
        return;
      }
      send(msg::error(-1, 326,
                      "Unable to connect as the client id is already in use. Retry with a unique "
                      "client id."));
      close_after_write_ = true;
      return;
    }
  }
  // Must be set before the next valid id is computed below, which looks up the last order id of
  // this client.
  client_id_ = static_cast<int>(*id);
  stage_ = Stage::running;
  auto& book = gw_.book();
  send(msg::managed_accounts(book.accounts(), gw_.fault_bool("accounts_trailing_comma")));
  send(msg::next_valid_id(std::max(book.first_order_id(), book.last_order_id(client_id_) + 1)));
  send(msg::error(-1, 2104, "Market data farm connection is OK:usfarm"));
  send(msg::error(-1, 2106, "HMDS data farm connection is OK:ushmds"));
  send(msg::error(-1, 2158, "Sec-def data farm connection is OK:secdefnj"));
}

void Session::on_positions() {
  positions_sub_ = true;
  for (const auto& p : gw_.book().positions()) {
    // A position whose instrument the book does not know is left out; the end marker is sent in
    // any case.
    if (const auto* ins = gw_.book().instrument(p.symbol)) send(msg::position(p, *ins));
  }
  send(msg::position_end());
}

// Both messages are built from the same record, so they agree with each other; the switch changes
// nothing but their order.
void Session::send_order_pair(const OrderRec& o) {
  const auto* ins = gw_.book().instrument(o.symbol);
  if (!ins) return;
  const bool none = !gw_.fault_bool("empty_delta_neutral");
  if (gw_.fault_bool("status_first")) {
    send(msg::order_status(o));
    send(msg::open_order(o, *ins, none));
  } else {
    send(msg::open_order(o, *ins, none));
    send(msg::order_status(o));
  }
}

// Request 16 asks for the orders of all clients, request 5 for those of this client id. Finished
// orders are skipped, and the end marker follows even when no order was sent.
void Session::on_open_orders(bool all) {
  for (const auto& o : gw_.book().orders()) {
    if (o.terminal()) continue;
    if (!all && o.client_id != client_id_) continue;
    send_order_pair(o);
  }
  send(msg::open_order_end());
}

void Session::on_account_summary(const std::vector<std::string>& f) {
  const auto req = read_int(f[2]);
  if (!req) {
    send(msg::error(-1, 320, parse_error_text(f[2])));
    return;
  }
  const int r = static_cast<int>(*req);
  const std::string limit_text =
      "Error processing request.-'bd' : cause - Maximum number of account summary requests exceeded";
  // With this fault every id used on the connection counts, even a cancelled one: after 1 and 2,
  // id 3 is refused for good. Normally a cancel frees its place. Repeating a known id is accepted
  // either way.
  if (gw_.fault_bool("summary_limit_counts_ids")) {
    if (!summary_ids_used_.count(r) && summary_ids_used_.size() >= 2) {
      send(msg::error(r, 322, limit_text));
      return;
    }
  } else if (!summaries_active_.count(r) && summaries_active_.size() >= 2) {
    send(msg::error(r, 322, limit_text));
    return;
  }
  summaries_active_.insert(r);
  summary_ids_used_.insert(r);
  // The book is told the currency before summary() builds the rows.
  gw_.book().set_base_currency(gw_.fault_text("base_currency"));
  for (const auto& row : gw_.book().summary(f[4], gw_.fault_bool("ledger_account_all")))
    send(msg::account_summary(r, row));
  send(msg::account_summary_end(r));
}

void Session::on_pnl(const std::vector<std::string>& f) {
  const auto req = read_int(f[1]);
  if (!req) {
    send(msg::error(-1, 320, parse_error_text(f[1])));
    return;
  }
  const int r = static_cast<int>(*req);
  if (!gw_.book().has_account(f[2])) {
    send(msg::error(r, 321, "Error validating request.-'bG' : cause - Invalid account code: " + f[2]));
    return;
  }
  // A second request with the same id replaces the account of the first.
  pnl_subs_[r] = f[2];
  auto& book = gw_.book();
  const double u = book.unrealized(f[2]);
  const double rl = book.realized(f[2]);
  // The daily figure is the sum of both parts: 120 unrealized and -20 realized give 100. The fault
  // leaves out the realized field but not its share in the sum.
  send(msg::pnl(r, u + rl, u, gw_.fault_bool("pnl_without_realized") ? std::nullopt : std::optional<double>(rl)));
}

void Session::on_matching_symbols(const std::vector<std::string>& f) {
  const auto req = read_int(f[1]);
  if (!req) {
    send(msg::error(-1, 320, parse_error_text(f[1])));
    return;
  }
  const std::string pattern = upper(f[2]);
  std::vector<const Instrument*> found;
  if (!pattern.empty()) {
    for (const auto& ins : gw_.book().instruments()) {
      if (found.size() >= 16) break;
      // The pattern must start the symbol or occur anywhere in the name, so both "AA" and "apple"
      // find a stock AAPL named Apple. Case is ignored by comparing in upper case; an empty
      // pattern yields a reply with no rows.
      if (ins.symbol.rfind(pattern, 0) == 0 || upper(ins.long_name).find(pattern) != std::string::npos)
        found.push_back(&ins);
    }
  }
  send(msg::symbol_samples(static_cast<int>(*req), found));
}

void Session::on_contract_details(const std::vector<std::string>& f) {
  const auto req = read_int(f[2]);
  if (!req) {
    send(msg::error(-1, 320, parse_error_text(f[2])));
    return;
  }
  const int r = static_cast<int>(*req);
  const auto con_id = read_int(f[3]).value_or(0);
  const Instrument* ins =
      con_id != 0 ? gw_.book().instrument_by_id(static_cast<int>(con_id)) : gw_.book().instrument(f[4]);
  // A contract id settles the choice by itself, whatever the type field says; a lookup by symbol
  // finds stocks only. On failure the error is the whole answer, with no end marker.
  const bool stock = con_id != 0 || ((f[5].empty() || f[5] == "STK") && ins && ins->stock());
  const bool usd = f[12].empty() || f[12] == "USD";
  if (!ins || !stock || !usd) {
    send(msg::error(r, 200, "No security definition has been found for the request"));
    return;
  }
  send(msg::contract_details(r, *ins));
  send(msg::contract_details_end(r));
}

void Session::on_executions(const std::vector<std::string>& f) {
  const auto req = read_int(f[2]);
  if (!req) {
    send(msg::error(-1, 320, parse_error_text(f[2])));
    return;
  }
  const int r = static_cast<int>(*req);
  std::vector<const Execution*> mine;
  // The pointers refer to the book's own records; they stay usable here because the book is not
  // changed before the last one is sent.
  for (const auto& e : gw_.book().executions())
    if (e.client_id == client_id_) mine.push_back(&e);
  for (const auto* e : mine)
    if (const auto* ins = gw_.book().instrument(e->symbol)) send(msg::exec_details(r, *e, *ins));
  // All executions go out before the first commission report, so the client has to match the two
  // by execution id.
  for (const auto* e : mine) send(msg::commission_report(*e));
  send(msg::exec_details_end(r));
}

// Checks the request step by step, and each refusal returns after one error without touching the
// order list. An accepted order is stored, published as PreSubmitted, and then held, filled,
// cancelled or set to Submitted.
void Session::on_place_order(const std::vector<std::string>& f) {
  auto& book = gw_.book();
  const Json& faults = gw_.faults();
  // Read before the field count is checked, so that even a refusal of a short message can carry
  // the order id; -1 if it cannot be read.
  const long long err_id = f.size() > 1 ? read_int(f[1]).value_or(-1) : -1;
  if (gw_.fault_bool("read_only")) {
    send(msg::error(err_id, 321,
                    "Error validating request.-'bN' : cause - The API interface is currently in Read-Only mode."));
    return;
  }
  // Only the layout of 176 is spoken; a client on a lower version gets the same refusal as a short message.
  constexpr std::size_t kFields176 = 115;
  if (f.size() != kFields176) {
    send(msg::error(err_id, 320,
                    "Error reading request. Unable to parse data. placeOrder has " + std::to_string(f.size()) +
                        " fields, expected " + std::to_string(kFields176)));
    return;
  }
  if (err_id <= 0) {
    send(msg::error(err_id, 320, parse_error_text(f.size() > 1 ? f[1] : std::string())));
    return;
  }
  const int order_id = static_cast<int>(err_id);
  // An open order with this id means a change to it. A finished one counts as absent, so the next
  // check answers 103. If the last id is 7, then 7 changes the order while it is open, and an
  // unused 5 is refused as well.
  OrderRec* existing = book.find_order(client_id_, order_id);
  if (existing && existing->terminal()) existing = nullptr;
  if (!existing && order_id <= book.last_order_id(client_id_)) {
    send(msg::error(order_id, 103, "Duplicate order id"));
    return;
  }
  // A contract named by its conId is that very contract (its exchange must be one it trades at: a future
  // only at its own); otherwise a stock by symbol.
  const Instrument* ins = nullptr;
  const auto con_id = read_int(f[2]).value_or(0);
  if (con_id != 0) {
    ins = book.instrument_by_id(static_cast<int>(con_id));
    const bool fits = ins && (f[4].empty() || f[4] == ins->sec_type) && (f[11].empty() || f[11] == "USD") &&
                      (f[9] == ins->order_exchange || (f[9] == "SMART" && ins->order_exchange == "SMART"));
    if (!fits) ins = nullptr;
  } else {
    ins = book.instrument(f[3]);
    if (ins && (!ins->stock() || (f[4] != "STK" && !f[4].empty()) || (f[11] != "USD" && !f[11].empty()))) ins = nullptr;
  }
  if (!ins) {
    send(msg::error(order_id, 200, "No security definition has been found for the request"));
    return;
  }
  // Orders refer to the book by this key, since a derivative carries the symbol of its underlying.
  const std::string symbol = ins->key();
  std::string account = f[23];
  // A blank account is filled in when exactly one is managed; with several it is refused with 436.
  if (account.empty() && book.accounts().size() == 1) account = book.accounts()[0];
  if (account.empty()) {
    send(msg::error(order_id, 436, "You must specify an allocation (either a single account, group, or profile)."));
    return;
  }
  auto reject = [&](const std::string& why) { send(msg::error(order_id, 201, "Order rejected - reason:" + why)); };
  if (!book.has_account(account)) return reject("Invalid account code " + account);
  const std::string& action = f[16];
  if (action != "BUY" && action != "SELL" && action != "SSHORT") return reject("Invalid action " + action);
  const auto quantity = read_double(f[17]);
  // NaN passes the comparison with 0, so it takes the isfinite test to catch it.
  if (!quantity || *quantity <= 0 || !std::isfinite(*quantity)) return reject("Invalid order quantity " + f[17]);
  // The API places whole shares and contracts only, whatever the contract's size rules say.
  if (std::floor(*quantity) != *quantity) {
    send(
        msg::error(order_id, 10243,
                   "Fractional-sized order cannot be placed via API. Please use desktop version to place this order."));
    return;
  }
  const std::string& type = f[18];
  std::optional<double> limit;
  if (!f[19].empty()) limit = read_double(f[19]);
  if (type == "LMT") {
    if (!limit || *limit <= 0) return reject("Limit price must be set for a limit order");
    // TWS takes a price only on a tick: one nearer 0 than the first tick is on none.
    const double ticks = *limit / ins->min_tick;
    // With a tick of 0.01, 100.05 is 10005 ticks up to binary noise, which the 1e-6 tolerance
    // absorbs, while 100.055 is half a tick off and refused. The zero test catches prices so small
    // that they would pass as tick 0.
    if (std::round(ticks) == 0 || std::abs(ticks - std::round(ticks)) > 1e-6) {
      send(msg::error(order_id, 110, "The price does not conform to the minimum price variation for this contract."));
      return;
    }
  } else if (type != "MKT" && type != "STP" && type != "STP LMT") {
    return reject("Unsupported order type " + type);
  }
  const std::string tif = f[21].empty() ? "DAY" : f[21];
  // The switch may be a text, used as the reason, or true, which gives a standard reason. It comes
  // after the checks above, so an invalid order still gets its own error.
  if (const auto text = gw_.fault_text("reject_orders"); !text.empty() || gw_.fault_bool("reject_orders")) {
    return reject(text.empty() ? "The order was rejected by the gateway's fault switch" : text);
  }

  OrderRec o;
  o.order_id = order_id;
  o.client_id = client_id_;
  // A changed order keeps its permanent id, so it remains the same order to the client and to the
  // lookups below.
  o.perm_id = existing ? existing->perm_id : book.next_perm_id();
  o.account = account;
  o.symbol = symbol;
  o.action = action;
  o.quantity = *quantity;
  o.order_type = type;
  if (type == "LMT" || type == "STP LMT") o.limit_price = limit;
  if (!f[20].empty()) o.aux_price = read_double(f[20]);
  o.tif = tif;
  o.order_ref = f[26];
  o.transmit = f[27] == "1";
  o.status = "PreSubmitted";
  book.use_order_id(client_id_, order_id);
  long long perm = o.perm_id;
  if (existing) {
    // The new record starts empty and overwrites the old one, so fills made so far must be carried
    // over.
    o.filled = existing->filled;
    o.avg_fill_price = existing->avg_fill_price;
    *existing = o;
  } else {
    book.orders().push_back(o);
  }
  // Adding to the list may move the records, so the order is looked up again rather than kept by
  // an earlier pointer.
  OrderRec* placed = book.find_by_perm(perm);
  // A short sale of a stock the workstation must first locate: notice 404 (as a real one often sends it,
  // before the order's first open order), then the order stays PreSubmitted, held, and never fills.
  bool locate = false;
  if (faults.contains("hold_for_locate") && action != "BUY") {
    for (const auto& x : faults["hold_for_locate"])
      if (x.is_string() && x.get<std::string>() == symbol) locate = true;
    const double held = book.position(account, symbol).quantity;
    // With 100 held, selling 50 goes ahead, while selling 150 is held for the locate.
    if (locate && held >= *quantity) locate = false;  // selling what is held needs no locate
  }
  // A message the workstation sends about an order it goes on to work (a warning worded in the code of an
  // error: 321 "Error validating request ... cause - ...", 399 "Order Message: ... Warning: ...").
  if (faults.contains("order_warning")) {
    // Either part may be missing from the switch: the code falls back to 399 and the text to
    // "Order Message".
    const Json& w = faults["order_warning"];
    send(msg::error(order_id, w.value("code", 399), w.value("text", std::string("Order Message"))));
  }
  if (locate) {
    placed->why_held = "locate";
    send(msg::error(order_id, 404, "Order held while securities are located."));
    gw_.publish_order(*placed);
    return;
  }
  gw_.publish_order(*placed);
  if (!placed->transmit) return;  // held in the workstation, never sent on

  const auto price = book.marketable_price(*placed);
  // Stop orders are not filled here, even if the book names a price; they go on to the steps
  // below.
  if (price && type != "STP" && type != "STP LMT") {
    const int fill_delay = gw_.fault_int("fill_delay_ms");
    if (fill_delay <= 0) {
      gw_.fill_order(perm, placed->remaining(), *price);
    } else {
      auto timer = std::make_shared<asio::steady_timer>(socket_.get_executor(), std::chrono::milliseconds(fill_delay));
      Gateway* gw = &gw_;
      // The handler owns the timer and holds the permanent id, not the session or the record: the
      // order fills even if the client has left, and a moved record is still found.
      timer->async_wait([gw, timer, perm](error_code ec) {
        if (ec) return;
        OrderRec* o2 = gw->book().find_by_perm(perm);
        // The order may have been cancelled or filled during the delay.
        if (!o2 || o2->terminal()) return;
        const auto p2 = gw->book().marketable_price(*o2);
        // The price is taken anew; if the market has moved away meanwhile, the order fills at its
        // own limit price.
        gw->fill_order(perm, o2->remaining(), p2.value_or(o2->limit_price.value_or(0)));
      });
    }
    return;
  }
  // An order that must trade at once and finds no price is cancelled immediately: first the status
  // goes out, then notice 202.
  if (tif == "IOC" || tif == "FOK") {
    placed->status = "Cancelled";
    gw_.publish_order(*placed);
    send(msg::error(order_id, 202, "Order Canceled - reason:"));
    return;
  }
  placed->status = "Submitted";
  gw_.publish_order(*placed);
}

void Session::on_cancel_order(const std::vector<std::string>& f) {
  const auto oid = read_int(f[2]);
  if (!oid) {
    send(msg::error(-1, 320, parse_error_text(f[2])));
    return;
  }
  const long long id = oid.value_or(0);
  if (gw_.fault_bool("read_only")) {
    send(msg::error(id, 321,
                    "Error validating request.-'bN' : cause - The API interface is currently in Read-Only mode."));
    return;
  }
  // The search is limited to this client's own orders, so another client's order id is answered as
  // not found.
  OrderRec* o = gw_.book().find_order(client_id_, static_cast<int>(id));
  if (!o || id == 0) {
    send(msg::error(id, 10147, "OrderId " + std::to_string(id) + " that needs to be cancelled is not found."));
    return;
  }
  if (o->terminal()) {
    send(msg::error(
        id, 161,
        "Cancel attempted when order is not in a cancellable state.  Order permId =" + std::to_string(o->perm_id)));
    return;
  }
  const long long perm = o->perm_id;
  if (!gw_.fault_bool("no_pending_cancel")) {
    o->status = "PendingCancel";
    // sessions() returns its own list of shared pointers, so a session that closes during the loop
    // does not disturb it. This step sends the status alone; publish_order below sends the open
    // order as well.
    for (const auto& s : gw_.sessions())
      if (s->running() && s->client_id() == o->client_id) s->send(msg::order_status(*o));
  }
  // Looked up again by permanent id, because the pointer was obtained before the messages were
  // sent.
  o = gw_.book().find_by_perm(perm);
  o->status = "Cancelled";
  gw_.publish_order(*o);
  send(msg::error(id, 202, "Order Canceled - reason:"));
}

void Session::on_market_data(const std::vector<std::string>& f) {
  if (f.size() != 20) {
    send(msg::error(-1, 320,
                    "Error reading request. Unable to parse data. reqMktData has " + std::to_string(f.size()) +
                        " fields, expected 20"));
    return;
  }
  const auto req = read_int(f[2]);
  if (!req) {
    send(msg::error(-1, 320, parse_error_text(f[2])));
    return;
  }
  const int r = static_cast<int>(*req);
  // The id must be cancelled before it can be used again; the running subscription is left as it
  // is.
  if (mkt_.count(r)) {
    send(msg::error(r, 102, "Duplicate ticker ID."));
    return;
  }
  // A contract named by its conId is that contract, quoted at the exchange it trades at; otherwise a stock by
  // its symbol.
  const Instrument* ins = nullptr;
  if (const auto con_id = read_int(f[3]).value_or(0); con_id != 0) {
    ins = gw_.book().instrument_by_id(static_cast<int>(con_id));
    if (ins && ((!f[5].empty() && f[5] != ins->sec_type) || f[10] != ins->order_exchange)) ins = nullptr;
  } else {
    ins = gw_.book().instrument(f[4]);
    if (ins && (!ins->stock() || (f[5] != "STK" && !f[5].empty()))) ins = nullptr;
  }
  if (!ins) {
    send(msg::error(r, 200, "No security definition has been found for the request"));
    return;
  }
  std::size_t lines = 0;
  // The limit is shared by all sessions: with 100 lines allowed, 60 on one and 40 on another mean
  // that the next request anywhere gets 101.
  for (const auto& s : gw_.sessions()) lines += s->market_data().size();
  const int limit = gw_.fault_int("market_data_lines", 100);
  if (static_cast<int>(lines) >= limit) {
    send(msg::error(r, 101, "Max number of tickers has been reached."));
    return;
  }
  const bool live = ins->live_data && !gw_.fault_bool("no_live_data");
  MarketData md{ins->key(), !live};
  // A client that asked for live data it has no right to gets an error and no subscription; with
  // any other type set it gets delayed data instead.
  if (!live && market_data_type_ == 1) {
    const int code = gw_.fault_int("entitlement_error", 354);
    std::string text = "Requested market data is not subscribed.";
    if (code == 10089)
      text =
          "Requested market data requires additional subscription for API. See link in 'Market Data "
          "Connections' dialog for more details.Delayed market data is available.";
    else if (code == 10168)
      text = "Requested market data is not subscribed. Delayed market data is not enabled.";
    else
      text += "Delayed market data is available.";
    send(msg::error(r, code, text));
    return;
  }
  // Registered after all checks have passed, so a refused request uses up no line.
  mkt_[r] = md;
  send(msg::tick_req_params(r));
  // The client must learn that the data is delayed before the first tick arrives.
  if (!live) {
    send(msg::market_data_type(r, 3));
    send(msg::error(r, 10167, "Requested market data is not subscribed. Displaying delayed market data."));
  }
  send_ticks(r, md, true);
}

void Session::on_cancel_market_data(const std::vector<std::string>& f) {
  const auto req = read_int(f[2]);
  if (!req) {
    send(msg::error(-1, 320, parse_error_text(f[2])));
    return;
  }
  const int r = static_cast<int>(*req);
  // erase() returns how many entries it removed: 0 means an unknown id and gives error 300, while
  // success is not confirmed.
  if (!mkt_.erase(r)) send(msg::error(r, 300, "Can't find EId with tickerId:" + std::to_string(r)));
}

// Forgets market data, P&L and position subscriptions without telling the client; account
// summaries and the connection stay.
void Session::drop_subscriptions() {
  mkt_.clear();
  pnl_subs_.clear();
  positions_sub_ = false;
}

// Delayed data uses its own tick types: bid 66 instead of 1, ask 67 instead of 2, last 68 instead
// of 4, volume 74 instead of 8. With full set, the day's high, low, close and the time are added,
// and the open for live data.
void Session::send_ticks(int req_id, const MarketData& md, bool full) {
  const Quote& q = gw_.book().quote(md.symbol);
  const bool d = md.delayed;
  send(msg::tick_price(req_id, d ? 66 : 1, q.bid, q.bid_size, 1));
  send(msg::tick_price(req_id, d ? 67 : 2, q.ask, q.ask_size, 1));
  send(msg::tick_price(req_id, d ? 68 : 4, q.last, q.last_size, 0));
  if (full) {
    send(msg::tick_price(req_id, d ? 72 : 6, q.high, 0, 0));
    send(msg::tick_price(req_id, d ? 73 : 7, q.low, 0, 0));
    send(msg::tick_price(req_id, d ? 75 : 9, q.close, 0, 0));
    if (!d) send(msg::tick_price(req_id, 14, q.open, 0, 0));
  }
  send(msg::tick_size(req_id, d ? 74 : 8, q.volume));
  if (full) send(msg::tick_string(req_id, d ? 88 : 45, std::to_string(static_cast<long long>(std::time(nullptr)))));
}

void Session::send(const Message& m) {
  emit(m.frame());
  // The workstation sends notices whenever its farms change state, also between the messages of a reply.
  if (gw_.fault_bool("notices_between") && running()) {
    // The message id is the text before the first zero byte. The notice is passed to emit() rather
    // than send(), so it cannot cause another notice.
    const auto& p = m.payload();
    const std::string id = p.substr(0, p.find('\0'));
    if (id == "61" || id == "5" || id == "3" || id == "63" || id == "10" || id == "1")
      emit(msg::error(-1, 2108, "Market data farm connection is inactive but should be available upon demand.usfarm")
               .frame());
  }
}

void Session::send_raw(std::string bytes) { emit(std::move(bytes)); }

void Session::emit(std::string bytes) {
  if (closed_) return;
  // A silent workstation sends nothing at all: no answers, no ticks, no P&L.
  if (stage_ == Stage::running && gw_.fault_bool("silent")) return;
  // Capturing comes before the delay, so the frames are delayed later, when handle() emits them
  // again.
  if (capturing_) {
    captured_.push_back(std::move(bytes));
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  // While older messages wait, a new one must queue behind them even without a delay of its own;
  // otherwise a tick could overtake a reply held for 500 ms.
  if (reply_delay_.count() > 0 || !delayed_.empty()) {
    delayed_.emplace_back(now + reply_delay_, std::move(bytes));
    arm_delay_timer();
    return;
  }
  out_.push_back(std::move(bytes));
  write_next();
}

void Session::arm_delay_timer() {
  if (delayed_.empty()) return;
  // Setting a new expiry cancels the previous wait, whose handler then returns on its error code,
  // so repeated calls leave one active wait.
  delay_timer_.expires_at(delayed_.front().first);
  auto self = shared_from_this();
  delay_timer_.async_wait([this, self](error_code ec) {
    if (ec || closed_) return;
    const auto now = std::chrono::steady_clock::now();
    // Stops at the first message that is not due, which keeps the order of sending even if a later
    // one has an earlier time.
    while (!delayed_.empty() && delayed_.front().first <= now) {
      out_.push_back(std::move(delayed_.front().second));
      delayed_.pop_front();
    }
    write_next();
    arm_delay_timer();
  });
}

void Session::write_next() {
  // Writes must not overlap, or their bytes could mix on the socket; the handler of the running
  // write starts the next one.
  if (writing_ || closed_) return;
  if (out_.empty()) {
    // This is where a requested close takes effect, once neither queued nor delayed messages are
    // left.
    if (close_after_write_ && delayed_.empty()) close();
    return;
  }
  writing_ = true;
  auto self = shared_from_this();
  // The buffer refers to the string without copying it, so the front entry stays in out_ until the
  // handler removes it.
  asio::async_write(socket_, asio::buffer(out_.front()), [this, self](error_code ec, std::size_t) {
    writing_ = false;
    if (closed_) return;
    if (ec) {
      close();
      return;
    }
    out_.pop_front();
    write_next();
  });
}

}  // namespace ostrevan::fake_tws
