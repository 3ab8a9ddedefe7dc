// mixlogic's entry. The engine lives on its link to deckhost: it is started with one end of a
// local seqpacket pair (QUENDA_PIPE_FD) and ends, with exit code 0, as soon as that link fails.
// Without a link there is nobody to serve, so it says so and stops. The start-up itself is the
// engine library's (mixlogic/runtime/engine_main.h), shared with the test builds of the engine;
// this is where the engine's objects are built and wired: the runtime's layers (engine_graph.h),
// the console logic (layer 2 in the pool's table, handed its connector and host link, and its
// restore routines, which the supervisor runs when the mixing engine registers or comes back) and
// the two configuration web services (mixlogic/web), which the supervisor starts with its other
// services.
#include "mixlogic/logic/acl.h"
#include "mixlogic/runtime/engine_graph.h"
#include "mixlogic/runtime/engine_main.h"
#include "mixlogic/web/km_http_svc.h"

int main(int argc, char** argv) {
    // Before anything is built: --help and --version create nothing.
    if (const int done = mixlogic_options(argc, argv); done >= 0) return done;
    c_engine_graph engine;
    c_acl console(engine.pool, engine.connector, engine.host);
    engine.svsr.set_console_hooks(
        {[&console] { console.restore_rpl(); }, [&console] { console.restore_rpl_maps(); }});
    c_layer* const layers[] = {&console};
    c_km_http_svc pages[2];
    c_svsr_service* const web[] = {&pages[0], &pages[1]};
    return mixlogic_run(engine, layers, web);
}
