// mixlogic's entry. The engine lives on its link to deckhost: it is started with one end of a
// local seqpacket pair (QUENDA_PIPE_FD) and ends, with exit code 0, as soon as that link fails.
// Without a link there is nobody to serve, so it says so and stops. The start-up itself is the
// engine library's (mixlogic/runtime/engine_main.h), shared with the test builds of the engine;
// this program adds the console logic: layer 2 in the supervisor's table, and its restore
// routines, which the supervisor runs when the mixing engine registers or comes back.
#include "mixlogic/logic/acl.h"
#include "mixlogic/runtime/engine_main.h"
#include "mixlogic/runtime/svsr.h"

int main() {
    svsr_set_console_hooks({[] { g_acl.restore_rpl(); }, [] { g_acl.restore_rpl_maps(); }});
    c_layer* const layers[] = {&g_acl};
    return mixlogic_run(layers);
}
