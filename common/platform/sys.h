// Platform start for both programs.
//
// `Sys_Init` runs first, on the main thread, before any other thread exists: it fixes the clock
// base (clock.h), resolves the data folder (data_folder.h) and ignores SIGPIPE so that a peer
// that goes away shows up as a failed send, never as a signal (every send also passes
// MSG_NOSIGNAL). There is no socket library to start on Linux. Calling it again is harmless:
// the clock base stays, the data folder is resolved again.
#pragma once

void Sys_Init();
