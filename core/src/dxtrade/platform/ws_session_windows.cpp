// The WebSocket client on Windows: WinHTTP's WebSocket API (the system's TLS and proxy settings).
//
// WinHTTP receives only blocking or through callbacks, so one thread of the session receives and queues
// whole messages, and read() waits on that queue with its own time-out: a read that times out loses nothing.
// The upgrade request carries Cookie and Origin as given; WinHTTP itself writes Host, Connection, Upgrade and
// the Sec-WebSocket headers. It answers pings itself and has no way to send one: the silence watch sets its
// keep-alive frames to the ping interval (Windows sends them every 15 s at the most often), so a dead link
// shows up as a failed send there; the silence limit itself is the system's.
#include "dxtrade/platform/ws_session.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "dxtrade/platform/url.hpp"
#include "dxtrade/platform/winhttp_support.hpp"

namespace ostrevan::dxtrade {
namespace {

using Clock = std::chrono::steady_clock;
using winhttp::Handle;

class WinHttpSession final : public WsSession {
 public:
  WinHttpSession(Handle session, Handle connection, Handle socket, std::size_t max_message)
      : session_(std::move(session)),
        connection_(std::move(connection)),
        socket_(std::move(socket)),
        max_message_(max_message) {
    receiver_ = std::thread([this] { receive_loop(); });
  }

  ~WinHttpSession() override {
    close();
    if (receiver_.joinable()) receiver_.join();
  }

  WsMessage read(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(mutex_);
    const auto end = Clock::now() + timeout;
    for (;;) {
      if (!queue_.empty()) {
        WsMessage m = std::move(queue_.front());
        queue_.pop_front();
        return m;
      }
      if (ended_) return ending_;
      if (Clock::now() >= end) return {WsRead::timeout, {}, {}};
      arrived_.wait_until(lock, end);
      if (queue_.empty() && !ended_ && Clock::now() >= end) return {WsRead::timeout, {}, {}};
    }
  }

