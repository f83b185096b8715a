// Smoke tests of the fake gateway: it must speak the socket protocol as the workstation does, keep its
// subscriptions apart, and misbehave exactly as its fault switches say. The client here is a bare socket with
// hand-built frames, independent of the program's client and of the gateway's own code.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_tws_process.hpp"

namespace {

using ostrevan::test::FakeTwsProcess;
using Fields = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

// Brace-initialising the string from four chars keeps zero bytes that a C-string constructor would
// stop at. The most significant byte goes first, so 291 (0x0123) becomes 00 00 01 23.
std::string be32(std::size_t n) {
  return {static_cast<char>((n >> 24) & 0xFF), static_cast<char>((n >> 16) & 0xFF), static_cast<char>((n >> 8) & 0xFF),
          static_cast<char>(n & 0xFF)};
}

// The length counts the payload with its terminators but not its own four bytes: {"61", "1"} gives
// a payload of 5 bytes behind 00 00 00 05. An empty list gives a bare zero length, which the
// bad-request test sends on purpose.
std::string frame(const Fields& f) {
  std::string payload;
  // Appending the char '\0' adds a real NUL byte. It ends every field, the last one included, so
  // an empty field still takes one byte on the wire.
  for (const auto& x : f) payload += x + '\0';
  return be32(payload.size()) + payload;
}

// Empty pieces are kept, since a field's meaning depends on its position. "4|1|42|" gives four
// fields, the last one empty, and an empty text gives one empty field rather than none.
Fields split(const std::string& text, char sep = '|') {
  Fields out;
  std::string cur;
  for (char c : text) {
    if (c == sep) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(cur);
  return out;
}

// The placeOrder golden frame of the protocol notes (limit buy, 115 fields at server version 176).
std::string lmt_order(int id, const std::string& symbol = "AAPL", const std::string& action = "BUY",
                      const std::string& type = "LMT", const std::string& price = "150.25",
                      const std::string& tif = "DAY", const std::string& account = "DU1234567") {
  // Only the arguments vary; the long tail is fixed so that the field count stays the same in
  // every variant. Adding or dropping one '|' here changes that count, and a wrong count is itself
  // an error case below (320).
  return "3|" + std::to_string(id) + "|0|" + symbol + "|STK|||||SMART||USD|||||" + action + "|100|" + type + "|" +
         price + "||" + tif + "||" + account +
         "||0||1|0|0|0|0|0|0|0||0||||||||0||-1|0|||0|||0|0||0||||||0|||||0|||||||||||0|||0|0|||0||0|0|0|0||"
         "1.7976931348623157e+308|1.7976931348623157e+308|1.7976931348623157e+308|1.7976931348623157e+308|"
         "1.7976931348623157e+308|0||||1.7976931348623157e+308|||||0|0|0||2147483647|2147483647|0||";
}

// A bare protocol client: raw bytes out, frames in, every read bounded.
class Wire {
 public:
  // Nothing is thrown when connecting fails; connected() holds the result, and later reads then
  // end without a frame.
  explicit Wire(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~Wire() { ::close(fd_); }
  bool connected() const { return connected_; }
  // MSG_NOSIGNAL matters because several tests make the gateway hang up: writing to a closed peer
  // would otherwise raise SIGPIPE and kill the whole test program.
  void raw(const std::string& bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  void send(const Fields& f) { raw(frame(f)); }
  void send(const std::string& pipe_text) { send(split(pipe_text)); }

  // Next frame's fields; nullopt on time-out or end of stream (eof() tells which).
  std::optional<Fields> next(std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
    // The deadline is fixed once, so a frame that trickles in over many reads cannot stretch the
    // wait beyond the time-out.
    const auto deadline = Clock::now() + timeout;
    while (true) {
      // The buffer is checked before the clock and the socket. One recv may bring several frames,
      // and those already here are handed out one per call, even when the time left is zero.
      if (buf_.size() >= 4) {
        // Read as unsigned: a plain char may be signed, and a length byte of 0x80 or more would
        // then spread its sign bit over the higher bytes.
        const auto* u = reinterpret_cast<const unsigned char*>(buf_.data());
        const std::size_t len = (std::size_t{u[0]} << 24) | (std::size_t{u[1]} << 16) | (std::size_t{u[2]} << 8) | u[3];
        // Stored before the body is complete, so a test can see a length whose body never arrives.
        last_len_ = len;
        if (buf_.size() >= 4 + len) {
          Fields f;
          std::string payload = buf_.substr(4, len);
          buf_.erase(0, 4 + len);
          std::size_t start = 0;
          // Each NUL ends a field instead of separating two, so "61\0" "1\0" gives two fields and
          // no empty third, unlike split(). A final "\0\0" does give an empty last field. An empty
          // payload gives an empty list, which still counts as a frame.
          while (start < payload.size()) {
            const auto nul = payload.find('\0', start);
            if (nul == std::string::npos) {
              f.push_back(payload.substr(start));
              break;
            }
            f.push_back(payload.substr(start, nul - start));
            start = nul + 1;
          }
          return f;
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      // A time-out or an interrupted poll goes round the loop again, where the deadline check
      // decides whether to give up.
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char tmp[65536];
      const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      // A receive error, such as a connection reset, counts as the end of the stream just like an
      // orderly close. Bytes of an unfinished frame stay in buf_ for buffered() to report.
      if (n <= 0) {
        eof_ = true;
        return std::nullopt;
      }
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
  }
  // The next frame whose message id is `id`, skipping others.
  std::optional<Fields> next_id(const std::string& id,
                                std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
    const auto deadline = Clock::now() + timeout;
    // Skipped frames are lost, so calls must follow the order in which the messages arrive.
    // Consecutive calls with different ids therefore also check that order. Each round passes only
    // the time that is left, which bounds the whole search.
    while (Clock::now() < deadline) {
      auto f = next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
      if (!f) return std::nullopt;
      if (!f->empty() && (*f)[0] == id) return f;
    }
    return std::nullopt;
  }
  // Waits for the peer to close; true when it did within the time-out.
  bool closed_by_peer(std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
    const auto deadline = Clock::now() + timeout;
    // Frames that arrive while waiting are read and dropped, because the end of the stream only
    // shows once everything before it has been received.
    while (!eof_ && Clock::now() < deadline)
      next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    return eof_;
  }
  bool eof() const { return eof_; }
  std::size_t buffered() const { return buf_.size(); }
  std::size_t last_len() const { return last_len_; }

  // Handshake and START_API; returns the version reply.
  std::optional<Fields> handshake(const std::string& range = "v100..176") {
    // The explicit length 4 keeps the NUL that belongs to the prefix. The version text is sent
    // with its length but without a terminator, so frame() does not fit here. START_API is not
    // sent here; start() or the test itself does that.
    raw(std::string("API\0", 4) + be32(range.size()) + range);
    return next();
  }
  // Handshake, START_API, and everything the gateway sends unasked up to its last notice.
  bool start(int client_id) {
    if (!handshake()) return false;
    // Sent only after the version reply has been read. The fields are the message id, its version,
    // the client id and an empty last field.
    send(Fields{"71", "2", std::to_string(client_id), ""});
    // Everything up to notice 2158 is consumed, so the next frame a test reads belongs to its own
    // request. Tests that check the start-up messages call handshake() instead.
    while (auto f = next())
      if ((*f)[0] == "4" && f->size() > 3 && (*f)[3] == "2158") return true;
    return false;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  std::string buf_;
  std::size_t last_len_ = 0;
};

class FakeTws : public ::testing::Test {
 protected:
  // The framework builds a new fixture for each test, so faults, orders and client ids used in one
  // test do not carry over to another.
  FakeTwsProcess tws_{{"--quote-interval-ms", "0", "--pnl-interval-ms", "0"}};
  // A fatal failure in SetUp skips the test body, so no test runs against a gateway that did not
  // start.
  void SetUp() override { ASSERT_TRUE(tws_.ok()) << tws_.error(); }
};

TEST_F(FakeTws, HandshakeAnswersVersionThenAccountsIdAndNotices) {
  Wire w(tws_.port());
  const auto version = w.handshake();
  ASSERT_TRUE(version);
  ASSERT_EQ(version->size(), 2u);
  EXPECT_EQ((*version)[0], "176");
  EXPECT_FALSE((*version)[1].empty());
  w.send(Fields{"71", "2", "2001", ""});
  std::vector<Fields> got;
  // Uses next() rather than next_id(), so an extra or misplaced message fails the test instead of
  // being skipped.
  for (int i = 0; i < 5; ++i) {
    auto f = w.next();
    ASSERT_TRUE(f) << "message " << i;
    got.push_back(*f);
  }
  EXPECT_EQ(got[0], (Fields{"15", "1", "DU1234567,U7654321"}));
  EXPECT_EQ(got[1], (Fields{"9", "1", "1"}));
  for (int i = 2; i < 5; ++i) {
    EXPECT_EQ(got[i][0], "4");
    // Field 2 is the request id; -1 marks a notice that answers no request.
    EXPECT_EQ(got[i][2], "-1");
  }
  EXPECT_EQ(got[2][3], "2104");
  EXPECT_EQ(got[3][3], "2106");
  EXPECT_EQ(got[4][3], "2158");

  // The record holds the prefix, the version text and START_API field for field.
  const auto rec = tws_.requests();
  // Checked fatally first, since the three entries are indexed below.
  ASSERT_GE(rec.size(), 3u);
  EXPECT_EQ(rec[0]["kind"], "prefix");
  EXPECT_EQ(rec[1]["fields"][0], "v100..176");
  EXPECT_EQ(rec[2]["fields"], nlohmann::json({"71", "2", "2001", ""}));
  EXPECT_EQ(rec[2]["client_id"], -1);  // recorded before the session took its id
}

TEST_F(FakeTws, VersionNegotiation) {
  struct Case {
    std::string prefix;
    std::string range;
    std::optional<std::string> version;  // nullopt: the gateway hangs up
  };
  // The answer is the highest version both sides know, with the gateway's own limit at 176:
  // "v100..193" gives 176 and "v100..170" gives 170. A range starting at 177 has no overlap, so no
  // reply comes. Text after the range does not disturb the choice.
  const Case cases[] = {
      {"API", "v100..176", "176"},          {"API", "v100..193", "176"},        {"API", "v100..170", "170"},
      {"API", "v100..176 +PACEAPI", "176"}, {"API", "v177..200", std::nullopt}, {"API", "hello", std::nullopt},
      {"APX", "v100..176", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix + " " + c.range);
    Wire w(tws_.port());
    // Written by hand because handshake() has a fixed prefix and one case needs a wrong one.
    w.raw(c.prefix + std::string(1, '\0') + be32(c.range.size()) + c.range);
    const auto f = w.next();
    if (c.version) {
      ASSERT_TRUE(f);
      EXPECT_EQ((*f)[0], *c.version);
    } else {
      EXPECT_FALSE(f);
      // A missing frame alone could be a time-out; eof() proves that the gateway hung up.
      EXPECT_TRUE(w.eof());
    }
  }
}

TEST_F(FakeTws, DuplicateClientIdIsRefusedWith326) {
  // Stays open until the test ends, so id 2001 is still taken when the second client asks for it.
  Wire first(tws_.port());
  ASSERT_TRUE(first.start(2001));
  Wire second(tws_.port());
  ASSERT_TRUE(second.handshake());
  second.send(Fields{"71", "2", "2001", ""});
  const auto err = second.next_id("4");
  ASSERT_TRUE(err);
  EXPECT_EQ((*err)[3], "326");
  EXPECT_TRUE(second.closed_by_peer());
  // Refusing one client must not stop the gateway from taking another with a free id.
  Wire third(tws_.port());
  EXPECT_TRUE(third.start(2002));
}

TEST_F(FakeTws, PositionsAndOpenOrdersSnapshots) {
  Wire w(tws_.port());
  ASSERT_TRUE(w.start(2001));
  w.send("61|1");
  std::vector<Fields> positions;
  while (auto f = w.next()) {
    // Ids are numbered apart for each direction: 62 received ends the position list, while 62 sent
    // asks for an account summary. A time-out also leaves the loop, and the count check below then
    // catches the missing rows.
    if ((*f)[0] == "62") break;
    ASSERT_EQ((*f)[0], "61");
    ASSERT_EQ(f->size(), 16u);
    positions.push_back(*f);
  }
  ASSERT_EQ(positions.size(), 4u);
  EXPECT_EQ(positions[0][2], "DU1234567");
  EXPECT_EQ(positions[0][4], "AAPL");
  EXPECT_EQ(positions[1][14], "-50");
  EXPECT_EQ(positions[2][14], "0");  // closed earlier today, still reported
  EXPECT_EQ(positions[3][2], "U7654321");

  w.send("16|1");
  std::vector<Fields> opens;
  int statuses = 0;
  // Orders (5) and their statuses (3) may be interleaved in any way; only their counts and the end
  // marker 53 are checked.
  while (auto f = w.next()) {
    if ((*f)[0] == "53") break;
    if ((*f)[0] == "5") opens.push_back(*f);
    if ((*f)[0] == "3") ++statuses;
  }
  ASSERT_EQ(opens.size(), 4u);
  EXPECT_EQ(statuses, 4);
  for (const auto& o : opens) EXPECT_EQ(o.size(), 136u);
  // Two orders entered by hand: order id 0, client id 0, distinct permIds.
  EXPECT_EQ(opens[1][1], "0");
  EXPECT_EQ(opens[2][1], "0");
  EXPECT_EQ(opens[1][24], "0");
  EXPECT_NE(opens[1][25], opens[2][25]);
  EXPECT_EQ(opens[0][62], "None");
}

TEST_F(FakeTws, AccountSummaryLedgerRowsAndTheTwoSubscriptionLimit) {
  Wire w(tws_.port());
  ASSERT_TRUE(w.start(2001));
  w.send("62|1|9001|All|NetLiquidation,$LEDGER:ALL");
  // UnrealizedPnL is not among the plain tags requested, so these rows come from the ledger tag,
  // one per currency. The expected list also fixes their order, with BASE first.
  std::vector<std::string> unrealized_ccys;
  while (auto f = w.next()) {
    if ((*f)[0] == "64") break;
    ASSERT_EQ(f->size(), 7u);
    if ((*f)[3] == "DU1234567" && (*f)[4] == "UnrealizedPnL") unrealized_ccys.push_back((*f)[6]);
  }
  EXPECT_EQ(unrealized_ccys, (std::vector<std::string>{"BASE", "USD", "EUR"}));
  // 9001 is still subscribed, so this second one reaches the limit and the third gets 322 under
  // its own request id.
  w.send("62|1|9002|All|NetLiquidation");
  ASSERT_TRUE(w.next_id("64"));
  w.send("62|1|9003|All|NetLiquidation");
  auto err = w.next_id("4");
  ASSERT_TRUE(err);
  EXPECT_EQ((*err)[2], "9003");
  EXPECT_EQ((*err)[3], "322");
  // Cancelling 9001 frees a place, so the request for 9003 that was just refused now succeeds.
  w.send("63|1|9001");
  w.send("62|1|9003|All|NetLiquidation");
  EXPECT_TRUE(w.next_id("64"));
}

TEST_F(FakeTws, OrdersFillRestAndCancel) {
  Wire w(tws_.port());
  ASSERT_TRUE(w.start(2001));
  // A limit far below the market rests: PreSubmitted, then Submitted.
  w.send(lmt_order(42));
  auto st = w.next_id("3");
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)[2], "PreSubmitted");
  st = w.next_id("3");
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)[2], "Submitted");
  // A market order fills: execution, filled status, commission report.
  w.send(lmt_order(43, "AAPL", "BUY", "MKT", ""));
  ASSERT_TRUE(w.next_id("11"));
  st = w.next_id("3");
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)[2], "Filled");
  EXPECT_EQ((*st)[3], "100");
  ASSERT_TRUE(w.next_id("59"));

  struct Case {
    std::string request;
    std::string code;
  };
  // The cases run in order on one session and build on what came before. 43 is the highest id used
  // so far, so 40 is too low, while 50 to 54 rise and each fails for its own reason. The price
  // 150.255 does not fit a tick of 0.01.
  const Case errors[] = {
      {"4|1|43|", "161"},      // filled: no longer cancellable
      {"4|1|777|", "10147"},   // never placed
      {"4|1|0|", "10147"},     // order id 0 names no order of this client
      {lmt_order(40), "103"},  // below the highest id used
      {lmt_order(50, "NOPE"), "200"},
      {lmt_order(51, "AAPL", "BUY", "LMT", "150.255"), "110"},
      {lmt_order(52, "AAPL", "BUY", "LMT", "150", "DAY", ""), "436"},
      {lmt_order(53, "AAPL", "BUY", "LMT", "150", "DAY", "DU999"), "201"},
      {"3|54|0|AAPL|STK", "320"},  // field count of another server version
  };
  for (const auto& c : errors) {
    SCOPED_TRACE(c.request.substr(0, 40));
    w.send(c.request);
    const auto e = w.next_id("4");
    ASSERT_TRUE(e);
    EXPECT_EQ((*e)[3], c.code);
  }

  // Order 42 is still resting: none of the refused requests above touched it.
  w.send("4|1|42|");
  st = w.next_id("3");
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)[2], "PendingCancel");
  st = w.next_id("3");
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)[2], "Cancelled");
  // The cancellation is confirmed through the error message id, with code 202 and the order's id,
  // after the Cancelled status.
  const auto confirm = w.next_id("4");
  ASSERT_TRUE(confirm);
  EXPECT_EQ((*confirm)[2], "42");
  EXPECT_EQ((*confirm)[3], "202");

  // The record keeps the order exactly as it came.
  const auto placed = tws_.requests_with_id("3");
  ASSERT_FALSE(placed.empty());
  // Order 42 was the first one sent, so it is the first entry. Comparing whole lists also covers
  // the empty fields.
  EXPECT_EQ(placed[0], split(lmt_order(42)));
}

