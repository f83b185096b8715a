// The HTTP agent on Windows: WinHTTP (the system's TLS with its certificate store, and its proxy settings).
// WinHTTP's own cookie engine, redirects and decompression are off: the agent keeps its cookie store
// (dxtrade/cookie_store.hpp), follows redirects hop by hop with the same rules as on Linux and decodes every
// coding the requests advertise (dxtrade/content_decoding.hpp), so both platforms behave alike.
#include "dxtrade/platform/http_agent.hpp"

#include <shlwapi.h>

#include <algorithm>
#include <cctype>
#include <cwchar>

#include "dxtrade/platform/content_decoding.hpp"
#include "dxtrade/platform/cookie_store.hpp"
#include "dxtrade/platform/redirect.hpp"
#include "dxtrade/platform/url.hpp"
#include "dxtrade/platform/winhttp_support.hpp"

namespace ostrevan::dxtrade {
namespace {

using Clock = std::chrono::steady_clock;
using winhttp::Handle;

// The size test has to come first, because this form of std::equal reads b for as many characters
// as a has. The casts matter as well: std::tolower is undefined for negative values, which a plain
// char holding a byte of 0x80 or more can give.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Names the headers that request() drops once a redirect has left the starting origin; matching
// ignores case, as HTTP header names do.
bool is_session_header(std::string_view name) {
  return iequals(name, "X-CSRF-Token") || iequals(name, "X-Atmosphere-tracking-id");
}

// Header values as WinHTTP hands them out (UTF-16 of the bytes as received) back to bytes.
std::string header_bytes(std::wstring_view wide) {
  std::string out;
  out.reserve(wide.size());
  bool plain = true;
  for (const wchar_t c : wide) plain = plain && c < 0x80;
  // ASCII text has the same values in both forms, so it is copied unit by unit. A single unit of
  // 0x80 or more sends the whole value through narrow() instead.
  if (plain) {
    for (const wchar_t c : wide) out += static_cast<char>(c);
    return out;
  }
  return winhttp::narrow(wide);
}

// One header of the response; `index` walks repeated ones. Nothing when absent.
std::optional<std::wstring> query_header(HINTERNET request, DWORD info, const wchar_t* name, DWORD* index) {
  // Asks twice: the first call has no buffer and yields the needed size in bytes, the second
  // fetches the text.
  DWORD size = 0;
  ::WinHttpQueryHeaders(request, info, name, WINHTTP_NO_OUTPUT_BUFFER, &size, index);
  // An absent header fails with another code and ends here, which is also how the Set-Cookie loop
  // in request() learns that it has reached the last one.
  if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER) return std::nullopt;
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  if (!::WinHttpQueryHeaders(request, info, name, value.data(), &size, index)) return std::nullopt;
  // After success the size is in bytes without the terminator: for "abc" it is 6, so the value
  // shrinks to 3 characters.
  value.resize(size / sizeof(wchar_t));
  return value;
}

// Makes a Location absolute against the URL of the hop that sent it: with a base path of /a/b, a
// Location of c gives the path /a/c.
std::string resolve_location(const std::string& base, const std::string& location) {
  const std::wstring wbase = winhttp::widen(base);
  const std::wstring wrel = winhttp::widen(location);
  std::wstring out(4096, L'\0');
  DWORD size = static_cast<DWORD>(out.size());
  // Any result but S_OK, a combined URL that does not fit the buffer included, returns the
  // Location as received, and judge_redirect then rules on that text.
  if (::UrlCombineW(wbase.c_str(), wrel.c_str(), out.data(), &size, URL_DONT_ESCAPE_EXTRA_INFO) != S_OK) {
    return location;
  }
  out.resize(size);
  return winhttp::narrow(out);
}

std::string elapsed_text(Clock::time_point started) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
}

}  // namespace

// What outlives a single request: the WinHTTP session that every connection is opened from, and
// the cookies that one exchange leaves for the next.
struct HttpAgent::Impl {
  AgentOptions options;
  Handle session;
  CookieStore cookies;
};

// Opens the session once for the agent's lifetime. A failure to open does not surface here;
// request() tests the handle before it does anything else.
HttpAgent::HttpAgent(AgentOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->session = winhttp::open_session(user_agent);
}

// Defaulted here and not in the header, because destroying the unique_ptr needs the complete Impl.
HttpAgent::~HttpAgent() = default;

