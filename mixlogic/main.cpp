// mixlogic's entry. The engine lives on its link to deckhost: it is started with one end of a
// local seqpacket pair (QUENDA_PIPE_FD) and ends, with exit code 0, as soon as that link fails.
// Without a link there is nobody to serve, so it says so and stops. The start-up itself is the
// engine library's (mixlogic/runtime/engine_main.h), shared with the test builds of the engine.
#include "mixlogic/runtime/engine_main.h"

int main() {
    return mixlogic_run();
}
