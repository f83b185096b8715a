/*
 * Undoes the codings of a Content-Encoding header in memory with zlib, brotli and zstd.
 * decode_content splits the header and runs the body through the decoder of each coding, last
 * listed first; the output of one step is the input of the next, and the first failure ends the
 * run. Each decoder holds the whole compressed input from the start and gathers its output in a
 * string, one buffer at a time. Running out of input before the end of the stream is therefore an
 * error, not a reason to wait for more.
 */
#include "dxtrade/platform/content_decoding.hpp"

#include <brotli/decode.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cctype>
#include <vector>

namespace ostrevan::dxtrade {
namespace {

using Result = boost::system::result<std::string, std::string>;

// A body that inflates beyond this is refused rather than exhausting memory.
constexpr std::size_t max_decoded = 512u * 1024u * 1024u;

std::string failure(std::string_view why) { return "Error while processing content unencoding: " + std::string(why); }

// gzip (window bits 16+15), zlib (15) or raw deflate (-15).
Result inflate_with(std::string_view in, int window_bits) {
  // Once inflateInit2 has succeeded, every way out of this function has to call inflateEnd, or the
  // memory zlib allocated for the stream leaks.
  z_stream z{};
  if (inflateInit2(&z, window_bits) != Z_OK) return {boost::system::in_place_error, failure("inflateInit2 failed")};
  std::string out;
  // zlib's next_in is not const by default, hence the const_cast; inflate only reads from the
  // input.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  char buffer[16384];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      // zlib sets msg for some errors only. An empty body, for one, gives Z_BUF_ERROR without a
      // text, so the fallback is needed.
      const std::string why = z.msg != nullptr ? z.msg : "invalid data";
      inflateEnd(&z);
      return {boost::system::in_place_error, failure(why)};
    }
    out.append(buffer, sizeof buffer - z.avail_out);
    // Tested after each buffer, so the text passes the limit by at most 16384 bytes before it is
    // refused. The total runs across all gzip members.
    if (out.size() > max_decoded) {
      inflateEnd(&z);
      return {boost::system::in_place_error, failure("the decoded body is too large")};
    }
    // Only the gzip call passes more than 16 (16 + 15 = 31); zlib and raw deflate data end at
    // their first stream end.
    if (rc == Z_STREAM_END && window_bits > 16 && z.avail_in > 0) {
      // Several gzip members one after another: each one is decoded in turn.
      inflateReset(&z);
      rc = Z_OK;
    }
    // Room left in the buffer with no input remaining means inflate has nothing more to give. A
    // completely filled buffer may hide pending output, so that case takes another round.
    if (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0) {
      inflateEnd(&z);
      return {boost::system::in_place_error, failure("the compressed body ends early")};
    }
  }
  inflateEnd(&z);
  return Result(boost::system::in_place_value, std::move(out));
}

Result gunzip(std::string_view in) { return inflate_with(in, 16 + 15); }

// Tells the two formats apart by the zlib header: the first two bytes, read as a big-endian
// number, are a multiple of 31, and the low four bits of the first are 8. For example 0x78 0x9C is
// 30876 = 31 * 996, so it is read as zlib.
Result inflate_deflate(std::string_view in) {
  // "deflate" means the zlib format; some servers send raw deflate data instead, as browsers accept.
  if (in.size() >= 2 && ((static_cast<unsigned char>(in[0]) << 8) | static_cast<unsigned char>(in[1])) % 31 == 0 &&
      (static_cast<unsigned char>(in[0]) & 0x0F) == 8) {
    return inflate_with(in, 15);
  }
  return inflate_with(in, -15);
}

