// Smoke tests of the platform simulator itself, through its sockets: the login page and login, the REST session
// checks, the push stream's handshake and framing, and the matching of a market order.
// The framing is checked with a splitter and a UTF-16 counter written here, independent of the simulator's own.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "support/sim_process.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using nlohmann::json;
using ostrevan::test::http_request;
using ostrevan::test::HttpReply;
using ostrevan::test::SimProcess;

// Bounds each connect and read; no test waits for one to pass, so it is generous for a loaded machine.
constexpr auto io_timeout = std::chrono::seconds(20);

// UTF-16 units of well-formed UTF-8: one per character, two for a 4-byte sequence.
std::size_t utf16_units(std::string_view s) {
  // Continuation bytes (10xxxxxx) add nothing, each other byte adds one unit, and a lead byte from
  // 0xF0 up adds a second one for the surrogate pair. "é€🚀" has 2 + 3 + 4 = 9 bytes and 1 + 1 + 2
  // = 4 units.
  std::size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0U) != 0x80U) ++n;
    if (c >= 0xF0U) ++n;
  }
  return n;
}

// Takes "<len>|<text>" messages off the front of `carry`, len counted in UTF-16 units; leaves an incomplete tail.
std::vector<std::string> take_messages(std::string& carry) {
  // With "3|a€b5|he" in `carry`, the first pass takes "a€b" (3 units, 5 bytes) and the second
  // finds 2 of 5 units, so "5|he" stays for the next call. `carry` must end between characters, as
  // a WebSocket text message does, because the walk steps over whole UTF-8 sequences.
  std::vector<std::string> out;
  for (;;) {
    const auto bar = carry.find('|');
    if (bar == std::string::npos) break;
    // std::stoul throws when the prefix does not start with a number, so a lost frame boundary
    // fails the test at once and does not yield odd messages.
    const std::size_t want = std::stoul(carry.substr(0, bar));
    std::size_t pos = bar + 1, units = 0;
    while (units < want && pos < carry.size()) {
      const auto c = static_cast<unsigned char>(carry[pos]);
      // The lead byte tells the length of the sequence: below 0x80 one byte, below 0xE0 two, below
      // 0xF0 three, otherwise four.
      const std::size_t len = c < 0x80U ? 1 : c < 0xE0U ? 2 : c < 0xF0U ? 3 : 4;
      units += len == 4 ? 2 : 1;
      pos += len;
    }
    // Nothing has been removed yet at this point, so prefix and text are still in `carry` and are
    // counted anew when more has arrived.
    if (units < want) break;
    out.push_back(carry.substr(bar + 1, pos - bar - 1));
    carry.erase(0, pos);
  }
  return out;
}

// Turns the reply's cookies into the value of a Cookie header by cutting off their attributes:
// "A=1; Path=/" and "B=2; HttpOnly" give "A=1; B=2". Only this one reply is looked at; cookies
// from earlier replies are not merged in.
std::string cookie_header(const HttpReply& r) {
  std::string out;
  for (const auto& sc : r.all("Set-Cookie")) {
    if (!out.empty()) out += "; ";
    out += sc.substr(0, sc.find(';'));
  }
  return out;
}

// The name must stand at the start and be followed by '=', so a name that is only the end of
// another does not match. Without attributes find() gives npos, and substr() then takes everything
// to the end. A missing cookie gives "".
std::string cookie_value(const HttpReply& r, const std::string& name) {
  for (const auto& sc : r.all("Set-Cookie"))
    if (sc.rfind(name + "=", 0) == 0) return sc.substr(name.size() + 1, sc.find(';') - name.size() - 1);
  return {};
}

// Expects `content` after `name` within the tag, the order the login page test also asks for. The
// 9 is the length of content=" with its quote. A page without the tag gives an empty token.
std::string scrape_csrf(const std::string& page) {
  const auto at = page.find("name=\"csrf\"");
  if (at == std::string::npos) return {};
  const auto c = page.find("content=\"", at);
  if (c == std::string::npos) return {};
  const auto start = c + 9;
  return page.substr(start, page.find('"', start) - start);
}

// What later calls need. REST calls send both parts through rest_headers(), while the push stream
// is opened with the cookies alone.
struct Session {
  std::string cookies;
  std::string csrf;
};

