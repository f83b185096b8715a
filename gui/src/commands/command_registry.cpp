/*
 * Checks a command's JSON arguments against its declaration and then runs its handler on the
 * calling thread. The check walks the declarations, not the arguments, descends into object
 * members, and stops at the first mismatch, which comes back as text rather than as an exception.
 * All lookups share one map without a lock, so additions and handler swaps must be finished before
 * calls run on several threads.
 */
#include "commands/command_registry.hpp"

#include <cstdint>
#include <limits>
#include <stdexcept>

namespace ostrevan {

// The hook boost::system::result finds through the error type when value() is called on a failed
// result; the error text becomes the exception's message.
void throw_exception_from_error(const CommandError& e, const boost::source_location&) {
  throw std::runtime_error(e.text);
}

// Invalid UTF-8 is replaced while dumping; with the default error handler, dump would throw on
// such text.
CommandOutcome command_string(std::string_view text) {
  return JsonText{nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

namespace {

const char* type_phrase(ArgType t) {
  switch (t) {
    case ArgType::string: return "a string";
    case ArgType::number: return "a number";
    case ArgType::number_or_null: return "a number or null";
    case ArgType::boolean: return "a boolean";
    case ArgType::string_list: return "an array of strings";
    case ArgType::int32_or_null: return "an integer within 32 bits or null";
    case ArgType::object: return "an object";
    case ArgType::object_or_null: return "an object or null";
    case ArgType::optional_boolean: return "a boolean";
    case ArgType::any: return "any value";
  }
  return "a value";
}

// Goes by the stored JSON type, so 5.0 is refused although its value is whole.
bool is_int32(const nlohmann::json& v) {
  if (v.is_number_integer()) {
    // Unsigned values are compared as such: 18446744073709551615 read as a signed 64-bit number
    // would become -1 and pass.
    if (v.is_number_unsigned())
      return v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
    const auto i = v.get<std::int64_t>();
    return i >= std::numeric_limits<std::int32_t>::min() && i <= std::numeric_limits<std::int32_t>::max();
  }
  return false;
}

bool fits(ArgType t, const nlohmann::json& v) {
  switch (t) {
    case ArgType::string: return v.is_string();
    case ArgType::number: return v.is_number();
    case ArgType::number_or_null: return v.is_null() || v.is_number();
    case ArgType::boolean: return v.is_boolean();
    case ArgType::string_list:
      // An empty array passes, as no element contradicts the type.
      if (!v.is_array()) return false;
      for (const auto& e : v)
        if (!e.is_string()) return false;
      return true;
    case ArgType::int32_or_null: return v.is_null() || is_int32(v);
    case ArgType::object: return v.is_object();
    case ArgType::object_or_null: return v.is_null() || v.is_object();
    // Null is refused here: this argument may be left out, but not sent as null.
    case ArgType::optional_boolean: return v.is_boolean();
    case ArgType::any: return true;
  }
  return false;
}

bool may_be_absent(ArgType t) {
  return t == ArgType::number_or_null || t == ArgType::int32_or_null || t == ArgType::object_or_null ||
         t == ArgType::optional_boolean || t == ArgType::any;
}

// Left out, these reach the handler as null.
bool absent_means_null(ArgType t) { return t == ArgType::number_or_null || t == ArgType::int32_or_null; }

// Returns the first mismatch in declaration order, or nothing. `prefix` is the dotted path of the
// enclosing objects, empty at the top level.
std::optional<std::string> check_members(std::string_view command, const std::string& prefix,
                                         const std::vector<ArgSpec>& decls, const nlohmann::json& object) {
  for (const auto& decl : decls) {
    const std::string name = prefix + decl.name;
    const auto it = object.find(decl.name);
    if (it == object.end()) {
      if (may_be_absent(decl.type)) continue;
      return std::string(command) + ": missing argument `" + name + "`";
    }
    if (!fits(decl.type, *it)) {
      return std::string(command) + ": argument `" + name + "` must be " + type_phrase(decl.type);
    }
    // A null object_or_null has already passed and must not be descended into: a lookup in null
    // finds nothing, so its required members would be reported missing.
    if (decl.type == ArgType::object || (decl.type == ArgType::object_or_null && it->is_object())) {
      if (auto e = check_members(command, name + ".", decl.members, *it)) return e;
    }
  }
  return std::nullopt;
}

// A lasting object, so that check can bind a reference to it and avoid copying the arguments.
const nlohmann::json& empty_object() {
  static const nlohmann::json empty = nlohmann::json::object();
  return empty;
}

}  // namespace

// Replaces the handler along with the declaration, so adding a name again discards a handler set
// in between.
void CommandRegistry::add(std::string name, CommandSpec decl, CommandHandler handler) {
  entries_.insert_or_assign(std::move(name), Entry{std::move(decl), std::move(handler)});
}

bool CommandRegistry::set_handler(std::string_view name, CommandHandler handler) {
  const auto it = entries_.find(name);
  if (it == entries_.end()) return false;
  it->second.handler = std::move(handler);
  return true;
}

bool CommandRegistry::contains(std::string_view name) const { return entries_.find(name) != entries_.end(); }

// An unknown name simply counts as not inline; the error text for it comes from check.
bool CommandRegistry::is_inline(std::string_view name) const {
  const auto it = entries_.find(name);
  return it != entries_.end() && it->second.decl.inline_call;
}

bool CommandRegistry::calls_broker(std::string_view name) const {
  const auto it = entries_.find(name);
  return it != entries_.end() && it->second.decl.calls_broker;
}

// Points into the map, whose entries stay in place when others are added; adding the same name
// again changes what the pointer shows.
const CommandSpec* CommandRegistry::spec(std::string_view name) const {
  const auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second.decl;
}

// The names come out sorted, since the map is ordered by them.
std::vector<std::string> CommandRegistry::names() const {
  std::vector<std::string> out;
  for (const auto& [name, entry] : entries_) out.push_back(name);
  return out;
}

std::optional<std::string> CommandRegistry::check(std::string_view name, const nlohmann::json& args) const {
  const auto it = entries_.find(name);
  if (it == entries_.end()) return "Unknown command `" + std::string(name) + "`";
  const nlohmann::json& object = args.is_null() ? empty_object() : args;
  if (!object.is_object()) return std::string(name) + ": the arguments must be one JSON object";
  return check_members(name, "", it->second.decl.args, object);
}

CommandOutcome CommandRegistry::call(ShellContext& context, std::string_view name, const nlohmann::json& args) const {
  // Must come first: once it has passed, the name is known to exist, so the lookup below is
  // dereferenced without a test.
  if (auto error = check(name, args)) return command_error(std::move(*error));
  const auto& entry = entries_.find(name)->second;
  if (!entry.handler) return command_error(std::string(name) + " is not available yet");
  // An argument that may be left out reaches the handler as null, so no handler has to tell the two apart.
  nlohmann::json normalised = args.is_null() ? empty_object() : args;
  // Fills in top-level number-or-null and int32-or-null arguments only, so {} becomes {"x":null}
  // for such an `x`. Other optional types and nested members stay absent. The work is done on a
  // copy, as `args` belongs to the caller.
  for (const auto& decl : entry.decl.args) {
    if (absent_means_null(decl.type) && !normalised.contains(decl.name)) {
      normalised[decl.name] = nullptr;
    }
  }
  return entry.handler(context, normalised);
}

}  // namespace ostrevan
