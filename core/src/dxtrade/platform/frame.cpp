#include "dxtrade/platform/frame.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "diag/diag.hpp"
#include "util/utf8.hpp"
#include "dxtrade/platform/simd_view.hpp"

namespace ostrevan::dxtrade {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool is_tracking_id(std::string_view part) {
  if (part.size() != 36) return false;
  for (char c : part) {
    const bool hex = is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != '-') return false;
  }
  return true;
}

bool all_digits(std::string_view part) {
  for (char c : part) {
    if (!is_digit(c)) return false;
  }
  return true;
}

// Size in bytes and UTF-16 units of the character starting at s[i]: {1,1} for a byte that starts no
// well-formed character, {0,0} when the character runs past the end of s (it may be completed by the next
// WebSocket message).
struct Step {
  std::size_t bytes;
  std::size_t units;
};
Step utf8_step(std::string_view s, std::size_t i) {
  const Utf8Char c = decode_utf8(s, i);
  switch (c.status) {
    case Utf8Char::Status::valid: return {c.bytes, utf16_units(c.code_point)};
    case Utf8Char::Status::truncated: return {0, 0};
    case Utf8Char::Status::invalid: break;
  }
  return {1, 1};
}

// Walks up to `units` UTF-16 units from `start`: where it stopped, the units counted, and whether all were
// found. It stops early at the end of s or before a sequence that s cuts off.
struct Advance {
  std::size_t pos;
  std::size_t counted;
  bool done;
};
Advance advance_partial(std::string_view s, std::size_t start, std::size_t units) {
  std::size_t i = start;
  std::size_t counted = 0;
  const char* data = s.data();
  while (counted < units) {
    // Runs of ASCII eight bytes at a time.
    while (units - counted >= 8 && s.size() - i >= 8) {
      std::uint64_t x;
      std::memcpy(&x, data + i, 8);
      if ((x & 0x8080808080808080ull) != 0) break;
      i += 8;
      counted += 8;
    }
    if (counted >= units) break;
    if (i >= s.size()) return {i, counted, false};
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      ++counted;
      continue;
    }
    const Step step = utf8_step(s, i);
    if (step.bytes == 0) return {i, counted, false};
    i += step.bytes;
    counted += step.units;
  }
  return {i, counted, true};
}

// End of the text of `units` UTF-16 units starting at `start`, or npos when s ends first.
std::size_t advance_units(std::string_view s, std::size_t start, std::size_t units) {
  const Advance a = advance_partial(s, start, units);
  return a.done ? a.pos : std::string_view::npos;
}

enum class Prefix { none, unfinished, found };
struct PrefixScan {
  Prefix kind = Prefix::none;
  std::size_t length = 0;      // the declared length
  std::size_t text_start = 0;  // index after the "|"
};

// Reads "<digits>|" at s[pos]. `unfinished` when s ends inside the digits.
PrefixScan scan_prefix(std::string_view s, std::size_t pos) {
  std::size_t j = pos;
  std::size_t value = 0;
  while (j < s.size() && is_digit(s[j])) {
    value = value * 10 + static_cast<std::size_t>(s[j] - '0');
    if (value > max_atmosphere_message) return {};
    ++j;
  }
  if (j == pos) return {};
  if (j == s.size()) return {Prefix::unfinished, 0, 0};
  if (s[j] != '|') return {};
  return {Prefix::found, value, j + 1};
}

class Splitter {
 public:
  explicit Splitter(const std::function<void(WsEnvelope&&)>& sink) : sink_(sink) {}

  std::optional<std::string> tracking_id;

  // One part by the part rules.
  void part(std::string_view p) {
    if (p.empty() || all_digits(p)) return;
    if (is_tracking_id(p)) {
      if (!tracking_id) tracking_id = std::string(p);
      return;
    }
    if (auto envelope = fast_envelope(p)) {
      deliver(std::move(*envelope));
      return;
    }
    auto tree = parse_json(p);
    if (!tree) {
      report_unreadable(p, tree.error().text);
      return;
    }
    auto envelope = read_envelope_tree(std::move(*tree));
    if (!envelope) {
      report_unreadable(p, envelope.error().text);
      return;
    }
    deliver(std::move(*envelope));
  }

