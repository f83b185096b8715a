#pragma once
// Decoding of an HTTP body by its Content-Encoding: gzip (and x-gzip), deflate (zlib or raw), br and zstd,
// several codings applied in the order listed undone last to first; "identity" is nothing to undo. Used by
// the Windows HTTP agent, whose client decodes nothing itself.

#include <string>
#include <string_view>

#include <boost/system/result.hpp>

namespace ostrevan::dxtrade {

// The decoded body, or the reason it cannot be decoded ("Unrecognized content encoding type: compress",
// "Error while processing content unencoding: ...").
boost::system::result<std::string, std::string> decode_content(std::string_view content_encoding, std::string body);

}  // namespace ostrevan::dxtrade
