// deckhost's composition (see app.h). In start-up order, as Host_Main runs the hooks:
//   can_start      CAN over TCP (after the settings, the logs and the protocol log)
//   web_pages      the page dispatcher into the server core, then the log pages
//   modules_start  the module manager
//   web_start      the thread "HTTP server", then the setup pages
//   script_host_init (the script host installs its own calls from inside it)
// and at the end: script host, window, modules, CAN over TCP, then (after the fader thread)
// the web server's thread.
#include "host/app.h"

#include "host/gui/gui.h"
#include "host/gui/gui_win.h"
#include "host/modules/mod.h"
#include "host/modules/tcpcan.h"
#include "host/scripting/js.h"
#include "host/scripting/js_host_obj.h"
#include "host/web/http.h"
#include "host/web/http_pages.h"
#include "host/web/log_pages.h"
#include "host/web/setup_pages.h"

namespace {

// Window thread, before the module manager: the page table serves what the server core reads,
// and the log pages are in before the first request can come.
void WebPages() {
    Http_SetDispatch(&Http_Dispatch);
    LogPages_Register();
}

// Window thread, after the module manager. A server that cannot start has logged why; deckhost
// runs on without its pages.
void WebStart() {
    Http_Start();
    Setup_Init();
}

}  // namespace

HostHooks App_Hooks(App& app) {
    HostHooks hooks;
    // The script host starts inside Host_Main, after the services its natives call.
    Js_InstallHooks(&hooks, &app.scripts);
    // host.getVerInfo lists the control modules; the module manager keeps that list.
    app.scripts.SetModuleListSource([] { return Mod_ListText(64); });
    hooks.window_pump = GuiWin_LoopPump;
    hooks.gui_end = Gui_Shutdown;
    hooks.can_start = [] { TcpCan_Init(); };
    hooks.modules_start = [] { Mod_Init(); };
    hooks.modules_end = [] {
        Mod_Shutdown();
        TcpCan_Shutdown();
    };
    hooks.web_pages = WebPages;
    hooks.web_start = WebStart;
    hooks.web_end = Http_Stop;
    return hooks;
}
