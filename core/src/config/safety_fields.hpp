#pragma once
// The keys of the `safety` table, described once: the settings file's reader and writer, the settings
// payload's reader and writer, the check of a saved payload and the command's argument check walk this list.

#include <array>
#include <optional>
#include <variant>

#include "config/config.hpp"

namespace ostrevan {

struct SafetyField {
  const char* key;
  // A limit (absent = off), a switch, or a setting with a default.
  std::variant<std::optional<double> SafetyConfig::*, bool SafetyConfig::*, double SafetyConfig::*> member;
  double at_most = 0;  // the largest value a number may take; 0 when only "positive" is asked
};

// In the order the keys are written.
inline constexpr std::array<SafetyField, 11> kSafetyFields{{
    {"max_quote_age_s", &SafetyConfig::max_quote_age_s},
    {"arm_then_send", &SafetyConfig::arm_then_send},
    {"arm_timeout_s", &SafetyConfig::arm_timeout_s},
    {"live_account_banner", &SafetyConfig::live_account_banner},
    {"confirm_live_orders", &SafetyConfig::confirm_live_orders},
    {"daily_loss_limit", &SafetyConfig::daily_loss_limit},
    {"max_order_quantity", &SafetyConfig::max_order_quantity},
    // The value gate may reach ten times the buying power, no more.
    {"max_order_buying_power_percent", &SafetyConfig::max_order_buying_power_percent, 1000},
    {"max_price_deviation_percent", &SafetyConfig::max_price_deviation_percent},
    {"pace_requests", &SafetyConfig::pace_requests},
    {"dxtrade_requests_per_second", &SafetyConfig::dxtrade_requests_per_second},
}};

// The number a field holds, if it is a number field and set.
inline std::optional<double> safety_number(const SafetyConfig& safety, const SafetyField& field) {
  if (const auto* limit = std::get_if<std::optional<double> SafetyConfig::*>(&field.member)) return safety.**limit;
  if (const auto* setting = std::get_if<double SafetyConfig::*>(&field.member)) return safety.**setting;
  return std::nullopt;
}

// Sets a number field: a limit takes the value (nothing turns it off), a setting takes it when there is one
// and otherwise goes back to its default.
inline void set_safety_number(SafetyConfig& safety, const SafetyField& field, std::optional<double> value) {
  if (const auto* limit = std::get_if<std::optional<double> SafetyConfig::*>(&field.member)) {
    safety.** limit = value;
  } else if (const auto* setting = std::get_if<double SafetyConfig::*>(&field.member)) {
    safety.** setting = value ? *value : SafetyConfig{}.**setting;
  }
}

}  // namespace ostrevan