  // Cuts at every "|".
  void plain(std::string_view s) {
    std::size_t start = 0;
    while (true) {
      const auto bar = s.find('|', start);
      if (bar == std::string_view::npos) {
        part(s.substr(start));
        return;
      }
      part(s.substr(start, bar - start));
      start = bar + 1;
    }
  }

  // One extracted Atmosphere message: JSON text as one part, anything else (the handshake) by the plain cut.
  void message(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && is_space(text[i])) ++i;
    if (i < text.size() && text[i] == '{') {
      part(text);
    } else {
      plain(text);
    }
  }

 private:
  void deliver(WsEnvelope&& envelope) {
    if (debug_enabled()) {
      debug_line("ws", "Got message type=" + envelope.type + " accountId=" + compact_json(envelope.account_id));
    }
    sink_(std::move(envelope));
  }

  // The envelope read by the fast reader, its body left in the parsed document; nothing when the fast reader
  // does not take the text or the envelope is not well formed (the tree path then reports why).
  static std::optional<WsEnvelope> fast_envelope(std::string_view text) {
    auto doc = fast_parse(text);
    if (!doc) return std::nullopt;
    const SimdView root(doc->root);
    if (root.kind() != JsonKind::object) return std::nullopt;
    WsEnvelope envelope;
    bool has_type = false;
    const bool ok = root.each_member([&](std::string_view key, const SimdView& value) {
      if (key == "type") {
        if (value.kind() != JsonKind::string) return false;
        envelope.type = value.string();
        has_type = true;
      } else if (key == "accountId") {
        envelope.account_id = value.tree();
      }
      return true;
    });
    if (!ok || !has_type) return std::nullopt;
    envelope.parsed = std::move(doc);
    return envelope;
  }

  static void report_unreadable(std::string_view p, const std::string& error) {
    if (!debug_enabled()) return;
    if (p.starts_with('{')) {
      debug_line("ws", "Failed to parse envelope: " + error + " | raw: " + std::string(utf8_prefix(p, 300)));
    } else {
      debug_line("ws",
                 "Non-JSON frame part (" + std::to_string(p.size()) + " chars): " + std::string(utf8_prefix(p, 200)));
    }
  }

  const std::function<void(WsEnvelope&&)>& sink_;
};

// Walks the length-framed messages of `s`; returns where an unfinished tail starts (npos: none).
std::size_t walk(Splitter& splitter, std::string_view s) {
  std::size_t pos = 0;
  while (true) {
    // Atmosphere sends white-space-only writes without a prefix.
    while (pos < s.size() && is_space(s[pos])) ++pos;
    if (pos >= s.size()) return std::string_view::npos;
    const PrefixScan prefix = scan_prefix(s, pos);
    if (prefix.kind == Prefix::unfinished) return pos;
    if (prefix.kind == Prefix::none) {
      splitter.plain(s.substr(pos));
      return std::string_view::npos;
    }
    const std::size_t end = advance_units(s, prefix.text_start, prefix.length);
    if (end == std::string_view::npos) {
      // Either cut across WebSocket messages or a wrong length in front of a whole JSON text; only the
      // second parses as it stands.
      const std::string_view rest = s.substr(prefix.text_start);
      if (!rest.empty() && rest.front() == '{' && nlohmann::json::accept(rest)) {
        splitter.message(rest);
        return std::string_view::npos;
      }
      return pos;
    }
    if (end < s.size()) {
      // The length must end where the next message's prefix begins.
      std::size_t next = end;
      while (next < s.size() && is_space(s[next])) ++next;
      if (next < s.size() && scan_prefix(s, next).kind == Prefix::none) {
        splitter.plain(s.substr(pos));
        return std::string_view::npos;
      }
    }
    splitter.message(s.substr(prefix.text_start, end - prefix.text_start));
    pos = end;
  }
}