TEST_F(FakeTws, SymbolsContractDetailsPnlAndQuotes) {
  Wire w(tws_.port());
  ASSERT_TRUE(w.start(2001));
  // A lower-case fragment of a symbol must find AAPL.
  w.send("81|9003|aap");
  auto s = w.next_id("79");
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)[2], "2");
  EXPECT_EQ((*s)[4], "AAPL");

  w.send("9|8|9004|0|AAPL|STK|||||SMART||USD|||0|||");
  auto d = w.next_id("10");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->size(), 42u);
  EXPECT_EQ((*d)[13], "0.01");
  EXPECT_TRUE(w.next_id("52"));
  // An unknown contract is answered by an error carrying the request's own id, so a client can
  // match it to the right request.
  w.send("9|8|9005|0|ZZZZ|STK|||||SMART||USD|||0|||");
  auto e = w.next_id("4");
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)[2], "9005");
  EXPECT_EQ((*e)[3], "200");

  w.send("92|9006|DU1234567|");
  auto p = w.next_id("94");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->size(), 5u);
  w.send("92|9007|DU0000|");
  e = w.next_id("4");
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)[3], "321");

  w.send("1|11|1001|0|AAPL|STK|||||SMART||USD|||0||0|0|");
  ASSERT_TRUE(w.next_id("81"));
  auto t = w.next_id("1");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->size(), 7u);
  EXPECT_EQ((*t)[3], "1");
  // The same ticker id again while its subscription is still running, which is refused as a
  // duplicate.
  w.send("1|11|1001|0|AAPL|STK|||||SMART||USD|||0||0|0|");
  e = w.next_id("4");
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)[3], "102");
  // Cancels a ticker id that was never subscribed.
  w.send("2|2|4242");
  e = w.next_id("4");
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)[3], "300");
}

