// Where `host.getVerInfo` gets its lines: the list of control modules (one line per module with
// type, id, hardware and firmware version and date, and the GPIO interface line) belongs to the
// module manager, which the script object must not reach into. The module side hands a source to
// the script host at start (ScriptHost::SetModuleListSource); until it does, scripts see an empty
// list.
//
// The source is a plain function that returns a fresh copy of the lines each time, so nothing the
// script host keeps can point into the module manager's state; it takes whatever locks the module
// side needs itself. It is called on the window thread, inside a script call.
#pragma once

#include <string>
#include <vector>

using JsModuleListSource = std::vector<std::string> (*)();