// Login page, then login, in the order the connector uses.
std::optional<Session> log_in(const SimProcess& sim) {
  // The page has to be fetched first: the login sends back its cookies, and the token in its HTML
  // is the one later REST calls carry.
  const auto page = http_request("GET", sim.base_url() + "/");
  if (page.status != 200) return std::nullopt;
  Session s;
  s.csrf = scrape_csrf(page.body);
  const auto login =
      http_request("POST", sim.base_url() + "/api/auth/login", R"({"password":"demo","username":"demo"})",
                   {{"Content-Type", "application/json; charset=UTF-8"}, {"Cookie", cookie_header(page)}});
  if (login.status != 200) return std::nullopt;
  // Taken from the login reply and not from the page, because a login issues a new session id that
  // replaces the page's.
  s.cookies = cookie_header(login);
  return s;
}

ostrevan::test::Headers rest_headers(const Session& s) {
  return {{"Content-Type", "application/json; charset=UTF-8"}, {"X-CSRF-Token", s.csrf}, {"Cookie", s.cookies}};
}

// A WebSocket client whose every wait is bounded.
class StreamClient {
 public:
  // Tracking id 0 asks for a new connection, X-atmo-protocol for the handshake message, and
  // TrackMessageSize for the length in front of each message. The tests on framing rely on all
  // three.
  static constexpr const char* connector_query =
      "X-Atmosphere-tracking-id=0&X-Atmosphere-Framework=2.3.2-javascript"
      "&X-Atmosphere-Transport=websocket&X-Atmosphere-TrackMessageSize=true"
      "&Content-Type=text%2Fx-gwt-rpc%3B+charset%3DUTF-8&X-atmo-protocol=true"
      "&sessionState=dx-new&guest-mode=false";

  // Connects and upgrades; false stands for a failed connect, a refused upgrade and a time-out
  // alike. It is meant to be called once per object, since the stream is not reset.
  bool open(const SimProcess& sim, const std::string& cookies, const std::string& query = connector_query) {
    const std::string base = sim.base_url();
    const auto colon = base.rfind(':');
    port_ = base.substr(colon + 1);
    beast::error_code ec;
    beast::get_lowest_layer(ws_).expires_after(io_timeout);
    beast::get_lowest_layer(ws_).connect(
        asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(port_))),
        ec);
    if (ec) return false;
    // The stream keeps the decorator, so the cookies are captured by value and do not depend on
    // the caller's string.
    ws_.set_option(websocket::stream_base::decorator(
        [cookies](websocket::request_type& r) { r.set(beast::http::field::cookie, cookies); }));
    bool done = false;
    ws_.async_handshake("127.0.0.1:" + port_, "/client/connector?" + query, [&](beast::error_code e) {
      ec = e;
      done = true;
    });
    ioc_.run_for(io_timeout);
    // The deadline set before the connect would otherwise still apply and cut off reads made later
    // than 20 seconds after it.
    beast::get_lowest_layer(ws_).expires_never();
    return done && !ec;
  }

  // One WebSocket text message, or nothing after the time-out or on an error.
  std::optional<std::string> read() {
    beast::flat_buffer buf;
    std::optional<std::string> out;
    bool done = false;
    ws_.async_read(buf, [&](beast::error_code ec, std::size_t) {
      done = true;
      if (!ec) out = beast::buffers_to_string(buf.data());
    });
    ioc_.restart();
    ioc_.run_for(io_timeout);
    if (!done) {
      // The pending read refers to the local buffer and flags. It is cancelled and its handler run
      // to the end before the function returns, so that nothing touches them afterwards.
      beast::get_lowest_layer(ws_).cancel();
      ioc_.restart();
      ioc_.run_for(io_timeout);
    }
    return out;
  }

  // Atmosphere messages until one satisfies `want` (returned) or the stream runs dry.
  std::optional<json> until(const std::function<bool(const json&)>& want, std::size_t max_frames = 500) {
    // Looks through what has already arrived before it waits for more. The limit on frames ends
    // the search on a stream that keeps sending quotes but never the wanted message.
    for (std::size_t i = 0; i < max_frames; ++i) {
      // pending() empties the carry, so everything up to the match is used up, and so is anything
      // that came complete in the same batch after it. Callers therefore have to ask for messages
      // in the order they are sent.
      for (const auto& text : pending()) {
        // Parsed without exceptions because the handshake text is not JSON; it is simply passed
        // over here.
        const json j = json::parse(text, nullptr, false);
        if (!j.is_discarded() && want(j)) return j;
      }
      auto frame = read();
      if (!frame) return std::nullopt;
      carry_ += *frame;
    }
    return std::nullopt;
  }

  // pending() and carry() are open to tests that do their own reading, so that they can see what
  // is left between two frames.
  std::vector<std::string> pending() { return take_messages(carry_); }
  std::string& carry() { return carry_; }

 private:
  // Declared before ws_, which is built on it and must be destroyed first.
  asio::io_context ioc_;
  websocket::stream<beast::tcp_stream> ws_{ioc_};
  std::string port_;
  std::string carry_;
};

