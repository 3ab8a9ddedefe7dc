// deckhost's composition: the one place that knows every part of the program and puts them
// together. The runtime (host/runtime) is the bottom and knows none of the parts above it; the
// main loop reaches each of them only through a hook of HostHooks, and this file fills them in.
//
// Ownership: each part keeps its own state (the web server its thread and page table, the
// modules their manager, the script host its context); the parts that are objects are held by
// one App that the program's entry owns. It hands the parts to each other where one needs
// another: the page dispatcher to the server core, the module list to the script host.
//
// Thread: the program entry's, before Host_Main starts; the hooks it returns then run at the
// places in the start-up order that host_main.h gives for each.
#pragma once

#include "host/modules/mod_manager.h"
#include "host/runtime/host_main.h"
#include "host/scripting/script_host.h"

// The parts of deckhost that are objects, made once by the program's entry and alive until the
// main loop has returned.
struct App {
    ModManager modules;
    ScriptHost scripts;
};

// The main loop's hooks with the script host, the window, the modules and the web server in.
HostHooks App_Hooks(App& app);
