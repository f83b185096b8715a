#pragma once
// Splitting the push stream's WebSocket messages into Atmosphere messages and reading their envelopes.
//
// With message-size tracking each Atmosphere message is "<len>|<text>", len counting UTF-16 code units of
// text. `split_frame` walks these units; an Atmosphere message cut across two WebSocket messages is kept
// in a `FrameCarry` and completed by the next one. Each extracted text is classified by the part rules
// (digits or empty: ignored; 36 hexadecimal digits and dashes: tracking id; anything else: a JSON
// envelope), a text that is not JSON (the handshake "<uuid>|0||") being cut at "|" first. Where a message
// does not follow the length framing (no prefix, a length that does not end at the next prefix or at the
// end), the rest of the message is cut at every "|" instead, so frames without size tracking still read.
//
// Unreadable parts are written to the debug log and skipped. Pure apart from the debug lines; a
// FrameCarry belongs to one stream and one thread.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <memory>

#include "dxtrade/platform/json_read.hpp"

namespace ostrevan {
struct FastDocument;  // dxtrade/platform/simd_view.hpp
}

namespace ostrevan::dxtrade {

struct WsEnvelope {
  std::string type;
  AnyJson account_id;  // null when missing
  AnyJson body;        // null when missing, and null while the body is held in `parsed`
  // The whole envelope as the stream's fast reader parsed it. Envelopes handed to a split_frame sink carry
  // their body here, not in `body`: dispatch_message reads it without building a tree; body_tree() gives it
  // as a tree. The FrameSplit overloads and read_envelope fill `body` instead.
  std::shared_ptr<const FastDocument> parsed;

  // null -> "", a string itself, a number its decimal text, anything else its compact JSON text.
  std::string account_id_text() const { return json_id_text(account_id); }
  // The body as a tree, wherever it is held.
  AnyJson body_tree() const;
};

// Reads one JSON text as an envelope: `type` (required string), `accountId` and `body` (any JSON). A
// repeated key or a missing `type` fails.
ReadResult<WsEnvelope> read_envelope(std::string_view text);
ReadResult<WsEnvelope> read_envelope_tree(AnyJson&& tree);

// The unfinished tail of the last WebSocket message, waiting for the next one.
struct FrameCarry {
  std::string pending;

  // How far the message held in `pending` has been walked, so that each further piece is walked once and a
  // message cut into many pieces costs time in proportion to its size. Valid only while `held_size` equals
  // pending.size(); anything else (say, `pending` set from outside) makes split_frame walk it afresh.
  struct Progress {
    std::size_t held_size = static_cast<std::size_t>(-1);
    std::size_t text_start = 0;  // after "<len>|"
    std::size_t declared = 0;    // the declared length, UTF-16 units
    std::size_t scanned = 0;     // bytes of `pending` counted, always at the start of a character
    std::size_t counted = 0;     // UTF-16 units from text_start to scanned
    // Whether the text alone is already one whole JSON object (for a declared length that is too large):
    // brackets and strings followed up to json_scanned.
    std::size_t json_scanned = 0;
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    bool ended = false;     // the outer object closed; only white space may follow
    bool hopeless = false;  // something other than white space followed, or the text does not open an object
    int whole = -1;         // -1 not checked, else whether the text parses as JSON (checked once)
  };
  Progress progress;
};

// Longest Atmosphere message (UTF-16 units) and longest held tail (bytes); beyond this a prefix is not
// taken as a length and a tail is dropped.
inline constexpr std::size_t max_atmosphere_message = 64u * 1024u * 1024u;

struct FrameSplit {
  std::optional<std::string> tracking_id;  // the first one of the message
  std::vector<WsEnvelope> envelopes;       // in message order
};

// Splits one WebSocket text message, completing `carry` from earlier messages and leaving a new tail in it.
// `on_envelope` is called for each envelope in order, right after its "[ws] Got message" line.
std::optional<std::string> split_frame(std::string_view frame, FrameCarry& carry,
                                       const std::function<void(WsEnvelope&&)>& on_envelope);
FrameSplit split_frame(std::string_view frame, FrameCarry& carry);
// Without a carry: an unfinished tail is read as it stands.
FrameSplit split_frame(std::string_view frame);

// The length a size-tracking Atmosphere prefix gives a text: its UTF-16 code units (a character above U+FFFF
// counts two), each byte that starts no well-formed UTF-8 character counting one.
std::size_t message_length(std::string_view text);

}  // namespace ostrevan::dxtrade