TEST(SimLogin, LoginPageCarriesTheCsrfMetaTagAndSessionCookies) {
  SimProcess sim;
  ASSERT_TRUE(sim.ok()) << sim.error();
  const auto page = http_request("GET", sim.base_url() + "/");
  ASSERT_EQ(page.status, 200) << page.error;
  // Besides the 48 hex digits this fixes the order of the attributes, which scrape_csrf() depends
  // on.
  const std::regex meta(R"re(<meta id="csrf-token" name="csrf" content="[0-9a-f]{48}">)re");
  EXPECT_TRUE(std::regex_search(page.body, meta)) << page.body;
  EXPECT_FALSE(cookie_value(page, "JSESSIONID").empty());
  const std::string fid = cookie_value(page, "DXTFID");
  // At least two characters, so that the front and the back are different quotes; a lone quote
  // would pass both checks below.
  ASSERT_GE(fid.size(), 2U);
  EXPECT_EQ(fid.front(), '"');  // the platform wraps this value in quotes
  EXPECT_EQ(fid.back(), '"');
}

TEST(SimLogin, LoginAnswersByCredentialsAndFaultSwitches) {
  struct Case {
    const char* name;
    const char* faults;
    const char* body;
    int status;
    std::optional<bool> successful;  // nullopt: the reply is not JSON
  };
  // A refusal comes in three forms: a 200 whose JSON says it was not successful, an error status,
  // and a 200 that is not JSON at all. A client that looks at the status alone would take the
  // first and the last for a login.
  const Case cases[] = {
      {"good credentials", "{}", R"({"password":"demo","username":"demo"})", 200, true},
      {"wrong password", "{}", R"({"password":"nope","username":"demo"})", 200, false},
      {"login refused", R"({"reject_login": true})", R"({"password":"demo","username":"demo"})", 200, false},
      {"refused by status", R"({"reject_login": 403})", R"({"password":"demo","username":"demo"})", 403, std::nullopt},
      {"reply not JSON", R"({"login_not_json": true})", R"({"password":"demo","username":"demo"})", 200, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new simulator for each case, so that neither the fault switches nor the recorded requests
    // carry over from the one before.
    SimProcess sim;
    ASSERT_TRUE(sim.ok()) << sim.error();
    ASSERT_TRUE(sim.set_faults(c.faults));
    const auto page = http_request("GET", sim.base_url() + "/");
    const auto r = http_request("POST", sim.base_url() + "/api/auth/login", c.body,
                                {{"Content-Type", "application/json; charset=UTF-8"}, {"Cookie", cookie_header(page)}});
    EXPECT_EQ(r.status, c.status) << r.error;
    const json j = json::parse(r.body, nullptr, false);
    // Text that happens to parse as a bare JSON value, such as a number or a string, also counts
    // as not JSON here; only an object would be a login reply.
    if (!c.successful) {
      EXPECT_TRUE(j.is_discarded() || !j.is_object()) << r.body;
      continue;
    }
    ASSERT_FALSE(j.is_discarded()) << r.body;
    EXPECT_EQ(j["loginInfoTO"]["successful"], *c.successful) << r.body;
    if (*c.successful) {
      // A fresh session id at login, as a servlet container issues it.
      const std::string before = cookie_value(page, "JSESSIONID");
      const std::string after = cookie_value(r, "JSESSIONID");
      EXPECT_FALSE(after.empty());
      EXPECT_NE(after, before);
    }
    // The simulator records the login request as received.
    const json reqs = sim.requests();
    // Exactly the page and the login, in that order. Setting the faults went through the simulator
    // as well and is not among the recorded requests.
    ASSERT_EQ(reqs.size(), 2U);
    EXPECT_EQ(reqs[1]["method"], "POST");
    EXPECT_EQ(reqs[1]["target"], "/api/auth/login");
    EXPECT_EQ(reqs[1]["body"], c.body);
  }
}

// The status tells the two checks apart: a missing session gives 401 even with the right token,
// and a wrong or missing token gives 403 even with a valid session. The body is the same in all
// rows, so only the headers decide.
TEST(SimApi, RestCallsNeedTheSessionCookieAndTheCsrfToken) {
  SimProcess sim;
  ASSERT_TRUE(sim.ok()) << sim.error();
  const auto s = log_in(sim);
  ASSERT_TRUE(s);
  struct Case {
    const char* name;
    ostrevan::test::Headers headers;
    int status;
  };
  const Case cases[] = {
      {"no cookie", {{"Content-Type", "application/json"}, {"X-CSRF-Token", s->csrf}}, 401},
      {"wrong token", {{"Content-Type", "application/json"}, {"X-CSRF-Token", "x"}, {"Cookie", s->cookies}}, 403},
      {"no token", {{"Content-Type", "application/json"}, {"Cookie", s->cookies}}, 403},
      {"cookie and token", rest_headers(*s), 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = http_request("PUT", sim.base_url() + "/api/marketdata",
                                R"({"symbolsToAdd":["AAPL"],"symbolsToRemove":[]})", c.headers);
    EXPECT_EQ(r.status, c.status) << r.body;
  }
}

TEST(SimStream, HandshakeFirstThenLengthsInUtf16Units) {
  SimProcess sim;
  ASSERT_TRUE(sim.ok()) << sim.error();
  const auto s = log_in(sim);
  ASSERT_TRUE(s);
  StreamClient stream;
  ASSERT_TRUE(stream.open(sim, s->cookies));

  // Read as a raw frame and not through until(), which would strip the length and skip the
  // handshake as text that is not JSON.
  const auto first = stream.read();
  ASSERT_TRUE(first);
  // The 40 is the length of what follows: 36 characters of tracking id (32 hex digits and 4
  // dashes) plus the 4 of "|0||". The fixed 4 and the [89ab] are the version and variant digits of
  // a random UUID.
  const std::regex handshake(R"(40\|[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\|0\|\|)");
  EXPECT_TRUE(std::regex_match(*first, handshake)) << *first;

  // Every message is one WebSocket message by default; its prefix counts UTF-16 units, not bytes.
  bool saw_non_ascii = false;
  // Goes on until an instrument with non-ASCII text turns up, since ASCII text alone has as many
  // units as bytes and could not show which of them is counted.
  for (int i = 0; i < 40 && !saw_non_ascii; ++i) {
    const auto frame = stream.read();
    ASSERT_TRUE(frame);
    // Only the first bar ends the prefix; the text may hold bars of its own, as the name looked
    // for below does.
    const auto bar = frame->find('|');
    ASSERT_NE(bar, std::string::npos) << *frame;
    const std::string text = frame->substr(bar + 1);
    EXPECT_EQ(std::stoul(frame->substr(0, bar)), utf16_units(text)) << *frame;
    EXPECT_FALSE(json::parse(text, nullptr, false).is_discarded()) << text;
    if (text.find("Société Générale € | Paris") != std::string::npos || text.find("🚀") != std::string::npos) {
      saw_non_ascii = true;
      // Makes sure that this message can tell the two counts apart. The name "Société Générale € |
      // Paris", for one, is 26 units but 32 bytes.
      EXPECT_NE(utf16_units(text), text.size());
    }
  }
  EXPECT_TRUE(saw_non_ascii) << "no instrument with non-ASCII text in the snapshot";
}

// The framework version is checked only where Atmosphere runs its protocol (a new connection with
// X-atmo-protocol on); a reconnect with a known tracking id keeps it and gets no handshake.
TEST(SimStream, UpgradeChecksTheFrameworkOnlyForTheProtocol) {
  // A tracking id of 0 means a new connection and any other a reconnect. The first two rows ask
  // for the protocol on a new connection and are refused for their framework version; the last two
  // lack the version as well but never reach that check.
  struct Case {
    const char* name;
    std::string query;
    bool accepted;
  } cases[] = {
      {"framework too old",
       "X-Atmosphere-tracking-id=0&X-Atmosphere-Framework=2.2.0-javascript"
       "&X-Atmosphere-Transport=websocket&X-Atmosphere-TrackMessageSize=true&X-atmo-protocol=true",
       false},
      {"framework missing", "X-Atmosphere-tracking-id=0&X-Atmosphere-Transport=websocket&X-atmo-protocol=true", false},
      {"reconnect without framework",
       "X-Atmosphere-tracking-id=3f0c2a1e-9b7d-4c65-8e21-5a4d7f9b0c13&X-Atmosphere-Transport=websocket"
       "&X-Atmosphere-TrackMessageSize=true&X-atmo-protocol=true",
       true},
      {"protocol off without framework",
       "X-Atmosphere-tracking-id=0&X-Atmosphere-Transport=websocket&X-Atmosphere-TrackMessageSize=true", true},
  };
  SimProcess sim;
  ASSERT_TRUE(sim.ok()) << sim.error();
  const auto s = log_in(sim);
  ASSERT_TRUE(s);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamClient stream;
    ASSERT_EQ(stream.open(sim, s->cookies, c.query), c.accepted);
    // A refused upgrade leaves no stream to read from, so the rest applies to accepted rows only.
    if (!c.accepted) continue;
    const auto first = stream.read();
    ASSERT_TRUE(first);
    // Without the handshake the snapshot starts at once.
    EXPECT_NE(first->find("\"type\":\"INSTRUMENTS\""), std::string::npos) << *first;
  }
}

// Several messages share a frame and a message may run across two frames, so the frame boundaries
// say nothing and only the lengths can separate the messages. The test reads frame by frame and
// not through until(), because it has to see the unfinished tail.
TEST(SimStream, PackedAndSplitMessagesReassembleByLength) {
  SimProcess sim({"--messages-per-frame", "4", "--split-messages"});
  ASSERT_TRUE(sim.ok()) << sim.error();
  const auto s = log_in(sim);
  ASSERT_TRUE(s);
  StreamClient stream;
  ASSERT_TRUE(stream.open(sim, s->cookies));

  std::vector<std::string> messages;
  int frames = 0;
  bool cut_inside_a_message = false;
  // Ends at the watch lists message, or after 200 frames if that never comes; the quotes alone
  // would keep the stream going.
  while (frames < 200) {
    const auto frame = stream.read();
    if (!frame) break;
    ++frames;
    // Appended before splitting, because a frame may start in the middle of a message whose
    // beginning is already in the carry.
    stream.carry() += *frame;
    for (auto& m : stream.pending()) messages.push_back(std::move(m));
    // Text left after all complete messages were taken is the start of one that was cut. Without
    // such a cut the test would not have exercised reassembly.
    if (!stream.carry().empty()) cut_inside_a_message = true;
    if (!messages.empty() && messages.back().find("\"AVAILABLE_WATCHLISTS\"") != std::string::npos) break;
  }
  ASSERT_GE(messages.size(), 10U);
  EXPECT_TRUE(cut_inside_a_message);
  EXPECT_TRUE(std::regex_match(messages[0], std::regex(R"([0-9a-f-]{36}\|0\|\|)"))) << messages[0];
  // Starts at 1 because message 0 is the handshake, which is not JSON. take_messages() has already
  // removed its "40|".
  for (std::size_t i = 1; i < messages.size(); ++i) {
    SCOPED_TRACE(messages[i].substr(0, 80));
    const json j = json::parse(messages[i], nullptr, false);
    ASSERT_TRUE(j.is_object());
    // With exactly three members, the three names below are the whole set. nlohmann::json iterates
    // an object's keys in sorted order.
    ASSERT_EQ(j.size(), 3U);
    auto it = j.begin();  // member order as the platform writes it
    EXPECT_EQ(it.key(), "accountId");
    EXPECT_EQ((++it).key(), "body");
    EXPECT_EQ((++it).key(), "type");
  }
}

TEST(SimTrading, MarketOrdersFillAtTheOppositeQuote) {
  // With a quote rate of 0 the prices stand still, so the quote read at the start can be compared
  // with the fill price later.
  SimProcess sim({"--quote-rate", "0"});
  ASSERT_TRUE(sim.ok()) << sim.error();
  const auto s = log_in(sim);
  ASSERT_TRUE(s);
  StreamClient stream;
  ASSERT_TRUE(stream.open(sim, s->cookies));
  const auto quotes = stream.until([](const json& j) { return j.value("type", "") == "QUOTE"; });
  ASSERT_TRUE(quotes);
  // Stays null when the symbol is not quoted, which the assertion after the loop catches before a
  // price is read from it.
  json aapl;
  for (const auto& q : (*quotes)["body"])
    if (q["symbol"] == "AAPL") aapl = q;
  ASSERT_TRUE(aapl.is_object());

  struct Case {
    const char* side;
    int quantity;
    const char* quote;
    int position_after;
  };
  // The rows build on each other: buying 10 gives a position of 10, and selling 4 of them leaves
  // 6. A sale has a negative quantity, and `quote` names the side of the quote the order must fill
  // at.
  const Case cases[] = {{"BUY", 10, "ask", 10}, {"SELL", -4, "bid", 6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.side);
    const std::string body =
        std::string(R"({"accountId":"1001","directExchange":false,"legs":[{"instrumentId":1001,)"
                    R"("positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],"orderSide":")") +
        c.side + R"(","orderType":"MARKET","quantity":)" + std::to_string(c.quantity) +
        R"(,"requestId":"gwt-uid-1234-x","timeInForce":"DAY"})";
    const auto r = http_request("POST", sim.base_url() + "/api/orders/single", body, rest_headers(*s));
    ASSERT_EQ(r.status, 200) << r.body;
    const json reply = json::parse(r.body, nullptr, false);
    ASSERT_TRUE(reply.contains("orderId")) << r.body;
    const auto id = reply["orderId"];

    // The id is checked together with the status, because one ORDERS message can list several
    // orders, among them the filled one from the previous row.
    const auto filled = stream.until([&](const json& j) {
      if (j.value("type", "") != "ORDERS") return false;
      for (const auto& o : j["body"])
        if (o["orderId"] == id && o["status"] == "FILLED") return true;
      return false;
    });
    ASSERT_TRUE(filled);
    for (const auto& o : (*filled)["body"]) {
      if (o["orderId"] != id) continue;
      EXPECT_EQ(o["averagePrice"], aapl[c.quote]);
      EXPECT_EQ(o["quantity"], c.quantity);
    }
    // until() has dropped everything up to the fill, so this is the first POSITIONS message after
    // it and not one from the snapshot.
    const auto positions = stream.until([](const json& j) { return j.value("type", "") == "POSITIONS"; });
    ASSERT_TRUE(positions);
    // Both orders are in the same symbol and net into one position; a second entry would mean that
    // the sale opened a position of its own.
    ASSERT_EQ((*positions)["body"].size(), 1U);
    EXPECT_EQ((*positions)["body"][0]["quantity"], c.position_after);
  }
}

