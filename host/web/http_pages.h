// The pages of deckhost's web server: which handler answers which path, who may see it, the
// navigation column, and the frame that framed pages are wrapped in.
//
// A request is dispatched in this order: a registered page whose path equals the request path;
// else a path starting with /acl (the engine's configuration pages, for logged-in users only);
// else a static file below the web folder (webfiles/ next to the program), which needs no login.
//
// Pages are registered by path (at most 31 characters; a second registration of the same path
// replaces handler, argument and flags). A page may ask for the frame (Http_PageBegin before its
// handler, Http_PageEnd after) and for a login (user or admin, Basic authentication against the
// access file of http_auth.h). Pages are never removed.
//
// The navigation table holds at most 64 links kept sorted by their order; links of equal order
// keep the order in which they were added. Group and title are stored HTML-escaped.
//
// Locking: the page list and the link table share one short lock of their own, taken only to look
// up or copy an entry and never held while a handler runs or while anything is sent. So a handler
// that waits for another thread (a script page waiting for the window thread) cannot block that
// thread's Http_Register or Http_AddLink. Every call here may come from any thread, except the
// ones taking an HttpConn, which belong to the server thread.
#pragma once

#include <cstdint>

#include "host/web/http.h"

// A page handler: the argument given at registration and the connection being served.
using HttpPageFn = void (*)(void* arg, HttpConn* conn);

inline constexpr size_t kHttpPagePathMax = 31;
inline constexpr size_t kHttpLinkCount = 64;

// Registers handler under path (cut to 31 characters), or updates the page of that path. False
// when path or handler is null or the entry cannot be stored (nothing is registered then).
bool Http_Register(const char* path, bool frame, bool auth, HttpPageFn handler, void* arg);

// Inserts a navigation link after every link of the same or a lower order. Nothing happens when
// any text is null or href is empty; a full table logs at level 4 and drops the link.
void Http_AddLink(const char* href, const char* group, const char* title, int32_t order);

// True when the request logged in as user or admin; otherwise the 401 answer has been sent.
[[nodiscard]] bool Http_CheckAuth(HttpConn* conn);
// True when the request carried Basic credentials at all; otherwise the 401 answer has been sent.
[[nodiscard]] bool Http_RequireCredentials(HttpConn* conn);
// "401 Unauthorized" with the Basic challenge of realm quenda, no body.
void Http_Send401(HttpConn* conn);

// The page frame around a page's own output (head, navigation column; footer).
void Http_PageBegin(HttpConn* conn);
void Http_PageEnd(HttpConn* conn);

// Serves the request just read; installed into the server core with Http_SetDispatch.
void Http_Dispatch(HttpConn* conn);

// The folder static files are served from; empty or null restores the default, the folder
// webfiles next to the program. Tests point it at a folder of their own.
void Http_SetWebFolder(const char* folder);