TEST_F(FakeTws, WithoutLiveDataTheFallbackIsDelayed) {
  ASSERT_TRUE(tws_.set_faults(R"({"no_live_data": true})"));
  Wire w(tws_.port());
  ASSERT_TRUE(w.start(2001));
  // No market data type has been chosen yet, so the request simply fails with 354.
  w.send("1|11|1001|0|AAPL|STK|||||SMART||USD|||0||0|0|");
  auto e = w.next_id("4");
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)[3], "354");
  // Type 3 asks for delayed data. The retry then brings the type message, the 10167 notice and a
  // price in that order, and the tick type is 66 where live data gave 1.
  w.send("59|1|3");
  w.send("1|11|1002|0|AAPL|STK|||||SMART||USD|||0||0|0|");
  auto type = w.next_id("58");
  ASSERT_TRUE(type);
  EXPECT_EQ((*type)[3], "3");
  e = w.next_id("4");
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)[3], "10167");
  auto t = w.next_id("1");
  ASSERT_TRUE(t);
  EXPECT_EQ((*t)[3], "66");
}

TEST_F(FakeTws, FaultSwitches) {
  struct Case {
    std::string name;
    std::string faults;
    std::string request;
    std::string expect;  // "eof", "201", "half" (one message, then a hang-up), "silent"
  };
  const Case cases[] = {
      {"reject", R"({"reject_orders": "no shorting"})", lmt_order(60), "201"},
      {"read only", R"({"read_only": true})", lmt_order(61), "321"},
      {"close before reply", R"({"close_on": 61})", "61|1", "eof"},
      {"close mid reply", R"({"close_on": 61, "close_mode": "partial"})", "61|1", "half"},
      {"close mid place", R"({"close_on": 3, "close_mode": "partial"})", lmt_order(62), "half"},
      {"truncated frame", R"({"bad_frame_on": 16, "bad_frame": "truncated"})", "16|1", "eof"},
      {"silent on", R"({"silent_on": [17]})", "17|1", "silent"},
  };
  // All cases share one gateway, so each sets its switches before connecting and clears them at
  // its end; a switch left on would spoil the cases that follow.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(tws_.set_faults(c.faults));
    Wire w(tws_.port());
    // The id comes from the case's place in the array, 3000 for the first and 3006 for the last,
    // so no case depends on the gateway having already released the previous client's id.
    ASSERT_TRUE(w.start(3000 + static_cast<int>(&c - cases)));
    w.send(c.request);
    if (c.expect == "eof") {
      EXPECT_TRUE(w.closed_by_peer());
    } else if (c.expect == "half") {
      EXPECT_TRUE(w.next());
      // The second read must fail through a hang-up in the middle of a frame. A close on a frame
      // boundary would leave nothing buffered.
      EXPECT_FALSE(w.next());
      EXPECT_TRUE(w.eof());
      EXPECT_GT(w.buffered(), 0u);  // part of the next frame arrived before the hang-up
    } else if (c.expect == "silent") {
      // The time-out is short because a passing test waits it out in full. The eof() check then
      // tells silence from a closed connection.
      EXPECT_FALSE(w.next(std::chrono::milliseconds(300)));
      EXPECT_FALSE(w.eof());
    } else {
      const auto e = w.next_id("4");
      ASSERT_TRUE(e);
      EXPECT_EQ((*e)[3], c.expect);
    }
    // null switches a fault off. Every switch that makes one of these cases misbehave is named,
    // whichever case has just run.
    ASSERT_TRUE(tws_.set_faults(R"({"reject_orders": null, "read_only": null, "close_on": null,
            "close_mode": null, "bad_frame_on": null, "silent_on": null})"));
  }
}

