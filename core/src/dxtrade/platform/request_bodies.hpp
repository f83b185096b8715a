#pragma once
// Request ids and the JSON bodies of the platform's REST requests, written compactly with members in the
// order the platform's own page sends them. Pure functions: the random source is an argument.
// Safe from any thread (a RandomSource must be safe for the threads that share it).

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/order_ticket.hpp"

namespace ostrevan::dxtrade {

// Fills the span with random bytes.
using RandomSource = std::function<void(std::span<std::uint8_t>)>;

// The operating system's random source (getrandom). Never fails: on the improbable error it falls back
// to std::random_device.
RandomSource system_random();

// 16 random bytes with the version-4 and RFC 4122 variant bits set.
std::array<std::uint8_t, 16> random_uuid_bytes(const RandomSource& random);
// Lower-case hexadecimal 8-4-4-4-12.
std::string uuid_text(const std::array<std::uint8_t, 16>& bytes);

// "gwt-uid-" + N + "-" + suffix, N = (fresh v4 UUID read as a big-endian 128-bit integer) mod 9000 + 1000.
std::string order_request_id(const RandomSource& random, std::string_view tracking_id);
// The same with a second fresh UUID as the suffix.
std::string close_request_id(const RandomSource& random);

// The instrument id text as a signed 64-bit decimal: optional "+"/"-", at least one digit, nothing else,
// in range. Nothing otherwise.
std::optional<std::int64_t> parse_instrument_id(std::string_view text);

// The body of both order requests: the ticket for `account_id` (empty when the broker has none) under
// `request_id`. The quantity is signed (negative for a sell); the limit price goes only with a LIMIT order;
// the leg's instrument id only when the ticket's reads as a signed 64-bit decimal; the position effect is
// OPENING when the ticket names none.
std::string order_body(const OrderTicket& order, std::string_view account_id, std::string_view request_id);

std::string close_position_body(const std::optional<std::string>& account_id, const std::string& position_code,
                                const std::string& symbol, const std::string& request_id);

std::string instruments_subscription_body(const std::vector<std::string>& symbols);
std::string market_data_subscription_body(const std::vector<std::string>& symbols);

}  // namespace ostrevan::dxtrade
