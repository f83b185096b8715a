#pragma once
// Who may use browser mode: the checks every HTTP request and WebSocket upgrade passes before anything is
// served. Pure; any thread.
//
// Browser mode exposes trading commands to anything that can reach the socket, so a request must
//  - come from a loopback address (the socket is bound to 127.0.0.1 as well);
//  - name the server by the address it listens on: Host exactly "127.0.0.1:<port>" or "localhost:<port>"
//    (so a foreign DNS name pointed at 127.0.0.1 is refused: no DNS rebinding);
//  - carry no Origin, or the server's own origin ("http://127.0.0.1:<port>" / "http://localhost:<port>")
//    (so no other web site can drive the page's commands from a visitor's browser);
//  - start its path with "/<token>/", the secret of this launch (compared in constant time).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrevan {

struct AccessRequest {
  bool peer_is_loopback = false;
  std::string_view host;                   // the Host header ("" when missing)
  std::optional<std::string_view> origin;  // the Origin header when present
  std::string_view target;                 // the request target, e.g. "/<token>/index.html?x=1"
};

struct AccessDecision {
  enum class Kind { allow, redirect, refuse } kind = Kind::refuse;
  std::string path;    // allow: the path below the token ("" for the folder itself, "index.html", "ws", ...)
  std::string reason;  // refuse: why (for the response text and the debug log; never the token)
};

AccessDecision check_access(const AccessRequest& request, std::uint16_t port, std::string_view token);

// Equal texts, in time independent of where they differ.
bool same_secret(std::string_view a, std::string_view b) noexcept;

}  // namespace ostrevan