TEST_F(FakeTws, NoticesBetweenReplyMessagesAndATrailingCommaInTheAccounts) {
  ASSERT_TRUE(tws_.set_faults(R"({"notices_between": true, "accounts_trailing_comma": true})"));
  Wire w(tws_.port());
  // start() would swallow the accounts message that this test wants to see.
  ASSERT_TRUE(w.handshake());
  w.send(Fields{"71", "2", "2001", ""});
  const auto accounts = w.next_id("15");
  ASSERT_TRUE(accounts);
  EXPECT_EQ((*accounts)[2], "DU1234567,U7654321,");
  ASSERT_TRUE(w.next_id("9"));
  w.send("61|1");
  std::vector<std::string> ids;
  while (auto f = w.next()) {
    // The wait for id 9 stopped before the start-up notices, so they are still to come. Only 2108,
    // the notice put between reply messages, is counted.
    if ((*f)[0] == "4" && (*f)[3] != "2108") continue;  // the start-up notices
    ids.push_back((*f)[0]);
    if ((*f)[0] == "62") break;
  }
  // Four positions, each followed by a notice, then the end marker: nine messages.
  EXPECT_EQ(ids, (std::vector<std::string>{"61", "4", "61", "4", "61", "4", "61", "4", "62"}));
}

TEST_F(FakeTws, OversizedFrameAnnouncesMoreThanTheLimit) {
  ASSERT_TRUE(tws_.set_faults(R"({"bad_frame_on": 17, "bad_frame": "oversized"})"));
  Wire w(tws_.port());
  ASSERT_TRUE(w.start(2001));
  w.send("17|1");
  // The announced body never completes, so no frame is returned, but the length has been noted by
  // then. The value checked below is 16777216, sent as 01 00 00 00.
  EXPECT_FALSE(w.next(std::chrono::milliseconds(500)));
  EXPECT_EQ(w.last_len(), 0x1000000u);
}

