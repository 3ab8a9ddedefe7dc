// The engine's entry (see engine_main.h).
#include "mixlogic/runtime/engine_main.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
#include "common/util/str.h"
#include "mixlogic/profiles/xfg.h"
#include "mixlogic/runtime/engine_graph.h"
#include "mixlogic/runtime/layer.h"
#include "mixlogic/runtime/svsr_store.h"
#include "mixlogic/runtime/trace.h"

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
    Log_SetSink(&host_log_sink);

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
    host_log(quenda::kLogInfo, "Ver. %s started", kMixlogicVersion);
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