// True when `frame` alone is a complete run of length-framed messages whose first text is whole JSON: a
// held tail that would swallow such a message was a wrong length, not the start of a cut message.
bool self_contained(std::string_view frame) {
  std::size_t pos = 0;
  bool first = true;
  while (pos < frame.size()) {
    const PrefixScan prefix = scan_prefix(frame, pos);
    if (prefix.kind != Prefix::found) return false;
    const std::size_t end = advance_units(frame, prefix.text_start, prefix.length);
    if (end == std::string_view::npos) return false;
    if (first) {
      const std::string_view text = frame.substr(prefix.text_start, end - prefix.text_start);
      if (text.empty() || text.front() != '{' || !nlohmann::json::accept(text)) return false;
      first = false;
    }
    pos = end;
  }
  return !first;
}

using Progress = FrameCarry::Progress;

void reset(FrameCarry& carry) {
  carry.pending.clear();
  carry.progress = Progress{};
}

// Counts the held message's units from where the last piece stopped; true when its declared length ends
// inside what is held.
bool advance_progress(FrameCarry& carry) {
  Progress& g = carry.progress;
  const Advance a = advance_partial(carry.pending, g.scanned, g.declared - g.counted);
  g.scanned = a.pos;
  g.counted += a.counted;
  return a.done;
}

// Walks a freshly held tail from its start.
void start_progress(FrameCarry& carry) {
  Progress g;
  const PrefixScan prefix = scan_prefix(carry.pending, 0);
  if (prefix.kind == Prefix::found) {
    g.text_start = prefix.text_start;
    g.declared = prefix.length;
    g.scanned = prefix.text_start;
    g.json_scanned = prefix.text_start;
  }
  if (g.text_start != 0) {
    // Room for the whole message at once (at least a byte per unit): it then grows in place, not by copies.
    // Reserving touches no memory, so a length that is too large costs nothing.
    carry.pending.reserve(std::min(g.text_start + g.declared, max_atmosphere_message + g.text_start));
  }
  g.held_size = carry.pending.size();
  carry.progress = g;
  if (g.text_start != 0) (void)advance_progress(carry);
}

// Follows the brackets and strings of the held text from where the last piece stopped.
void scan_json(Progress& g, std::string_view s) {
  std::size_t i = g.json_scanned;
  if (g.hopeless || i >= s.size()) return;
  if (i == g.text_start && s[i] != '{') g.hopeless = true;
  for (; i < s.size() && !g.hopeless; ++i) {
    const char c = s[i];
    if (g.ended) {
      if (!is_space(c)) g.hopeless = true;
    } else if (g.in_string) {
      if (g.escaped)
        g.escaped = false;
      else if (c == '\\')
        g.escaped = true;
      else if (c == '"')
        g.in_string = false;
    } else if (c == '"') {
      g.in_string = true;
    } else if (c == '{' || c == '[') {
      ++g.depth;
    } else if ((c == '}' || c == ']') && g.depth > 0 && --g.depth == 0) {
      g.ended = true;
    }
  }
  g.json_scanned = s.size();
}

// Walks `s` and keeps an unfinished tail in the carry (or, without one, reads it as it stands).
std::optional<std::string> finish(Splitter& splitter, std::string_view s, FrameCarry* carry) {
  const std::size_t tail = walk(splitter, s);
  if (tail != std::string_view::npos) {
    const std::string_view rest = s.substr(tail);
    if (!carry) {
      splitter.plain(rest);
    } else if (rest.size() > max_atmosphere_message) {
      debug_line("ws", "Dropping unfinished message of " + std::to_string(rest.size()) + " bytes");
    } else {
      carry->pending.assign(rest);
      start_progress(*carry);
    }
  }
  return std::move(splitter.tracking_id);
}

