#pragma once
// The one description of each record, made from its field list in records.hpp: the record's name and, per
// field, its JSON key, member, reading mode and written form. The reader, the writer and the debug form walk
// it at compile time, so they cost what hand-written code costs. Equality is the structs' defaulted ==.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <utility>

#include "model/records.hpp"

namespace ostrevan {

enum class ReadMode : std::uint8_t { strict, lenient, text_or_number, any };
enum class WrittenForm : std::uint8_t { written, when_present, read_only };

template <class R, class T>
struct FieldDesc {
  using record_type = R;
  using value_type = T;
  std::string_view name;       // JSON key and debug name
  std::string_view separated;  // ,"name":  (the writer's key text with the separator in front)
  T R::*member;
  ReadMode mode;
  WrittenForm form;
};

// Specialised for every record below: `name` and the `fields` tuple in field order.
template <class R>
struct Describe;

#define OSTREVAN_FIELD_DESC(type, name_, mode_, form_) \
  FieldDesc<Self, type>{#name_, ",\"" #name_ "\":", &Self::name_, ReadMode::mode_, WrittenForm::form_},

#define OSTREVAN_DESCRIBE(Record, FIELDS)                            \
  template <>                                                        \
  struct Describe<Record> {                                          \
    using Self = Record;                                             \
    static constexpr std::string_view name = #Record;                \
    static constexpr std::tuple fields{FIELDS(OSTREVAN_FIELD_DESC)}; \
  };

OSTREVAN_DESCRIBE(Account, OSTREVAN_ACCOUNT_FIELDS)
OSTREVAN_DESCRIBE(DxTradeAccount, OSTREVAN_DXTRADE_ACCOUNT_FIELDS)
OSTREVAN_DESCRIBE(AccountMetrics, OSTREVAN_ACCOUNT_METRICS_FIELDS)
OSTREVAN_DESCRIBE(PositionKey, OSTREVAN_POSITION_KEY_FIELDS)
OSTREVAN_DESCRIBE(Position, OSTREVAN_POSITION_FIELDS)
OSTREVAN_DESCRIBE(OrderLeg, OSTREVAN_ORDER_LEG_FIELDS)
OSTREVAN_DESCRIBE(Order, OSTREVAN_ORDER_FIELDS)
OSTREVAN_DESCRIBE(Instrument, OSTREVAN_INSTRUMENT_FIELDS)
OSTREVAN_DESCRIBE(PriceQuote, OSTREVAN_PRICE_QUOTE_FIELDS)

#undef OSTREVAN_DESCRIBE
#undef OSTREVAN_FIELD_DESC

template <class R>
concept described = requires {
  Describe<R>::fields;
};

template <class R>
inline constexpr std::size_t field_count = std::tuple_size_v<std::remove_cvref_t<decltype(Describe<R>::fields)>>;

template <class R, std::size_t I>
inline constexpr const auto& field_at = std::get<I>(Describe<R>::fields);

// Calls f(field) for every field, in order.
template <class R, class F>
constexpr void for_each_field(F&& f) {
  std::apply([&](const auto&... field) { (f(field), ...); }, Describe<R>::fields);
}

// Calls f(std::integral_constant<std::size_t, I>) for every field index, in order.
template <class R, class F>
constexpr void for_each_field_index(F&& f) {
  [&]<std::size_t... I>(std::index_sequence<I...>) { (f(std::integral_constant<std::size_t, I>{}), ...); }
  (std::make_index_sequence<field_count<R>>{});
}

// Index of the field named `key`, or field_count<R> when the record has no such field. A small open-addressed
// table built at compile time: one hash and, for a known key, one comparison.
template <class R>
class FieldLookup {
 public:
  static constexpr std::size_t npos = field_count<R>;

  static std::size_t find(std::string_view key) noexcept {
    std::size_t slot = hash(key) & mask;
    while (true) {
      const std::uint8_t i = table_[slot];
      if (i == empty) return npos;
      if (names_[i] == key) return i;
      slot = (slot + 1) & mask;
    }
  }

 private:
  static constexpr std::size_t table_size = 64;  // more than twice the longest field list
  static constexpr std::size_t mask = table_size - 1;
  static constexpr std::uint8_t empty = 0xFF;
  static_assert(field_count<R> * 2 <= table_size);

  static constexpr std::size_t hash(std::string_view key) noexcept {
    std::size_t h = key.size() * 0x9E37u;
    if (!key.empty()) h += static_cast<unsigned char>(key[0]) * 31u + static_cast<unsigned char>(key.back()) * 7u;
    if (key.size() > 2) h += static_cast<unsigned char>(key[key.size() / 2]) * 131u;
    return h ^ (h >> 6);
  }

  static constexpr auto names_ = [] {
    std::array<std::string_view, field_count<R>> n{};
    std::size_t k = 0;
    for_each_field<R>([&](const auto& f) { n[k++] = f.name; });
    return n;
  }();

  static constexpr auto table_ = [] {
    std::array<std::uint8_t, table_size> t{};
    for (auto& e : t) e = empty;
    for (std::size_t i = 0; i < names_.size(); ++i) {
      std::size_t slot = hash(names_[i]) & mask;
      while (t[slot] != empty) slot = (slot + 1) & mask;
      t[slot] = static_cast<std::uint8_t>(i);
    }
    return t;
  }();
};

}  // namespace ostrevan
