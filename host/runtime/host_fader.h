// Starting and stopping the thread "Host fader process" (host_fader.cpp); Host_Main's own.
//
// The thread takes fader events from the fader queue, sends the levels to the engine under
// Comm_Lock (the only lock it takes) and posts kHostMsgFader when a fader gets a level or loses
// it. Start after the fader queue is open; Stop before it closes. Both run on the window thread.
#pragma once

// Starts the thread; false (logged) when it cannot be started.
bool HostFader_Start();
// Ends the thread and waits for it; nothing when it is not running.
void HostFader_Stop();
