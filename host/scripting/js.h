// deckhost's script host as the rest of the program sees it: the ScriptHost object
// (script_host.h: what it owns, its thread and its lock) and the binding of the main loop's hooks
// to it.
//
// Everything here runs on the window thread.
#pragma once

#include "host/runtime/host_main.h"
#include "host/scripting/script_host.h"

// Fills the script fields of hooks (script calls, replies, tick, start with the call of initGUI,
// end) with calls of host, leaving the others as they are. host stays the caller's and must
// outlive the main loop; the hooks drive the last host bound here.
void Js_InstallHooks(HostHooks* hooks, ScriptHost* host);