std::optional<std::string> split_impl(std::string_view frame, FrameCarry* carry,
                                      const std::function<void(WsEnvelope&&)>& on_envelope) {
  Splitter splitter(on_envelope);
  if (carry && !carry->pending.empty()) {
    Progress& g = carry->progress;
    if (g.held_size != carry->pending.size()) start_progress(*carry);
    if (self_contained(frame)) {
      // Only when the held message would not end inside this frame is it abandoned.
      bool ends_here = false;
      if (g.text_start != 0) {
        std::string rest = carry->pending.substr(g.scanned);  // at most a character cut in two
        rest.append(frame);
        ends_here = advance_partial(rest, 0, g.declared - g.counted).done;
      }
      if (!ends_here) {
        debug_line("ws", "Dropping unfinished message of " + std::to_string(carry->pending.size()) + " bytes");
        reset(*carry);
      }
    }
  }
  if (carry && !carry->pending.empty() && carry->progress.text_start != 0) {
    // A length-framed message held from earlier pieces: this piece is added and only it is walked.
    Progress& g = carry->progress;
    std::string& held = carry->pending;
    held.append(frame);
    g.held_size = held.size();
    if (advance_progress(*carry)) {
      // Its length ends here: the joined text is read as a whole, as if it had come in one piece.
      const std::string joined = std::move(held);
      reset(*carry);
      return finish(splitter, joined, carry);
    }
    // Still unfinished, unless the text alone is already one whole JSON object (a length that is too large).
    scan_json(g, held);
    if (g.ended && !g.hopeless && g.whole < 0) {
      g.whole = nlohmann::json::accept(std::string_view(held).substr(g.text_start)) ? 1 : 0;
    }
    if (g.whole == 1) {
      const std::string joined = std::move(held);
      const std::size_t text_start = g.text_start;
      reset(*carry);
      splitter.message(std::string_view(joined).substr(text_start));
    } else if (held.size() > max_atmosphere_message) {
      debug_line("ws", "Dropping unfinished message of " + std::to_string(held.size()) + " bytes");
      reset(*carry);
    }
    return std::move(splitter.tracking_id);
  }
  if (carry && !carry->pending.empty()) {
    std::string joined = std::move(carry->pending);
    joined.append(frame);
    reset(*carry);
    return finish(splitter, joined, carry);
  }
  return finish(splitter, frame, carry);
}

const char* expected_of(const AnyJson&) { return "struct WsEnvelope"; }

}  // namespace

std::size_t message_length(std::string_view text) {
  std::size_t units = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    Step step = utf8_step(text, i);
    if (step.bytes == 0) step = {1, 1};
    i += step.bytes;
    units += step.units;
  }
  return units;
}

ReadResult<WsEnvelope> read_envelope_tree(AnyJson&& tree) {
  if (!tree.is_object()) {
    return ReadError{"invalid type: " + describe_json(tree) + ", expected " + expected_of(tree)};
  }
  WsEnvelope env;
  bool has_type = false;
  for (auto it = tree.begin(); it != tree.end(); ++it) {
    if (it.key() == "type") {
      if (!it->is_string()) return ReadError{"invalid type: " + describe_json(*it) + ", expected a string"};
      env.type = it->get_ref<const std::string&>();
      has_type = true;
    } else if (it.key() == "accountId") {
      env.account_id = std::move(*it);
    } else if (it.key() == "body") {
      env.body = std::move(*it);
    }
  }
  if (!has_type) return ReadError{"missing field `type`"};
  return env;
}

ReadResult<WsEnvelope> read_envelope(std::string_view text) {
  auto tree = parse_json(text);
  if (!tree) return tree.error();
  return read_envelope_tree(std::move(*tree));
}

std::optional<std::string> split_frame(std::string_view frame, FrameCarry& carry,
                                       const std::function<void(WsEnvelope&&)>& on_envelope) {
  return split_impl(frame, &carry, on_envelope);
}

AnyJson WsEnvelope::body_tree() const {
  if (!parsed) return body;
  const auto b = SimdView(parsed->root).member("body");
  return b ? b->tree() : AnyJson();
}

namespace {
// Kept envelopes hold their body as a tree.
void keep(FrameSplit& out, WsEnvelope&& e) {
  if (e.parsed) {
    e.body = e.body_tree();
    e.parsed.reset();
  }
  out.envelopes.push_back(std::move(e));
}
}  // namespace

FrameSplit split_frame(std::string_view frame, FrameCarry& carry) {
  FrameSplit out;
  const std::function<void(WsEnvelope &&)> sink = [&](WsEnvelope&& e) { keep(out, std::move(e)); };
  out.tracking_id = split_impl(frame, &carry, sink);
  return out;
}

FrameSplit split_frame(std::string_view frame) {
  FrameSplit out;
  const std::function<void(WsEnvelope &&)> sink = [&](WsEnvelope&& e) { keep(out, std::move(e)); };
  out.tracking_id = split_impl(frame, nullptr, sink);
  return out;
}

}  // namespace ostrevan::dxtrade