std::string order_body(const char* side, const char* type, int quantity, const char* limit) {
  std::string b = R"({"accountId":"1001","directExchange":false,"legs":[{"instrumentId":1001,)"
                  R"("positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],)";
  // The limit is passed as text and written without quotes, so the number reaches the simulator
  // exactly as the test spells it. A null limit leaves the member out, as for a market order.
  if (limit != nullptr) b += std::string(R"("limitPrice":)") + limit + ",";
  b += std::string(R"("orderSide":")") + side + R"(","orderType":")" + type + R"(","quantity":)" +
       std::to_string(quantity) + R"(,"requestId":"gwt-uid-1234-x","timeInForce":"DAY"})";
  return b;
}

// The newest state of one order on the stream, once `status` shows up for it.
std::optional<json> order_with_status(StreamClient& stream, const json& id, const std::string& status) {
  // Reads the stream forward and uses up what it passes, so the states of an order must be asked
  // for in the order in which they occur. Gives nullopt when the stream runs dry first.
  std::optional<json> found;
  stream.until([&](const json& j) {
    if (j.value("type", "") != "ORDERS") return false;
    for (const auto& o : j["body"])
      if (o["orderId"] == id && o["status"] == status) found = o;
    return found.has_value();
  });
  return found;
}

TEST(SimTrading, LimitOrderRestsUntilCrossedAndCancelsOnlyWhileWorking) {
  SimProcess sim({"--quote-rate", "0"});
  ASSERT_TRUE(sim.ok()) << sim.error();
  const auto s = log_in(sim);
  ASSERT_TRUE(s);
  StreamClient stream;
  ASSERT_TRUE(stream.open(sim, s->cookies));
  // Fixes the ask at 189.52, above both limits, so that neither buy order can fill when it is
  // placed.
  ASSERT_EQ(sim.post("/__sim/quote", R"({"symbol":"AAPL","bid":189.50,"ask":189.52})").status, 200);

  // Returns the order id, or null when the reply has none; no order on the stream matches a null
  // id, so the wait that follows then fails.
  auto place = [&](const char* limit) {
    const auto r = http_request("POST", sim.base_url() + "/api/orders/single", order_body("BUY", "LIMIT", 10, limit),
                                rest_headers(*s));
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false).value("orderId", json());
  };
  const json crossed = place("189.0");
  const json resting = place("180.0");
  const auto placed = order_with_status(stream, resting, "PLACED");
  ASSERT_TRUE(placed);
  EXPECT_EQ((*placed)["limitPrice"], 180.0);
  EXPECT_EQ((*placed)["averagePrice"], "NaN");  // not filled: the platform's text for no value

  // A quote through the first limit fills it at its limit; the second stays working.
  ASSERT_EQ(sim.post("/__sim/quote", R"({"symbol":"AAPL","bid":188.80,"ask":188.85})").status, 200);
  const auto filled = order_with_status(stream, crossed, "FILLED");
  ASSERT_TRUE(filled);
  // The new ask of 188.85 is below the limit of 189.0 but far above 180.0, so one order fills and
  // the other rests. The fill is at the limit and not at the better ask. json compares numbers by
  // value, so 189 also equals 189.0.
  EXPECT_EQ((*filled)["averagePrice"], 189);

  // Cancelling goes by the chain id that the stream reports, not by the order id the POST
  // returned.
  const std::string chain = (*placed)["orderChainId"].get<std::string>();
  struct Case {
    const char* name;
    std::string query;
    int status;
  };
  // The order of the rows matters: the first cancels the order, and the second repeats the same
  // request to get the conflict. The unknown account is combined with a real chain, so that only
  // the account can be the reason for its 404.
  const Case cases[] = {
      {"working order", "accountId=1001&orderChainId=" + chain, 200},
      {"already cancelled", "accountId=1001&orderChainId=" + chain, 409},
      {"unknown chain", "accountId=1001&orderChainId=999", 404},
      {"unknown account", "accountId=9999&orderChainId=" + chain, 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = http_request("DELETE", sim.base_url() + "/api/orders/cancel?" + c.query, "", rest_headers(*s));
    EXPECT_EQ(r.status, c.status) << r.body;
  }
  // Nothing has been read from the stream during the requests above, so the message about the
  // cancel is still waiting there.
  EXPECT_TRUE(order_with_status(stream, resting, "CANCELED"));
}

