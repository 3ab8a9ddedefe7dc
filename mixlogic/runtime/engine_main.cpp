// The engine's entry (see engine_main.h).
#include "mixlogic/runtime/engine_main.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/platform/child_link.h"
#include "common/platform/data_folder.h"
#include "common/platform/log.h"
#include "common/platform/sys.h"
#include "common/platform/thread.h"
#include "common/util/str.h"
#include "common/util/version.h"
#include "mixlogic/profiles/xfg.h"
#include "mixlogic/runtime/engine_graph.h"
#include "mixlogic/runtime/layer.h"
#include "mixlogic/runtime/svsr.h"
#include "mixlogic/runtime/svsr_store.h"
#include "mixlogic/runtime/svsr_tasks.h"
#include "mixlogic/runtime/trace.h"
#include "mixlogic/runtime/uis.h"

int import_legacy_ini(const char* path) {
    if (!path) return 0;
    FILE* file = std::fopen(path, "rbe");
    if (!file) return 0;
    c_cfg_store& store = svsr_store();
    char line[1024];
    char key[32];
    char value[256];
    while (Str_ReadConfigLine(sizeof line, file, line)) {
        if (!parse_key_value(line, key, value)) continue;
        if (std::strcmp(key, "rsc_addr") == 0) {
            store.set_str("general", "engine_addr", value);
        } else if (std::strcmp(key, "startup_profile_id") == 0) {
            store.set_int("general", "startup_show", int32_t(std::strtoul(value, nullptr, 0)));
        } else if (std::strcmp(key, "use_ntp") == 0) {
            store.set_int("general/NTP", "active", value[0] == 't' ? 1 : 0);
        } else if (std::strcmp(key, "ntp_srv_ip_addr") == 0) {
            store.set_str("general/NTP", "address", value);
        } else if (std::strcmp(key, "ntp_srv_ip_addr2") == 0) {
            store.set_str("general/NTP", "backup", value);
        } else if (std::strcmp(key, "time_zone_shift") == 0) {
            store.set_int("general/NTP", "tz_shift", int32_t(std::strtol(value, nullptr, 10)));
        }
    }
    std::fclose(file);
    // The legacy file is the only copy of these settings until the store holds them durably.
    if (!store.commit()) {
        std::fprintf(stderr, "mixlogic: settings of %s not stored; the file is kept\n", path);
        return -1;
    }
    return ::unlink(path);
}

namespace {

constexpr char kUsage[] =
    "usage: mixlogic [--version | --help]\n"
    "\n"
    "The console engine. deckhost starts it (the mixlogic next to deckhost) and talks to it over\n"
    "the engine link, a local socket whose descriptor it passes in QUENDA_PIPE_FD; mixlogic ends\n"
    "when that link ends. Started without the link, it says so and exits.\n"
    "\n"
    "  --version   print the version and exit\n"
    "  -h, --help  print this help and exit\n"
    "\n"
    "Its output goes to <data folder>/log/mixlogic.log, written by deckhost: every line stamped\n"
    "with the local time, one \"==== mixlogic ... started ====\" line per start, a new file at\n"
    "1 MiB with the three before it kept as mixlogic.log.1 to .3. QUENDA_ENGINE_LOG_LEVEL (0 to\n"
    "7, default 6) sets how much it writes; 7 adds the thread starts and a trace of every message\n"
    "on the links. Data folder: deckhost's (the working folder, or\n"
    "${XDG_DATA_HOME:-$HOME/.local/share}/Ossin/Halvane when the working folder holds a file\n"
    "config.ini). Every setting: docs/SETTINGS.md.\n";

// The engine's supervisor while mixlogic_run serves, for the exit hook (which gets no context).
std::atomic<c_svsr*> s_exit_svsr{nullptr};
std::atomic<uis_exit_fn> s_next_exit{nullptr};

// Where the host link ends the process when deckhost closes the link, the engine's normal end:
// the save-and-load folder goes first, as its task never gets to close the service.
void exit_normally(int status) {
    if (c_svsr* svsr = s_exit_svsr.load()) {
        const std::string dir = svsr->ctl_exchange_dir();
        if (!dir.empty()) ctl_remove_exchange_dir(dir);
    }
    s_next_exit.load()(status);
}

}  // namespace

