// Where `host.getVerInfo` gets its lines: the list of control modules (one line per module with
// type, id, hardware and firmware version and date, and the GPIO interface line) belongs to the
// module manager, which the script object must not reach into. The module side installs a source
// here at start; until it does, scripts see an empty list.
//
// The source is a plain function that returns a fresh copy of the lines each time, so nothing the
// script host keeps can point into the module manager's state; it takes whatever locks the module
// side needs itself. Install it before scripts run (window thread); the pointer is read
// atomically, so a later swap is safe too.
#pragma once

#include <string>
#include <vector>

using JsModuleListSource = std::vector<std::string> (*)();

// Installs the source of the module list; null removes it (empty list again).
void Js_SetModuleListSource(JsModuleListSource source);
