/*
 * Exercises the wire layer from both ends. FrameBuffer turns arbitrary chunks of a byte stream
 * back into payloads, FieldWriter builds a frame from typed fields, and FieldReader takes typed
 * fields out of a payload. Writer and reader hold on to a failure instead of raising it at the
 * call, so the tests chain several calls and look at the outcome once at the end.
 */
#include "ibkr/tws/wire.hpp"

#include <gtest/gtest.h>

#include "core/ibkr/tws/frames.hpp"

namespace ostrevan::ibkr::tws {
namespace {

using test::frame;

TEST(FrameBuffer, FramesSplitAcrossReadsAndCoalescedInOne) {
  // The frames take 10, 17 and 9 bytes, 36 in all. With a step of 3 the fourth read ends the first
  // frame and already carries two bytes of the second.
  const std::string bytes = frame("9|1|7") + frame("15|1|DU1,U2,") + frame("62|1");
  // Feed the three frames one byte at a time, then all at once: the same payloads either way.
  for (const std::size_t step : {std::size_t{1}, std::size_t{3}, bytes.size()}) {
    SCOPED_TRACE(step);
    FrameBuffer buffer;
    std::vector<std::string> got;
    for (std::size_t at = 0; at < bytes.size(); at += step) {
      buffer.append(std::string_view(bytes).substr(at, step));
      // One append can complete several frames, so the buffer is drained until next() gives an
      // empty optional, which means more bytes are needed and is not an error.
      while (true) {
        auto next = buffer.next();
        ASSERT_TRUE(next.has_value());
        if (!*next) break;
        got.push_back(test::fields_text(**next));
      }
    }
    EXPECT_EQ(got, (std::vector<std::string>{"9|1|7", "15|1|DU1,U2,", "62|1"}));
    EXPECT_EQ(buffer.buffered(), 0u);
  }
}

// 0x01000000 is 16777216, one more than the limit. The error must come from the prefix alone,
// without waiting for a payload.
TEST(FrameBuffer, OversizedLengthBreaksTheStream) {
  FrameBuffer buffer;
  buffer.append(std::string("\x01\x00\x00\x00", 4));  // 16 MiB, above the 0xFFFFFF limit
  auto next = buffer.next();
  ASSERT_FALSE(next.has_value());
  EXPECT_NE(next.error().text.find("bad message length 16777216"), std::string::npos);
}

// The outer value says there was no error and the inner one that a frame is present. An empty
// payload must not look like "need more bytes".
TEST(FrameBuffer, EmptyPayloadIsAFrame) {
  FrameBuffer buffer;
  buffer.append(std::string(4, '\0'));
  auto next = buffer.next();
  ASSERT_TRUE(next.has_value() && next->has_value());
  EXPECT_EQ(**next, "");
}

// NUL, other control characters and non-ASCII bytes are refused, but a tab passes. The text is the
// third field written, hence "field 3" in the error.
TEST(FieldWriter, RefusesTextThatWouldBreakTheFraming) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {{"AAPL", true},         {"BRK B", true},  {std::string("AA\0PL", 5), false},
               {"caf\xC3\xA9", false}, {"a\x01", false}, {"tab\there", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto framed = FieldWriter().i32(81).i32(5).str(c.text).finish();
    EXPECT_EQ(framed.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_NE(framed.error().text.find("field 3"), std::string::npos) << framed.error().text;
    }
  }
}

// Whole numbers carry no decimal point and large ones no exponent, so 1e21 is written with all its
// digits. NaN makes finish() fail.
TEST(FieldWriter, NumbersInPlainLocaleFreeText) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {{150.25, "150.25"}, {100.0, "100"}, {0.5, "0.5"}, {-3.25, "-3.25"}, {1e21, "1000000000000000000000"},
               {0.1, "0.1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto framed = FieldWriter().dbl(c.v).finish();
    ASSERT_TRUE(framed.has_value());
    EXPECT_EQ(test::fields_text(framed->substr(4)), c.text);
  }
  EXPECT_FALSE(FieldWriter().dbl(std::numeric_limits<double>::quiet_NaN()).finish().has_value());
}

TEST(FieldReader, ReadsAndNamesTheFieldThatFails) {
  struct Case {
    const char* fields;
    const char* error;  // empty: reads fine
  } cases[] = {
      {"12|-3|1.5|", ""},
      {"12|-3|", "field 3 (price) is missing"},
      {"12|x3|1.5|", "field 2 (count) expected a 32-bit integer, saw 'x3'"},
      {"12|-3|1,5|", "field 3 (price) expected a number, saw '1,5'"},
      {"99999999999|-3|1.5|", "field 1 (id) expected a 32-bit integer"},
      {"12|-3|nan|", "expected a number, saw 'nan'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    // Left open so that "12|-3|" is exactly two fields. With the extra NUL a third, empty field
    // would exist and the price would not be missing.
    const std::string p = test::payload(c.fields, true);
    FieldReader r(p, "demo");
    r.i32("id");
    r.i32("count");
    r.dbl("price");
    if (*c.error == '\0') {
      EXPECT_FALSE(r.failed()) << r.error();
    } else {
      ASSERT_TRUE(r.failed());
      EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    }
  }
}

// Empty text and the largest double read as no value, as do the largest 32-bit and 64-bit integers
// for decimal(). Infinity is a real value, unlike "nan", which the reader refuses.
TEST(FieldReader, UnsetValues) {
  const std::string p = test::payload("|1.7976931348623157E308|2147483647|9223372036854775807|12.5|Infinity");
  FieldReader r(p);
  EXPECT_EQ(r.opt_dbl("a"), std::nullopt);
  EXPECT_EQ(r.opt_dbl("b"), std::nullopt);
  EXPECT_EQ(r.decimal("c"), std::nullopt);
  EXPECT_EQ(r.decimal("d"), std::nullopt);
  EXPECT_EQ(r.decimal("e"), 12.5);
  EXPECT_EQ(r.dbl("f"), std::numeric_limits<double>::infinity());
  EXPECT_FALSE(r.failed());
}

// The pair d83d, de00 joins into the single code point U+1F600 and becomes four UTF-8 bytes.
// Malformed escapes stay as they are.
TEST(JavaEscapes, DecodedToUtf8) {
  EXPECT_EQ(decode_java_escapes("Soci\\u00e9t\\u00e9 G\\u00e9n\\u00e9rale"),
            "Soci\xC3\xA9t\xC3\xA9 G\xC3\xA9n\xC3\xA9rale");
  EXPECT_EQ(decode_java_escapes("\\ud83d\\ude00"), "\xF0\x9F\x98\x80");
  EXPECT_EQ(decode_java_escapes("bad \\u00zz and \\u12"), "bad \\u00zz and \\u12");
}

}  // namespace
}  // namespace ostrevan::ibkr::tws