int mixlogic_options(int argc, char** argv) {
    if (argc <= 1) return -1;
    const char* first = argv[1];
    const bool help = std::strcmp(first, "--help") == 0 || std::strcmp(first, "-h") == 0;
    const bool version = std::strcmp(first, "--version") == 0;
    if (argc == 2 && help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc == 2 && version) {
        std::printf("mixlogic %s\n", Quenda_Version());
        return 0;
    }
    const char* bad = help || version ? argv[2] : first;
    std::fprintf(stderr, "mixlogic: %s '%s'\n\n%s",
                 bad[0] == '-' ? "unknown option" : "unexpected argument", bad, kUsage);
    return 2;
}

int mixlogic_run(c_engine_graph& engine, std::span<c_layer* const> extra_layers,
                 std::span<c_svsr_service* const> web_services) {
    Sys_Init();
    // deckhost decides when the engine ends (by closing the link); a Ctrl-C at deckhost's
    // terminal reaches the whole process group and must not cut the engine short.
    std::signal(SIGINT, SIG_IGN);
    if (pipe_fd_from_env() < 0) {
        std::fprintf(stderr,
                     "mixlogic: no engine link (%s is not set to an open link); mixlogic is "
                     "started by deckhost\n",
                     kPipeFdEnv);
        return 2;
    }

    // Eighty slot threads start at once; their lines are for a debugging session only. The
    // engine's sink (which drops lines above the engine's log level) takes over from here: it
    // writes to stderr until the host link is up.
    Sys_SetThreadLogLevel(quenda::kLogDebug);
    Log_SetSink(&host_log_sink);
    // The console traces get their writer before any transaction can trace.
    engine_trace_start();

    const std::string data = Sys_DataFolder();
    ::mkdir((data + "/logs").c_str(), 0755);
    xfg_init();
    static c_xfg_cfg_store xfg_store;
    svsr_set_store(&xfg_store);
    import_legacy_ini((data + "/config/km.ini").c_str());

    // Until the link is open the sink writes to stderr; from then on every line reaches the
    // host, whichever thread logs it.
    host_log_attach(&engine.host);

    if (!engine.pool.set_layer(&engine.host)) {
        std::fprintf(stderr, "mixlogic: cannot register layer %s\n", layer_name(kLayerUil));
        return 2;
    }
    if (!engine.register_interface_layers()) {
        std::fprintf(stderr, "mixlogic: cannot register layers %s and %s\n", layer_name(kLayerRpl),
                     layer_name(kLayerGpioSvc));
        return 2;
    }
    for (c_layer* layer : extra_layers) {
        if (!layer || !engine.pool.set_layer(layer)) {
            std::fprintf(stderr, "mixlogic: cannot register layer %s\n",
                         layer ? layer_name(layer->m_layer_id) : "(none)");
            return 2;
        }
    }

    svsr_service_cfg services;
    services.enabled = true;
    services.ctl_parent_dir = data + "/exchange";
    if (const int stale = ctl_remove_stale_exchange_dirs(services.ctl_parent_dir))
        Log_Printf(quenda::kLogNotice, "svsr: removed %d exchange folder(s) of an earlier run",
                   stale);
    s_exit_svsr.store(&engine.svsr);
    s_next_exit.store(uis_set_exit_hook(&exit_normally));
    // The graph outlives this function only in its caller's hands: the hook lets go of it.
    struct exit_hook_guard {
        ~exit_hook_guard() {
            uis_set_exit_hook(s_next_exit.load());
            s_exit_svsr.store(nullptr);
        }
    } exit_hook;
    engine.svsr.set_service_cfg(services);
    engine.svsr.set_http_services(web_services.size() > 0 ? web_services[0] : nullptr,
                                  web_services.size() > 1 ? web_services[1] : nullptr);

    if (!engine.pool.open()) {
        std::fprintf(stderr,
                     "mixlogic: the supervisor cannot open (transaction slots, UDP port %u or a "
                     "layer failed)\n",
                     unsigned(services.svsr_port));
        engine_trace("main::exiting\n");
        engine_trace_flush();
        std::fflush(stdout);
        return 1;
    }
    host_log(quenda::kLogInfo, "Ver. %s started", kStartLineVersion);
    // Everything runs on the transactions now. The engine ends with its link to the host, whose
    // end exits the process from the host link; until then this thread only sleeps (a signal
    // that does not end the process wakes it to look again).
    while (engine.host.keep_running()) pause();
    engine.pool.close();
    engine_trace("main::exiting\n");
    engine_trace_flush();
    std::fflush(stdout);
    return 0;
}