  void watch_silence(std::chrono::milliseconds ping_after, std::chrono::milliseconds) override {
    // Pongs are invisible here and pings cannot be asked for, so a quiet but living platform looks like a dead
    // one: the limit is left to the system, whose keep-alive frames fail on a dead link and end the receive.
    DWORD interval = static_cast<DWORD>(std::max<long long>(15'000, ping_after.count()));
    std::lock_guard handles(handle_mutex_);
    if (session_)
      ::WinHttpSetOption(session_.get(), WINHTTP_OPTION_WEB_SOCKET_KEEPALIVE_INTERVAL, &interval, sizeof interval);
  }

  void close() noexcept override {
    {
      std::lock_guard lock(mutex_);
      if (closing_) return;
      closing_ = true;
    }
    // The close frame, then a moment for the peer's answer, then the handles (which ends a receive still
    // waiting).
    ::WinHttpWebSocketShutdown(socket_.get(), WINHTTP_WEB_SOCKET_SUCCESS_CLOSE_STATUS, nullptr, 0);
    {
      std::unique_lock lock(mutex_);
      arrived_.wait_for(lock, std::chrono::seconds(1), [this] { return ended_; });
    }
    std::lock_guard handles(handle_mutex_);
    socket_.reset();
    connection_.reset();
    session_.reset();
  }

 private:
  void receive_loop() {
    std::string message;
    std::vector<char> buffer(64 * 1024);
    for (;;) {
      HINTERNET socket = nullptr;
      {
        std::lock_guard handles(handle_mutex_);
        socket = socket_.get();
      }
      if (socket == nullptr) return finish({WsRead::closed, {}, "closed"});
      DWORD got = 0;
      WINHTTP_WEB_SOCKET_BUFFER_TYPE type{};
      const DWORD rc = ::WinHttpWebSocketReceive(socket, buffer.data(), static_cast<DWORD>(buffer.size()), &got, &type);
      if (rc != NO_ERROR) {
        bool closing = false;
        {
          std::lock_guard lock(mutex_);
          closing = closing_;
        }
        if (closing) return finish({WsRead::closed, {}, "closed"});
        return finish({WsRead::error, {}, winhttp::error_text(rc)});
      }
      if (type == WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE) {
        USHORT status = 0;
        std::vector<char> reason(WINHTTP_WEB_SOCKET_MAX_CLOSE_REASON_LENGTH + 1, '\0');
        DWORD reason_length = 0;
        ::WinHttpWebSocketQueryCloseStatus(socket, &status, reason.data(), static_cast<DWORD>(reason.size()),
                                           &reason_length);
        return finish({WsRead::closed, {}, std::string(reason.data(), reason_length)});
      }
      message.append(buffer.data(), got);
      if (message.size() > max_message_) {
        ::WinHttpWebSocketShutdown(socket, 1009, nullptr, 0);
        return finish({WsRead::error, {}, "message too big"});
      }
      const bool text = type == WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE;
      const bool binary = type == WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE;
      if (!text && !binary) continue;  // a fragment: the rest follows
      std::lock_guard lock(mutex_);
      queue_.push_back(text ? WsMessage{WsRead::text, std::move(message), {}} : WsMessage{WsRead::other, {}, {}});
      message.clear();
      arrived_.notify_all();
    }
  }

  void finish(WsMessage ending) {
    std::lock_guard lock(mutex_);
    ended_ = true;
    ending_ = std::move(ending);
    arrived_.notify_all();
  }

  std::mutex handle_mutex_;  // the handles, between close() and the receiver picking up the socket
  Handle session_, connection_, socket_;
  const std::size_t max_message_;
  std::thread receiver_;

  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<WsMessage> queue_;
  bool ended_ = false;
  bool closing_ = false;
  WsMessage ending_;
};

}  // namespace

boost::system::result<std::unique_ptr<WsSession>, std::string> connect_websocket(const std::string& url,
                                                                                 const std::string& cookie,
                                                                                 const std::string& origin,
                                                                                 const WsOptions& options) {
  auto parts = parse_url(url);
  if (!parts) return {boost::system::in_place_error, "Failed to build WS request: " + parts.error()};
  if (parts->scheme != "ws" && parts->scheme != "wss") {
    return {boost::system::in_place_error, "Failed to build WS request: unsupported scheme " + parts->scheme};
  }
  if (!options.ca_file.empty()) {
    return {boost::system::in_place_error,
            "A certificate authority file (" + options.ca_file +
                ") is not supported on Windows: add the authority to the Windows certificate store instead"};
  }
  const bool secure = parts->scheme == "wss";
  Handle session = winhttp::open_session({});
  if (!session) return {boost::system::in_place_error, winhttp::error_text(::GetLastError())};
  // Keep-alive frames as often as Windows allows: the only sign a dead link can give here (watch_silence).
  DWORD keep_alive = 15'000;
  ::WinHttpSetOption(session.get(), WINHTTP_OPTION_WEB_SOCKET_KEEPALIVE_INTERVAL, &keep_alive, sizeof keep_alive);
  Handle connection(::WinHttpConnect(session.get(), winhttp::widen(parts->host).c_str(), parts->port, 0));
  if (!connection) return {boost::system::in_place_error, winhttp::error_text(::GetLastError())};
  const std::wstring target = winhttp::widen(parts->target);
  Handle request(::WinHttpOpenRequest(
      connection.get(), L"GET", target.c_str(), nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
      (secure ? WINHTTP_FLAG_SECURE : 0) | WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY));
  if (!request) return {boost::system::in_place_error, winhttp::error_text(::GetLastError())};
  winhttp::prepare_request(request.get(), is_loopback_host(parts->host));
  const int connect_ms = static_cast<int>(options.connect_timeout.count());
  ::WinHttpSetTimeouts(request.get(), connect_ms, connect_ms, connect_ms, connect_ms);
  if (!::WinHttpSetOption(request.get(), WINHTTP_OPTION_UPGRADE_TO_WEB_SOCKET, nullptr, 0)) {
    return {boost::system::in_place_error, winhttp::error_text(::GetLastError())};
  }
  const std::wstring headers =
      L"Cookie: " + winhttp::widen(cookie) + L"\r\nOrigin: " + winhttp::widen(origin) + L"\r\n";
  ::WinHttpAddRequestHeaders(request.get(), headers.c_str(), static_cast<DWORD>(headers.size()),
                             WINHTTP_ADDREQ_FLAG_ADD);
  if (!::WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
      !::WinHttpReceiveResponse(request.get(), nullptr)) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_WINHTTP_TIMEOUT)
      return {boost::system::in_place_error, std::string("WebSocket upgrade timed out")};
    return {boost::system::in_place_error, winhttp::error_text(code)};
  }
  DWORD status = 0;
  DWORD size = sizeof status;
  ::WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                        WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
  if (status != 101) {
    return {boost::system::in_place_error,
            "The WebSocket handshake was declined by the remote peer (HTTP " + std::to_string(status) + ")"};
  }
  // Receives wait as long as they must; read() has its own time-outs.
  ::WinHttpSetTimeouts(request.get(), connect_ms, connect_ms, connect_ms, 0);
  Handle socket(::WinHttpWebSocketCompleteUpgrade(request.get(), 0));
  if (!socket) return {boost::system::in_place_error, winhttp::error_text(::GetLastError())};
  request.reset();
  return std::unique_ptr<WsSession>(std::make_unique<WinHttpSession>(std::move(session), std::move(connection),
                                                                     std::move(socket), options.max_message));
}

}  // namespace ostrevan::dxtrade