Result unbrotli(std::string_view in) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return {boost::system::in_place_error, failure("out of memory")};
  std::string out;
  std::size_t available_in = in.size();
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(in.data());
  std::uint8_t buffer[16384];
  for (;;) {
    std::size_t available_out = sizeof buffer;
    std::uint8_t* next_out = buffer;
    const BrotliDecoderResult rc =
        BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    // Output is taken before the result code is looked at, because the call that reports success
    // can also deliver the last bytes.
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
    if (out.size() > max_decoded) {
      BrotliDecoderDestroyInstance(state);
      return {boost::system::in_place_error, failure("the decoded body is too large")};
    }
    if (rc == BROTLI_DECODER_RESULT_SUCCESS) break;
    if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    // All the input was handed over in the first call, so a request for more can only mean a
    // truncated body.
    const std::string why = rc == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT
                                ? std::string("the compressed body ends early")
                                : std::string(BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state)));
    BrotliDecoderDestroyInstance(state);
    return {boost::system::in_place_error, failure(why)};
  }
  BrotliDecoderDestroyInstance(state);
  return Result(boost::system::in_place_value, std::move(out));
}

Result unzstd(std::string_view in) {
  ZSTD_DStream* stream = ZSTD_createDStream();
  if (stream == nullptr) return {boost::system::in_place_error, failure("out of memory")};
  std::string out;
  ZSTD_inBuffer input{in.data(), in.size(), 0};
  std::vector<char> buffer(ZSTD_DStreamOutSize());
  // Starts non-zero so that an empty input still enters the loop and is reported as ending early
  // instead of decoding to empty text.
  std::size_t rc = 1;
  // A result of 0 marks the end of a frame. Input left after it keeps the loop going, so several
  // frames in a row are joined.
  while (input.pos < input.size || rc != 0) {
    ZSTD_outBuffer output{buffer.data(), buffer.size(), 0};
    rc = ZSTD_decompressStream(stream, &output, &input);
    if (ZSTD_isError(rc)) {
      const std::string why = ZSTD_getErrorName(rc);
      ZSTD_freeDStream(stream);
      return {boost::system::in_place_error, failure(why)};
    }
    out.append(buffer.data(), output.pos);
    if (out.size() > max_decoded) {
      ZSTD_freeDStream(stream);
      return {boost::system::in_place_error, failure("the decoded body is too large")};
    }
    // The frame is unfinished, the input is used up and the buffer was not filled, so no further
    // output can come.
    if (input.pos == input.size && output.pos < output.size && rc != 0) {
      ZSTD_freeDStream(stream);
      return {boost::system::in_place_error, failure("the compressed body ends early")};
    }
  }
  ZSTD_freeDStream(stream);
  return Result(boost::system::in_place_value, std::move(out));
}

std::string lower_trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

Result decode_content(std::string_view content_encoding, std::string body) {
  std::vector<std::string> codings;
  while (!content_encoding.empty()) {
    // With no comma left, substr takes the whole rest and the loop ends. Empty list elements, as
    // in "gzip,,br", are dropped.
    const auto comma = content_encoding.find(',');
    std::string coding = lower_trimmed(content_encoding.substr(0, comma));
    if (!coding.empty()) codings.push_back(std::move(coding));
    content_encoding = comma == std::string_view::npos ? std::string_view() : content_encoding.substr(comma + 1);
  }
  // For "gzip, br" the server applied gzip first and br second, so br is undone first. A blank
  // header gives no codings and returns the body unchanged.
  for (auto it = codings.rbegin(); it != codings.rend(); ++it) {
    if (*it == "identity") continue;
    Result step(boost::system::in_place_value);
    if (*it == "gzip" || *it == "x-gzip") {
      step = gunzip(body);
    } else if (*it == "deflate") {
      step = inflate_deflate(body);
    } else if (*it == "br") {
      step = unbrotli(body);
    } else if (*it == "zstd") {
      step = unzstd(body);
    } else {
      return {boost::system::in_place_error, "Unrecognized content encoding type: " + *it};
    }
    if (!step) return step;
    // The decoders only view the body, so it is replaced after the step has finished.
    body = std::move(*step);
  }
  return Result(boost::system::in_place_value, std::move(body));
}

}  // namespace ostrevan::dxtrade
