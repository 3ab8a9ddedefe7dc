// The setup pages of the device that runs deckhost. For now they are the web passwords: the
// password section of /setup and its form handler /setpass.
//
// A user login may change only the user password; only an admin login may change the admin
// password. Both fields of a form must be filled in and equal, or nothing changes. Passwords come
// from the POST body only, never from the query, so a link cannot change them; they are never
// logged or written into a page.
//
// Threads: the handlers run on the thread "HTTP server"; Setup_Init on whichever thread composes
// the program (deckhost: the window thread at start-up). The passwords themselves live in
// http_auth.h behind its lock.
#pragma once

#include "host/web/http.h"

// Registers /setup and /setpass (both need a login; /setup is framed). Called once at start,
// after the page dispatcher is in.
void Setup_Init();

// The handlers, for the page table; HTTP server thread.
void Setup_Page(void* arg, HttpConn* conn);
void Setup_SetPass(void* arg, HttpConn* conn);