TEST_F(FakeTws, RefusedConnectionEndsTheHandshake) {
  ASSERT_TRUE(tws_.set_faults(R"({"refuse_connection": true})"));
  Wire w(tws_.port());
  // The TCP connection itself succeeds; the refusal only shows as an end of stream when the
  // version reply is read.
  ASSERT_TRUE(w.connected());
  EXPECT_FALSE(w.handshake());
  EXPECT_TRUE(w.eof());
}

TEST_F(FakeTws, DelayedRepliesKeepTheirOrder) {
  ASSERT_TRUE(tws_.set_faults(R"({"delay_on": {"17": 400}})"));
  Wire w(tws_.port());
  ASSERT_TRUE(w.start(2001));
  w.send("17|1");
  w.send("49|1");
  // 150 ms lies well inside the 400 ms delay. The request with id 49 has no delay of its own, so
  // an early answer to it would show up here.
  EXPECT_FALSE(w.next(std::chrono::milliseconds(150)));  // held back, and the later reply behind it
  const auto first = w.next();
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)[0], "15");
  const auto second = w.next();
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)[0], "49");
}

TEST_F(FakeTws, BadRequestsNeverEndTheSession) {
  Wire w(tws_.port());
  ASSERT_TRUE(w.start(2001));
  // Each entry breaks one rule: a missing field, text where a number belongs, a price too large
  // for a double (1e400), an unknown action or an unknown message id. Whether an error comes back
  // is not checked, only that the session survives.
  const std::vector<Fields> bad = {
      {},                                         // an empty frame
      {"", "", ""},                               // only empty fields
      {"abc", "1"},                               // a message id that is no number
      {"62", "1"},                                // too short
      {"62", "1", "x", "All", "NetLiquidation"},  // request id that is no number
      {"92", "x", "DU1234567", ""},
      {"3", "x"},
      split(lmt_order(70, "AAPL", "BUY", "LMT", "abc")),
      split(lmt_order(71, "AAPL", "BUY", "LMT", "1e400")),
      split(lmt_order(72, "AAPL", "HOLD")),
      {"4", "1"},
      {"1", "11", "1001"},
      {"9", "8", "9004"},
      {"81"},
      {"2", "2"},
      {"59", "1", "99"},
      {"12345", "1", "2", "3"},  // an id the gateway does not serve
  };
  for (const auto& f : bad) w.send(f);
  w.send("49|1");
  // Sent last on the same connection, so its answer shows that the gateway got through all the bad
  // requests. Any errors they caused are skipped on the way.
  EXPECT_TRUE(w.next_id("49"));
  EXPECT_FALSE(w.eof());
}

