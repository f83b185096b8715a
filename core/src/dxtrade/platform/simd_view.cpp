#include "dxtrade/platform/simd_view.hpp"

#include <algorithm>
#include <atomic>
#include <vector>

namespace ostrevan {
namespace {

// Beyond this size a text gets a parser of its own, so that one big batch does not leave a thread holding
// several times its size for good.
constexpr std::size_t big_text = 1u << 20;

simdjson::dom::parser make_parser(std::size_t capacity) {
  simdjson::dom::parser p;
  // simdjson refuses nesting deeper than this, which parse_json refuses as well; at the limit itself simdjson
  // is the stricter of the two (the tree path then decides).
  if (p.allocate(capacity, max_json_depth) != simdjson::SUCCESS) return simdjson::dom::parser();
  return p;
}

simdjson::dom::parser& thread_parser() {
  thread_local simdjson::dom::parser parser = make_parser(4096);
  return parser;
}

bool same_key(std::string_view a, std::string_view b) { return a.size() == b.size() && a == b; }

// True when no object in `e` repeats a key.
bool unique_keys(simdjson::dom::element e) {
  switch (e.type()) {
    case simdjson::dom::element_type::ARRAY:
      for (simdjson::dom::element c : array_of(e)) {
        if (!unique_keys(c)) return false;
      }
      return true;
    case simdjson::dom::element_type::OBJECT: {
      const simdjson::dom::object obj = object_of(e);
      constexpr std::size_t small = 24;
      std::string_view keys[small];
      std::size_t n = 0;
      std::vector<std::string_view> many;
      for (simdjson::dom::key_value_pair kv : obj) {
        if (n < small) {
          for (std::size_t i = 0; i < n; ++i) {
            if (same_key(keys[i], kv.key)) return false;
          }
          keys[n++] = kv.key;
        } else {
          if (many.empty()) many.assign(keys, keys + n);
          many.push_back(kv.key);
        }
        if (!unique_keys(kv.value)) return false;
      }
      if (!many.empty()) {
        std::sort(many.begin(), many.end());
        if (std::adjacent_find(many.begin(), many.end()) != many.end()) return false;
      }
      return true;
    }
    default: return true;
  }
}

AnyJson to_tree(simdjson::dom::element e) {
  switch (e.type()) {
    case simdjson::dom::element_type::NULL_VALUE: return AnyJson(nullptr);
    case simdjson::dom::element_type::BOOL: return AnyJson(e.get_bool().value_unsafe());
    case simdjson::dom::element_type::INT64: {
      // The tree keeps non-negative integers unsigned, as its own parser does.
      const std::int64_t v = e.get_int64().value_unsafe();
      return v >= 0 ? AnyJson(static_cast<std::uint64_t>(v)) : AnyJson(v);
    }
    case simdjson::dom::element_type::UINT64: return AnyJson(e.get_uint64().value_unsafe());
    case simdjson::dom::element_type::DOUBLE: return AnyJson(e.get_double().value_unsafe());
    case simdjson::dom::element_type::STRING: return AnyJson(std::string(e.get_string().value_unsafe()));
    case simdjson::dom::element_type::ARRAY: {
      AnyJson out = AnyJson::array();
      auto& arr = *out.get_ptr<AnyJson::array_t*>();
      for (simdjson::dom::element c : array_of(e)) arr.push_back(to_tree(c));
      return out;
    }
    case simdjson::dom::element_type::OBJECT: {
      AnyJson out = AnyJson::object();
      auto& obj = *out.get_ptr<AnyJson::object_t*>();
      for (simdjson::dom::key_value_pair kv : object_of(e)) {
        obj.emplace(std::string(kv.key), to_tree(kv.value));
      }
      return out;
    }
  }
  return AnyJson();
}

std::optional<SimdView> checked(simdjson::simdjson_result<simdjson::dom::element> r) {
  if (r.error() != simdjson::SUCCESS) return std::nullopt;
  const simdjson::dom::element root = r.value_unsafe();
  if (!unique_keys(root)) return std::nullopt;
  return SimdView(root);
}

}  // namespace

AnyJson SimdView::tree() const { return to_tree(e_); }

std::shared_ptr<const FastDocument> fast_parse(std::string_view text) {
  if (text.size() > big_text) {
    // A document and a parser of its own, both gone with the last holder of the result.
    auto doc = std::make_shared<FastDocument>();
    simdjson::dom::parser parser = make_parser(text.size());
    if (parser.capacity() == 0) return nullptr;
    auto root = checked(parser.parse_into_document(doc->document, text.data(), text.size()));
    if (!root) return nullptr;
    doc->root = root->raw();
    return doc;
  }
  simdjson::dom::parser& parser = thread_parser();
  if (parser.capacity() == 0) return nullptr;  // could not allocate: the tree path reads it
  thread_local std::shared_ptr<FastDocument> spare;
  std::shared_ptr<FastDocument> doc;
  if (spare && spare.use_count() == 1) {
    std::atomic_thread_fence(std::memory_order_acquire);  // whoever held it last is done with it
    doc = spare;
  } else {
    doc = std::make_shared<FastDocument>();
    if (!spare) spare = doc;
  }
  auto root = checked(parser.parse_into_document(doc->document, text.data(), text.size()));
  if (!root) return nullptr;
  doc->root = root->raw();
  return doc;
}

}  // namespace ostrevan