TEST(SimTrading, ClosePositionAcceptsBothBodyForms) {
  SimProcess sim({"--quote-rate", "0"});
  ASSERT_TRUE(sim.ok()) << sim.error();
  const auto s = log_in(sim);
  ASSERT_TRUE(s);
  StreamClient stream;
  ASSERT_TRUE(stream.open(sim, s->cookies));

  struct Case {
    const char* name;
    // A function and not a fixed text, because the position code exists only after the buy has
    // filled and the stream has reported it.
    std::function<std::string(const std::string& code)> body;
  };
  const Case cases[] = {
      {"positionKey form",
       [](const std::string& code) {
         return R"({"positionKey":{"accountId":"1001","positionCode":")" + code +
                R"(","symbol":"AAPL"},"requestId":"gwt-uid-4321-0f0e"})";
       }},
      {"public order-like form",
       [](const std::string& code) {
         // The quantity is the opposite of the position: -10 closes the 10 shares bought above.
         return R"({"legs":[{"instrumentId":1001,"positionCode":")" + code +
                R"(","positionEffect":"CLOSING","ratioQuantity":1,"symbol":"AAPL"}],"limitPrice":0,)"
                R"("orderType":"MARKET","quantity":-10,"timeInForce":"GTC"})";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto buy = http_request("POST", sim.base_url() + "/api/orders/single",
                                  order_body("BUY", "MARKET", 10, nullptr), rest_headers(*s));
    ASSERT_EQ(buy.status, 200) << buy.body;
    // Waits for a list with one entry, because an empty list of positions may still be in the
    // stream from the snapshot or from the previous row.
    const auto open =
        stream.until([](const json& j) { return j.value("type", "") == "POSITIONS" && j["body"].size() == 1; });
    ASSERT_TRUE(open);
    const std::string code = (*open)["body"][0]["positionKey"]["positionCode"].get<std::string>();

    const auto r = http_request("POST", sim.base_url() + "/api/positions/close", c.body(code), rest_headers(*s));
    ASSERT_EQ(r.status, 200) << r.body;
    const json id = json::parse(r.body, nullptr, false).value("orderId", json());
    const auto closing = order_with_status(stream, id, "FILLED");
    ASSERT_TRUE(closing);
    EXPECT_EQ((*closing)["legs"][0]["positionEffect"], "CLOSING");
    EXPECT_EQ((*closing)["quantity"], -10);
    // The account has to be flat again, which this row checks and the next row needs for its own
    // buy to open a single new position.
    EXPECT_TRUE(stream.until([](const json& j) { return j.value("type", "") == "POSITIONS" && j["body"].empty(); }));
  }
}

