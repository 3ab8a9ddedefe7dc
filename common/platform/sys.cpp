// Platform start (see sys.h).
#include "common/platform/sys.h"

#include <csignal>

#include "common/platform/clock.h"
#include "common/platform/data_folder.h"

// Readies process-wide state in a fixed order: clock, data folder, then the SIGPIPE disposition.
void Sys_Init() {
    quenda::platform_detail::ClockStart();
    Sys_InitDataFolder();
    std::signal(SIGPIPE, SIG_IGN);
}
