// Frame splitting: length framing in UTF-16 units, messages cut across WebSocket messages, the plain-split
// fallback and the part rules, on hand-made frames.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "dxtrade/platform/dispatch.hpp"
#include "dxtrade/platform/frame.hpp"
#include "state/app_state.hpp"

namespace ostrevan::dxtrade {
namespace {

// 36 characters long; with the four characters of |0|| after it, a handshake part measures 40, the
// length the frames below declare.
const std::string uuid = "3f0c2a1e-9b7d-4c65-8e21-5a4d7f9b0c13";

// The smallest quote message that still has every envelope key. With a one-letter symbol it is 57
// characters, so its framed form starts with 57| and is 60 bytes long.
std::string quote_msg(const std::string& symbol) {
  return R"({"accountId":null,"body":[{"symbol":")" + symbol + R"("}],"type":"QUOTE"})";
}
// ASCII only: the byte count is the UTF-16 count.
std::string framed(const std::string& ascii) { return std::to_string(ascii.size()) + "|" + ascii; }

// Reduces a split to its message kinds in order, which is enough to see what was found, dropped or
// reordered.
std::vector<std::string> types(const FrameSplit& s) {
  std::vector<std::string> out;
  for (const auto& e : s.envelopes) out.push_back(e.type);
  return out;
}

// Non-ASCII text and "|" inside a JSON string: 76 UTF-16 units, 82 bytes.
const std::string news =
    "{\"accountId\":null,\"body\":{\"description\":\"Soci\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 | a|b\"},"
    "\"type\":\"NEWS\"}";

// The declared lengths count UTF-16 units, so a two or three byte character counts as 1 and a four
// byte one as 2. Bytes that do not form a character count one each, so that a length exists for
// any input.
TEST(Utf16Length, CountsCodeUnitsNotBytes) {
  struct Case {
    std::string text;
    std::size_t units;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"\xC3\xA9", 1},
      {"\xE2\x82\xAC", 1},
      {"\xF0\x9F\x98\x80", 2},
      {news, 76},
      {"\xFF", 1},          // a byte that starts nothing
      {"\xE2\x82", 2},      // a cut sequence: each byte alone
      {"\xED\xA0\x80", 3},  // a surrogate is no UTF-8: each byte alone
      {"\xE0\x80\xAF", 3},  // nor is an overlong form
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(message_length(c.text), c.units);
  }
}

// The rules for one complete frame. A declared length is a hint and not a condition: one that is
// too short, too long or counted in bytes still lets the message through by the fallback. A part
// that cannot be read as an envelope is dropped alone, and the parts after it are still read.
TEST(SplitFrame, SingleFrames) {
  struct Case {
    const char* name;
    std::string frame;
    // Absent when no part of the frame is accepted as a tracking id; when there are two, the first
    // is reported.
    std::optional<std::string> tracking;
    std::vector<std::string> types;
  } cases[] = {
      {"handshake", "40|" + uuid + "|0||", uuid, {}},
      {"handshake with a wrong length", "36|" + uuid + "|0||", uuid, {}},
      {"handshake and a message", "40|" + uuid + "|0||" + framed(quote_msg("A")), uuid, {"QUOTE"}},
      {"one message", framed(quote_msg("A")), std::nullopt, {"QUOTE"}},
      {"two messages in order",
       framed(quote_msg("A")) + framed(R"({"type":"TRADE","body":[]})"),
       std::nullopt,
       {"QUOTE", "TRADE"}},
      {"non-ASCII text and bars inside a string",
       "76|" + news + framed(quote_msg("B")),
       std::nullopt,
       {"NEWS", "QUOTE"}},
      {"no framing at all", quote_msg("A"), std::nullopt, {"QUOTE"}},
      {"a wrong length falls back to the plain split", "10|" + quote_msg("A"), std::nullopt, {"QUOTE"}},
      {"a byte count instead of UTF-16 units", "82|" + news, std::nullopt, {"NEWS"}},
      {"upper-case tracking id",
       "40|" + std::string("3F0C2A1E-9B7D-4C65-8E21-5A4D7F9B0C13") + "|0||",
       std::string("3F0C2A1E-9B7D-4C65-8E21-5A4D7F9B0C13"),
       {}},
      {"first tracking id kept", uuid + "|" + std::string(36, 'a'), uuid, {}},
      {"36 characters that are not a UUID", "36|" + std::string(35, 'a') + "g", std::nullopt, {}},
      {"heartbeat padding", "1|X", std::nullopt, {}},
      {"white space only", "  \n", std::nullopt, {}},
      {"empty", "", std::nullopt, {}},
      {"bad part skipped, rest kept", "5|{bad}" + framed(quote_msg("A")), std::nullopt, {"QUOTE"}},
      {"envelope without type", framed(R"({"body":[]})") + framed(quote_msg("A")), std::nullopt, {"QUOTE"}},
      {"type not a string", framed(R"({"type":5})"), std::nullopt, {}},
      {"repeated key", framed(R"({"type":"QUOTE","type":"TRADE","body":[]})"), std::nullopt, {}},
      {"invalid UTF-8 in a message",
       framed("{\"type\":\"\xFF\xFE\"}") + framed(quote_msg("A")),
       std::nullopt,
       {"QUOTE"}},
      {"length beyond the limit", "999999999999|" + quote_msg("A"), std::nullopt, {"QUOTE"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This form takes no carry, so a declared length reaching past the end has to be settled
    // within the frame instead of waiting for more input.
    const FrameSplit s = split_frame(c.frame);
    EXPECT_EQ(s.tracking_id, c.tracking);
    EXPECT_EQ(types(s), c.types);
  }
}

// The table above compares kinds only. This checks that the body text survives as well, since
// splitting at the bars inside the string would cut it.
TEST(SplitFrame, KeepsTextWithBarsAndNonAsciiIntact) {
  const FrameSplit s = split_frame("76|" + news);
  ASSERT_EQ(s.envelopes.size(), 1u);
  EXPECT_EQ(s.envelopes[0].body.at("description").get<std::string>(),
            "Soci\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 | a|b");
  EXPECT_TRUE(s.envelopes[0].account_id.is_null());
}

// Text ids lose their quotes, null gives empty text, and every other value keeps its compact JSON
// form, so 123 and "123" become the same id.
TEST(SplitFrame, EnvelopeAccountIdText) {
  struct Case {
    std::string account_json;
    std::string text;
  } cases[] = {{"null", ""}, {"\"ACC-1\"", "ACC-1"}, {"123", "123"}, {"1.5", "1.5"}, {"true", "true"}, {"[1]", "[1]"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account_json);
    auto e = read_envelope(R"({"accountId":)" + c.account_json + R"(,"type":"X"})");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->account_id_text(), c.text);
  }
  // A type is required, and the top level must be an object.
  EXPECT_FALSE(read_envelope(R"({"accountId":1})"));
  EXPECT_FALSE(read_envelope("[]"));
}

// A message cut across WebSocket messages is completed by the next one, wherever the cut falls.
TEST(SplitFrame, MessageCutAcrossWebSocketMessages) {
  const std::string whole = "76|" + news + framed(quote_msg("A"));
  // Starts at 1 and stops before the end, so neither half is empty. The cuts also fall between the
  // digits of a length, as in 7 and 6|, and inside multi-byte characters, so the carry has to keep
  // raw bytes.
  for (std::size_t cut = 1; cut < whole.size(); ++cut) {
    SCOPED_TRACE("cut at byte " + std::to_string(cut));
    // A new carry for each cut, so a tail left over by one round cannot affect the next.
    FrameCarry carry;
    FrameSplit first = split_frame(whole.substr(0, cut), carry);
    FrameSplit second = split_frame(whole.substr(cut), carry);
    std::vector<std::string> all = types(first);
    for (auto& t : types(second)) all.push_back(t);
    // It does not matter which of the two calls delivers a message, only that each comes once and
    // in order.
    EXPECT_EQ(all, (std::vector<std::string>{"NEWS", "QUOTE"}));
    EXPECT_TRUE(carry.pending.empty());
  }
}

TEST(SplitFrame, MessageCutOverThreeWebSocketMessages) {
  // The frame has 69 bytes, 66| and 66 characters, and is cut into 10, 20 and 39. The middle piece
  // contains neither a length nor an end, so it can only extend the carry.
  const std::string whole = framed(quote_msg("LONGSYMBOL"));
  FrameCarry carry;
  EXPECT_TRUE(split_frame(whole.substr(0, 10), carry).envelopes.empty());
  EXPECT_TRUE(split_frame(whole.substr(10, 20), carry).envelopes.empty());
  EXPECT_EQ(types(split_frame(whole.substr(30), carry)), std::vector<std::string>{"QUOTE"});
}

// A tail that never completes (a wrong length at the end of a frame) must not swallow later messages.
TEST(SplitFrame, AbandonedTailDoesNotSwallowLaterMessages) {
  FrameCarry carry;
  // 500 units are promised but only 24 follow, so the text is held back as possibly incomplete.
  EXPECT_TRUE(split_frame("500|{\"type\":\"QUOTE\",\"body\":[", carry).envelopes.empty());
  EXPECT_FALSE(carry.pending.empty());
  // Held text and new frame together are far short of 500 units, so waiting for the declared
  // length would hide this quote. The new frame has to be recognised as a fresh start and the old
  // tail given up.
  EXPECT_EQ(types(split_frame(framed(quote_msg("A")), carry)), std::vector<std::string>{"QUOTE"});
  EXPECT_TRUE(carry.pending.empty());
}

TEST(SplitFrame, HandshakeFollowedByMessagesAcrossFrames) {
  FrameCarry carry;
  const std::string msg = framed(quote_msg("A"));
  // The first frame ends after seven bytes of the message, just past its length and the first
  // characters of its JSON. The tracking id is reported at once and does not wait for the cut
  // message.
  const FrameSplit first = split_frame("40|" + uuid + "|0||" + msg.substr(0, 7), carry);
  EXPECT_EQ(first.tracking_id, uuid);
  EXPECT_TRUE(first.envelopes.empty());
  const FrameSplit second = split_frame(msg.substr(7), carry);
  // The id belongs to the frame that carried it and is not repeated from the carry.
  EXPECT_FALSE(second.tracking_id);
  EXPECT_EQ(types(second), std::vector<std::string>{"QUOTE"});
}

// Feeding a stream in pieces of any size gives the envelopes that feeding it whole gives, and each piece is
// walked once (the reassembly is linear; BM_DxtradeChunkedInstruments shows the speed).
TEST(SplitFrame, MessageCutIntoManyPiecesReadsAsWhole) {
  // A long batch whose descriptions contain escaped quotes and the unbalanced brackets {[ inside a
  // string. A search for the end of the JSON that ignored string boundaries or escapes would stop
  // in the wrong place.
  std::string batch = R"({"accountId":"A-1","body":[)";
  for (int i = 0; i < 200; ++i) {
    if (i) batch += ',';
    batch += R"({"id":)" + std::to_string(i) + R"(,"symbol":"S)" + std::to_string(i) +
             "\",\"description\":\"Soci\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 | \\\"q\\\" {[\"}";
  }
  batch += R"(],"type":"INSTRUMENTS"})";
  const std::string streams[] = {
      "76|" + news + framed(quote_msg("A")),
      std::to_string(message_length(batch)) + "|" + batch + framed(quote_msg("B")),
      // A length too large in front of one whole JSON text: read once the text is complete.
      "9000|" + quote_msg("C"),
      "40|" + uuid + "|0||" + framed(quote_msg("D")),
  };
  // Writes kind, account id and body of each envelope, so the comparison below notices altered
  // content and not only a missing message.
  auto describe = [](const FrameSplit& s, std::vector<std::string>& out) {
    for (const auto& e : s.envelopes)
      out.push_back(e.type + " " + compact_json(e.account_id) + " " + compact_json(e.body));
  };
  for (const std::string& stream : streams) {
    std::vector<std::string> whole;
    FrameCarry once;
    describe(split_frame(stream, once), whole);
    // Without this, two empty results would agree and prove nothing.
    ASSERT_FALSE(whole.empty());
    // One-byte pieces split every multi-byte character and every length; 1000 is longer than the
    // short streams, which then arrive whole.
    for (const std::size_t piece : {1, 2, 3, 5, 64, 1000}) {
      SCOPED_TRACE(stream.substr(0, 30) + " in pieces of " + std::to_string(piece));
      std::vector<std::string> pieces;
      FrameCarry carry;
      for (std::size_t at = 0; at < stream.size(); at += piece)
        describe(split_frame(stream.substr(at, piece), carry), pieces);
      EXPECT_EQ(pieces, whole);
      EXPECT_TRUE(carry.pending.empty());
    }
  }
}

// Envelopes handed to a sink carry their body in the fast reader's document; they dispatch to exactly what
// the same envelopes with the body as a tree dispatch to, bad bodies included.
TEST(SplitFrame, SinkEnvelopesDispatchLikeTreeEnvelopes) {
  // One entry or more for each kind that gives updates, with wrong types, a date one above the
  // 64-bit signed maximum, a negative zero, kinds that give nothing and a missing body. Such
  // values are where two readers are most likely to differ.
  const std::string envelopes[] = {
      quote_msg("AAPL"),
      R"({"type":"QUOTE","body":[{"symbol":"A","bid":1.5,"ask":2,"markPrice":-0,"date":1700000000123},["B",1,2,3,4]]})",
      R"({"type":"QUOTE","body":[{"symbol":"A","bid":"x"}]})",
      R"({"type":"QUOTE","body":[{"symbol":"A","date":9223372036854775808}]})",
      R"({"type":"TRADE","body":[{"symbol":"M","last":402.5,"time":1700000000456}]})",
      R"({"type":"ACCOUNTS","body":{"currentAccount":{"id":5,"accountCode":"X"},"availableAccounts":[{"id":"a"},{"id":null}]}})",
      R"({"type":"ACCOUNTS","body":{"currentAccount":{"accountCode":"X"}}})",
      R"({"type":"ACCOUNT_METRICS","accountId":7,"body":{"allMetrics":{"equity":1.25,"openPl":-3}}})",
      R"({"type":"ACCOUNT_SWITCHED","body":{"accountId":"B-2"}})",
      R"({"type":"ORDERS","accountId":"A","body":[{"orderId":1,"quantity":-5,"instruments":{"Z":{},"Y":[1]},"createdTime":1709303405000,"legs":[{"price":"x"}]}]})",
      R"({"type":"ORDERS","accountId":"A","body":[{"version":"x","account":5}]})",
      R"({"type":"POSITIONS","accountId":"A","body":[{"uid":"p","positionKey":{"instrumentId":7},"takeProfit":{"b":1,"a":2}}]})",
      R"({"type":"INSTRUMENTS","body":[{"id":1,"precision":2,"additionalFields":{"K":"V"}}]})",
      R"({"type":"SHORT_LOCATE_DESTINATIONS","body":{"destinationCodes":["X","Y"]}})",
      R"({"type":"SUMMARY","body":[{"symbol":"A","dayHigh":1}]})",
      R"({"type":"NEWS","body":{"a":1}})",
      R"({"type":"QUOTE"})",
  };
  for (const std::string& text : envelopes) {
    SCOPED_TRACE(text);
    std::vector<std::string> fast;
    FrameCarry carry;
    // Dispatch runs inside the callback, while the envelope is being handed over. The check on
    // parsed makes sure that this side really uses the fast reader's document.
    const std::function<void(WsEnvelope &&)> sink = [&](WsEnvelope&& e) {
      EXPECT_TRUE(e.parsed);
      for (const auto& u : dispatch_message(e)) fast.push_back(debug_string(u));
    };
    (void)split_frame(framed(text), carry, sink);
    std::vector<std::string> tree;
    for (const auto& e : split_frame(framed(text)).envelopes) {
      // The form without a sink must give tree bodies; otherwise the test would compare the fast
      // path with itself.
      EXPECT_FALSE(e.parsed);
      for (const auto& u : dispatch_message(e)) tree.push_back(debug_string(u));
    }
    // Compared as debug text, in order. For bodies that are refused both lists are empty, which is
    // the agreement wanted there.
    EXPECT_EQ(fast, tree);
  }
}

}  // namespace
}  // namespace ostrevan::dxtrade
