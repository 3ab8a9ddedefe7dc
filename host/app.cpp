// deckhost's composition (see app.h). In start-up order, as Host_Main runs the hooks:
//   engine_start   mixlogic, ahead of the scripts that link to it (after the settings and logs)
//   can_start      CAN over TCP (after the settings, the logs and the protocol log)
//   web_pages      the page dispatcher into the server core, then the log pages
//   modules_start  the module manager
//   web_start      the thread "HTTP server", then the setup pages
//   script_host_init (the script host installs its own calls from inside it)
//   ready          the start-up report
// and at the end: script host, window, modules, CAN over TCP, then (after the fader thread)
// the web server's thread.
#include "host/app.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

#include "common/platform/log.h"
#include "host/runtime/comm.h"
#include "host/runtime/protolog.h"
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

// "on 127.0.0.1 port 9995", "on port 8090 (all interfaces)".
std::string Where(uint32_t addr_host_order, uint16_t port) {
    if (addr_host_order == INADDR_ANY) return "on port " + std::to_string(port) + " (all interfaces)";
    char text[INET_ADDRSTRLEN] = "?";
    const in_addr addr{htonl(addr_host_order)};
    inet_ntop(AF_INET, &addr, text, sizeof text);
    return std::string("on ") + text + " port " + std::to_string(port);
}

std::string NotListening(uint16_t port, int error, const char* more) {
    return "NOT listening (port " + std::to_string(port) + (error ? ": " : "") +
           (error ? std::strerror(error) : "") + more + ")";
}

// Window thread, once the start is done: one line that says what is up, which is what
// tools/run.sh waits for and shows. A listener that failed has logged its reason already.
void Ready() {
    const HttpListenState web = Http_ListenState();
    std::string line = "host: ready: web pages ";
    line += web.listening ? Where(INADDR_ANY, web.port)
                          : NotListening(web.port, web.error, "; trying again");
    uint32_t can_addr = 0;
    uint16_t can_port = 0;
    line += "; CAN interfaces ";
    line += TcpCan_Listening(&can_addr, &can_port) ? Where(can_addr, can_port)
                                                    : std::string("NOT listening (see above)");
    const ProtoLogListen plog = ProtoLog_ListenState();
    line += "; protocol log ";
    line += plog.listening ? Where(plog.all_interfaces ? INADDR_ANY : INADDR_LOOPBACK, plog.port)
                           : NotListening(plog.port, plog.error, "");
    line += "; engine link: " + Comm_StateText();
    Log_Printf(quenda::kLogNotice, "%s", line.c_str());
}

}  // namespace

HostHooks App_Hooks(App& app) {
    HostHooks hooks;
    // The script host starts inside Host_Main, after the services its natives call.
    Js_InstallHooks(&hooks, &app.scripts);
    // host.getVerInfo lists the control modules; the module manager keeps that list.
    app.scripts.SetModuleListSource([] { return Mod_ListText(64); });
    hooks.window_pump = GuiWin_LoopPump;
    hooks.window_wait = GuiWin_Wait;
    hooks.window_wake = GuiWin_Wake;
    hooks.gui_end = Gui_Shutdown;
    hooks.engine_start = Comm_StartEngine;
    hooks.can_start = [] { TcpCan_Init(); };
    hooks.modules_start = [] { Mod_Init(); };
    hooks.modules_end = [] {
        Mod_Shutdown();
        TcpCan_Shutdown();
    };
    hooks.web_pages = WebPages;
    hooks.web_start = WebStart;
    hooks.web_end = Http_Stop;
    hooks.ready = Ready;
    return hooks;
}
