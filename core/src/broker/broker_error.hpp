#pragma once
// The one error type of connect and of every broker operation.

#include <optional>
#include <string>

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

namespace ostrevan {

struct BrokerError {
  // `outbound`: the request never left the outbound queue; its text is shown as it stands.
  enum class Kind { config, login, http, websocket, json, io, live_account_guard, outbound };

  Kind kind = Kind::config;
  std::string detail;
  // Only for the live-account guard.
  std::string account_id;
  std::optional<bool> paper_money;

  // The text the shell shows: the kind's prefix and the detail, or the guard's sentence.
  std::string text() const;

  static BrokerError config(std::string detail) { return {Kind::config, std::move(detail), {}, {}}; }
  static BrokerError login(std::string detail) { return {Kind::login, std::move(detail), {}, {}}; }
  static BrokerError http(std::string detail) { return {Kind::http, std::move(detail), {}, {}}; }
  static BrokerError websocket(std::string detail) { return {Kind::websocket, std::move(detail), {}, {}}; }
  static BrokerError json(std::string detail) { return {Kind::json, std::move(detail), {}, {}}; }
  static BrokerError io(std::string detail) { return {Kind::io, std::move(detail), {}, {}}; }
  static BrokerError outbound(std::string detail) { return {Kind::outbound, std::move(detail), {}, {}}; }
  static BrokerError live_account_guard(std::string account_id, std::optional<bool> paper_money) {
    return {Kind::live_account_guard, {}, std::move(account_id), paper_money};
  }
};

// Called by result<T, BrokerError>::value() on an error; throws std::runtime_error with the shown text.
[[noreturn]] void throw_exception_from_error(const BrokerError& e, const boost::source_location& loc);

template <class T>
using BrokerResult = boost::system::result<T, BrokerError>;

}  // namespace ostrevan
