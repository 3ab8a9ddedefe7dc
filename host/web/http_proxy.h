// The /acl proxy: deckhost's web server hands every /acl request of a logged-in browser to the
// engine's own web services, which listen on the loopback address only. An admin login goes to
// the administrator's service (port 8081, which adds the debug views), a user login to the user's
// service (port 8080). The engine learns who asks from the User-Agent "Quenda/<login name>".
//
// What goes to the engine: method and URL exactly as the browser sent them (path and query, not
// decoded), Host and Referer when the browser gave them, and the body (held whole, or a multipart
// upload streamed from the browser's connection piece by piece, so memory stays flat).
//
// What comes back: the engine's status, its content type, its Location and Content-Disposition
// lines, and the body; every other header line of the engine stays behind. An answer carrying
// "Quenda-Page: true" is wrapped in deckhost's page frame (Http_PageBegin / Http_PageEnd).
//
// Nothing here waits without a bound: connecting to the engine, every send to it and every read
// from it have the connection's time-out, as the browser side has.
//
// Runs on the server thread with the connection being served; the only shared state is the pair
// of engine ports (atomics, changed by tests only).
#pragma once

#include <cstdint>

#include "common/net/net.h"
#include "host/web/http.h"
#include "host/web/http_auth.h"

inline constexpr uint16_t kHttpEngineUserPort = 8080;
inline constexpr uint16_t kHttpEngineAdminPort = 8081;

// Forwards the request to the engine web service at engine, as login (the User-Agent's suffix),
// and relays the answer. False when nothing was answered yet and the caller must answer: the
// engine cannot be reached, does not answer with an HTTP status line, or stalls before its head
// is complete. Once the head has gone to the browser the result is true whatever happens later.
[[nodiscard]] bool Http_Proxy(HttpConn* conn, const NetAddr* engine, const char* login);

// Http_Proxy to 127.0.0.1 at the port of role (admin: the administrator's service, user: the
// user's). False for kNone, as for a failed forward.
[[nodiscard]] bool Http_ProxyForRole(HttpConn* conn, HttpRole role);

// The engine ports used by Http_ProxyForRole; 0 restores that role's default. For tests, which
// stand a server of their own on an ephemeral port in for the engine.
void Http_SetProxyPorts(uint16_t user_port, uint16_t admin_port);
