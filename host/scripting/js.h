// deckhost's script host as the rest of the program sees it: start and end, calls of global
// script functions by name, replies to waiting requests and the timer tick.
//
// Everything here runs on the window thread, except that the HTTP server thread may take the
// script lock (js_internal.h) to reach the engine. Until Js_HostInit has succeeded every call is a
// harmless no-op that reports failure.
#pragma once

#include <cstddef>

#include "host/runtime/host_main.h"

struct CommMsg;

// Starts the engine, defines the script objects and loads scripts/scripts.def (relative to the
// working folder) and the files it lists. False when the engine could not be started; a script
// that fails to load is logged and does not fail the start.
bool Js_HostInit();
// Ends the host: drops every suspended call and timeout and destroys the engine context. Called
// when deckhost ends (and between tests); the host may be started again afterwards.
void Js_HostShutdown();
bool Js_HostRunning();

// Calls the global script function `name` on a free script thread with arguments built from
// `format` (one character per argument: b d i u f s O C M W; see ScriptArg). True when the call
// completed or suspended.
bool Js_CallFunction(const char* name, const char* format, const ScriptArg* args, size_t count);

// Offers an engine message as the reply of a waiting host.sendCmsgRq; true when a waiting call
// took it (the message is then not for onRecvMsg).
bool Js_CmsgReply(const CommMsg* msg);

// Resumes calls whose sleep or wait has run out and fires due timeouts. Called by the main loop
// after every pass.
void Js_Tick();

// Fills the script fields of hooks (script calls, replies, tick, start with the call of initGUI),
// leaving the others as they are.
void Js_InstallHooks(HostHooks* hooks);