TEST(SimTls, ServesHttpsWithThePlainControlApiBeside) {
  // The process id in the name keeps test runs that go on at the same time from sharing a
  // certificate and key.
  const auto dir = std::filesystem::temp_directory_path() / ("sim-tls-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  const std::string cmd =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
      "-addext subjectAltName=IP:127.0.0.1 -keyout " +
      key + " -out " + cert + " 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  {
    // The inner block ends the simulator's life before the directory with its certificate and key
    // is removed.
    SimProcess sim({"--tls-cert", cert, "--tls-key", key});
    ASSERT_TRUE(sim.ok()) << sim.error();
    EXPECT_EQ(sim.base_url().rfind("https://127.0.0.1:", 0), 0U) << sim.base_url();
    EXPECT_EQ(sim.control_url().rfind("http://127.0.0.1:", 0), 0U) << sim.control_url();
    EXPECT_NE(sim.control_url().substr(7), sim.base_url().substr(8));
    EXPECT_EQ(sim.get("/__sim/state").status, 200);
    // Plain HTTP on the TLS port is not answered as HTTP.
    EXPECT_NE(http_request("GET", "http://" + sim.base_url().substr(8) + "/", "", {}, std::chrono::seconds(2)).status,
              200);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace

namespace {

// A sub-penny stock is listed with four-decimal ticks and quoted in them, as a platform lists it.
TEST(SimApi, ASubPennyStockQuotesInFourDecimals) {
  // A quote rate of 0 keeps the prices at their listed values, so they can be compared exactly
  // below.
  SimProcess sim({"--quote-rate", "0"});
  ASSERT_TRUE(sim.ok()) << sim.error();
  const auto s = log_in(sim);
  ASSERT_TRUE(s);
  const auto r =
      http_request("GET", sim.base_url() + "/api/instruments/info?symbol=PNNY&timezoneOffset=-300&withExDividends=true",
                   "", rest_headers(*s));
  ASSERT_EQ(r.status, 200) << r.body;
  const json info = json::parse(r.body);
  EXPECT_EQ(info["precision"], 4);
  // The parser and the compiler turn the same decimal text into the same double, so an exact
  // comparison works here and for the quotes.
  EXPECT_EQ(info["priceIncrement"], 0.0001);
  // The control API is asked without session headers, unlike the REST call above. Rounded to cents
  // the bid of 0.1234 would be 0.12, so the exact values show that all four decimals are kept.
  const json state = json::parse(sim.get("/__sim/state").body);
  EXPECT_EQ(state["quotes"]["PNNY"]["bid"], 0.1234) << state["quotes"]["PNNY"].dump();
  EXPECT_EQ(state["quotes"]["PNNY"]["ask"], 0.1251) << state["quotes"]["PNNY"].dump();
}

}  // namespace