TEST(FakeTwsProcessTest, RecordFileHoldsEveryReceivedItem) {
  // A writable array, not a pointer to a literal, because mkdtemp puts the generated name into it.
  char dir[] = "/tmp/fake-tws-record-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/record.jsonl";
  {
    // The inner block destroys the client and then the gateway object before the record file is
    // opened, so the file is not read while the test is still using them.
    FakeTwsProcess tws({"--quote-interval-ms", "0", "--record", file});
    ASSERT_TRUE(tws.ok()) << tws.error();
    Wire w(tws.port());
    ASSERT_TRUE(w.start(2001));
    w.send("17|1");
    ASSERT_TRUE(w.next_id("15"));
  }
  std::vector<nlohmann::json> lines;
  FILE* in = std::fopen(file.c_str(), "r");
  ASSERT_NE(in, nullptr);
  // Large enough for the short requests sent here. A line longer than the buffer would be read in
  // pieces, and a piece does not parse as JSON.
  char line[4096];
  while (std::fgets(line, sizeof line, in)) lines.push_back(nlohmann::json::parse(line));
  std::fclose(in);
  std::remove(file.c_str());
  ::rmdir(dir);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0]["kind"], "prefix");
  EXPECT_EQ(lines[1]["fields"][0], "v100..176");
  EXPECT_EQ(lines[2]["id"], "71");
  EXPECT_EQ(lines[3]["fields"], nlohmann::json({"17", "1"}));
  // By this request the session has its client id, whereas START_API itself is recorded with -1.
  EXPECT_EQ(lines[3]["client_id"], 2001);
}

TEST(FakeTwsProcessTest, UnknownFaultIsRefused) {
  FakeTwsProcess tws({"--quote-interval-ms", "0"});
  ASSERT_TRUE(tws.ok()) << tws.error();
  // Both an unknown name and a known name with a value of the wrong type are refused. The last
  // call shows that a valid setting is still accepted afterwards.
  EXPECT_FALSE(tws.set_faults(R"({"no_such_switch": true})"));
  EXPECT_FALSE(tws.set_faults(R"({"delay_ms": "slow"})"));
  EXPECT_TRUE(tws.set_faults(R"({"delay_ms": 0})"));
}

}  // namespace