// Runs one exchange, redirects included, as a loop with one connection and one request per hop.
// HttpFailure means that no final response was obtained; an HTTP error status is an ordinary
// reply, and trouble while reading the body goes into reply.body_error, so the status and cookies
// still reach the caller.
boost::system::result<HttpReply, HttpFailure> HttpAgent::request(std::string_view method_in, const std::string& url_in,
                                                                 const HeaderList& headers,
                                                                 const std::optional<std::string>& body_in) {
  const AgentOptions& o = impl_->options;
  if (!impl_->session) return HttpFailure{"Cannot start WinHTTP: " + winhttp::error_text(::GetLastError())};
  if (!o.ca_file.empty()) {
    // The Windows agent trusts the authorities of the system's certificate store only.
    return HttpFailure{"A certificate authority file (" + o.ca_file +
                       ") is not supported on Windows: add the authority to the Windows certificate store instead"};
  }
  // Taken once, before the first hop, so that all hops and the body share one time budget and a
  // redirect does not start it afresh.
  const auto started = Clock::now();
  // Working copies, since a redirect may rewrite the method, the URL and the body for the next
  // hop.
  std::string method(method_in);
  std::string url = url_in;
  std::optional<std::string> body = body_in;
  // These three flags only ever go from true to false: a header dropped on one hop stays off for
  // the rest, even if a later redirect leads back to the first origin.
  bool keep_own_cookie = true;
  bool keep_content_type = true;
  bool keep_session_headers = true;
  const std::optional<Origin> first_origin = origin_of(url_in);

  for (long hop = 0;; ++hop) {
    auto parts = parse_url(url);
    // Sits inside the loop so that redirect targets pass the same scheme check as the caller's
    // URL.
    if (!parts || (parts->scheme != "http" && parts->scheme != "https")) {
      return HttpFailure{"URL rejected: " + (parts ? "unsupported scheme " + parts->scheme : parts.error())};
    }
    const bool secure = parts->scheme == "https";
    // Time left of the whole exchange for this hop's steps.
    auto left_ms = [&]() -> int {
      if (o.request_timeout.count() <= 0) return 0;  // WinHTTP: 0 = no time-out
      const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
      // Never less than 1, because 0 would switch the time-out off: with a limit of 30000 ms and
      // 30005 ms spent, the result is 1 and not -5.
      return static_cast<int>(std::max<long long>(1, o.request_timeout.count() - spent));
    };
    auto timed_out = [&] { return o.request_timeout.count() > 0 && Clock::now() - started >= o.request_timeout; };
    auto transport_failure = [&](DWORD code) -> HttpFailure {
      // The clock is consulted besides the code, so a step that fails with some other error after
      // the budget has run out is still reported as a time-out.
      if (code == ERROR_WINHTTP_TIMEOUT || timed_out()) {
        return HttpFailure{"Operation timed out after " + elapsed_text(started) + " milliseconds"};
      }
      return HttpFailure{winhttp::error_text(code)};
    };

    Handle connection(::WinHttpConnect(impl_->session.get(), winhttp::widen(parts->host).c_str(), parts->port, 0));
    if (!connection) return transport_failure(::GetLastError());
    const std::wstring verb = winhttp::widen(method);
    const std::wstring target = winhttp::widen(parts->target);
    // With both escape flags set, WinHTTP sends the path and query as parse_url gave them and does
    // not escape them again.
    Handle request(::WinHttpOpenRequest(
        connection.get(), verb.c_str(), target.c_str(), nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
        (secure ? WINHTTP_FLAG_SECURE : 0) | WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY));
    if (!request) return transport_failure(::GetLastError());
    winhttp::prepare_request(request.get(), is_loopback_host(parts->host));
    const int total = left_ms();
    // The connect limit applies to name resolution and to connecting, and is capped by what is
    // left of the exchange: a limit of 10000 ms with 4000 ms left gives 4000. Without a connect
    // limit the remaining time serves for both.
    const int connect = o.connect_timeout.count() > 0
                            ? static_cast<int>(total > 0 ? std::min<long long>(total, o.connect_timeout.count())
                                                         : o.connect_timeout.count())
                            : total;
    ::WinHttpSetTimeouts(request.get(), connect, connect, total, total);

    // The request's own headers in order, then the store's cookies as one more Cookie header.
    std::wstring block;
    // Built anew for each hop from the caller's list, minus what earlier redirects have ruled out.
    for (const HttpHeader& h : headers) {
      if (!keep_own_cookie && iequals(h.name, "Cookie")) continue;
      if (!keep_content_type && iequals(h.name, "Content-Type")) continue;
      if (!keep_session_headers && is_session_header(h.name)) continue;
      block += winhttp::widen(h.name) + L": " + winhttp::widen(h.value) + L"\r\n";
    }
    // Looked up by the current URL, so each hop gets the cookies stored for its own address, those
    // set by the previous hop included.
    if (const std::string stored = impl_->cookies.header_for(url); !stored.empty()) {
      block += L"Cookie: " + winhttp::widen(stored) + L"\r\n";
    }
    if (!block.empty() && !::WinHttpAddRequestHeaders(request.get(), block.c_str(), static_cast<DWORD>(block.size()),
                                                      WINHTTP_ADDREQ_FLAG_ADD)) {
      return transport_failure(::GetLastError());
    }

    const bool sends_body = body.has_value() || method == "POST";
    const std::string empty;
    const std::string& payload = body ? *body : empty;
    // WinHTTP is given a pointer into body, which therefore must stay unchanged until the response
    // has been received; it is reset further down, after that point.
    void* data = sends_body && !payload.empty() ? const_cast<char*>(payload.data()) : WINHTTP_NO_REQUEST_DATA;
    const DWORD length = sends_body ? static_cast<DWORD>(payload.size()) : 0;
    if (sends_body && payload.empty()) {
      // An empty POST still says so, as browsers and libcurl do.
      ::WinHttpAddRequestHeaders(request.get(), L"Content-Length: 0\r\n", static_cast<DWORD>(-1),
                                 WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE);
    }
    if (!::WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, data, length, length, 0) ||
        !::WinHttpReceiveResponse(request.get(), nullptr)) {
      return transport_failure(::GetLastError());
    }

    DWORD status = 0;
    DWORD status_size = sizeof status;
    if (!::WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                               WINHTTP_HEADER_NAME_BY_INDEX, &status, &status_size, WINHTTP_NO_HEADER_INDEX)) {
      return transport_failure(::GetLastError());
    }
    std::vector<std::string> set_cookies;
    // WinHTTP moves the index on with each header it returns. Should it stay put, the loop stops
    // after that value, as it would otherwise fetch the same one forever.
    for (DWORD index = 0;;) {
      const DWORD before = index;
      auto value = query_header(request.get(), WINHTTP_QUERY_SET_COOKIE, WINHTTP_HEADER_NAME_BY_INDEX, &index);
      if (!value) break;
      set_cookies.push_back(header_bytes(*value));
      if (index == before) break;
    }
    // Every hop's cookies go into the store, as a browser keeps them.
    impl_->cookies.record(url, set_cookies);

    const bool is_redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    std::optional<std::wstring> location;
    if (is_redirect)
      location =
          query_header(request.get(), WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_HEADER_INDEX);
    // A redirect status without a Location cannot be followed and is returned as the final reply.
    if (is_redirect && location) {
      // hop equals the redirects followed so far: with a limit of 5, hops 0 to 5 may send requests
      // and a redirect answer to hop 5 fails. A limit of 0 refuses the first redirect.
      if (hop >= o.max_redirects) {
        return HttpFailure{"Maximum (" + std::to_string(o.max_redirects) + ") redirects followed"};
      }
      const std::string redirect = resolve_location(url, header_bytes(*location));
      const auto judged =
          judge_redirect(url, redirect, first_origin, static_cast<long>(status), method, body.has_value());
      if (const auto* refused = std::get_if<std::string>(&judged)) {
        return HttpFailure{*refused};
      }
      const RedirectHop next = std::get<RedirectHop>(judged);
      // The CSRF token and the tracking id are this platform's session: another origin never gets them.
      if (!next.same_origin) keep_session_headers = false;
      url = redirect;
      // A Cookie header from the caller was meant for the URL it asked for, so it goes out on the
      // first hop alone; later hops rely on the store.
      keep_own_cookie = false;
      if (next.becomes_get) {
        // HEAD stays HEAD, since a GET would bring a body the caller did not ask for. The body
        // goes, and Content-Type with it, as it would describe nothing.
        if (method != "HEAD") method = "GET";
        body.reset();
        keep_content_type = false;
      }
      continue;
    }

    HttpReply reply;
    reply.status = static_cast<long>(status);
    reply.url = url;
    // Holds the cookies of the final hop alone; those of earlier hops are found in the store. The
    // move must come after record(), which reads the same list.
    reply.set_cookies = std::move(set_cookies);
    std::string raw;
    for (;;) {
      if (timed_out()) {
        reply.body_error = "Operation timed out after " + elapsed_text(started) + " milliseconds";
        break;
      }
      // Each wait of the body gets what is left of the exchange, so a server that drips its reply cannot
      // stretch it.
      const int left = left_ms();
      ::WinHttpSetTimeouts(request.get(), connect, connect, left, left);
      DWORD available = 0;
      if (!::WinHttpQueryDataAvailable(request.get(), &available)) {
        const DWORD code = ::GetLastError();
        reply.body_error = code == ERROR_WINHTTP_TIMEOUT || timed_out()
                               ? "Operation timed out after " + elapsed_text(started) + " milliseconds"
                               : winhttp::error_text(code);
        break;
      }
      if (available == 0) break;
      const std::size_t at = raw.size();
      // Grows the buffer by what is announced and then cuts it to what was read: at 1000 bytes
      // with 500 available and 300 read, it ends at 1300.
      raw.resize(at + available);
      DWORD got = 0;
      if (!::WinHttpReadData(request.get(), raw.data() + at, available, &got)) {
        raw.resize(at);
        reply.body_error = winhttp::error_text(::GetLastError());
        break;
      }
      raw.resize(at + got);
      if (got == 0) break;
    }
    const auto coding = query_header(request.get(), WINHTTP_QUERY_CONTENT_ENCODING, WINHTTP_HEADER_NAME_BY_INDEX,
                                     WINHTTP_NO_HEADER_INDEX);
    // A coded body is decoded only when it arrived whole. After a read error its bytes are dropped
    // and reply.body stays empty, whereas an uncoded body keeps the part that was received, next
    // to the error.
    if (coding && !reply.body_error) {
      auto decoded = decode_content(header_bytes(*coding), std::move(raw));
      if (decoded) {
        reply.body = std::move(*decoded);
      } else {
        reply.body_error = decoded.error();
      }
    } else if (!coding) {
      reply.body = std::move(raw);
    }
    return reply;
  }
}

}  // namespace ostrevan::dxtrade
