// The engine's entry (see engine_main.h).
#include "mixlogic/runtime/engine_main.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "common/platform/child_link.h"
#include "common/platform/log.h"
#include "common/platform/sys.h"
#include "mixlogic/runtime/layer.h"
#include "mixlogic/runtime/svsr.h"
#include "mixlogic/runtime/uis.h"

int mixlogic_run(std::span<c_layer* const> extra_layers) {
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
    // Until the link is open the sink writes to stderr; from then on every line reaches the
    // host, whichever thread logs it.
    Log_SetSink(&host_log_sink);

    if (!g_svsr.set_layer(&g_uis)) {
        std::fprintf(stderr, "mixlogic: cannot register layer %s\n", layer_name(kLayerUil));
        return 2;
    }
    for (c_layer* layer : extra_layers) {
        if (!layer || !g_svsr.set_layer(layer)) {
            std::fprintf(stderr, "mixlogic: cannot register layer %s\n",
                         layer ? layer_name(layer->m_layer_id) : "(none)");
            return 2;
        }
    }

    if (g_svsr.open()) {
        host_log(quenda::kLogInfo, "Ver. %s started", kMixlogicVersion);
        while (g_uis.keep_running()) usleep(100 * 1000);
        g_svsr.close();
    }
    std::printf("main::exiting\n");
    std::fflush(stdout);
    return 0;
}
