// The engine's entry: everything `main` of mixlogic does, as a function, so that a test build of
// the engine can run the same start-up with extra layers of its own in the table.
//
// mixlogic_run starts the platform, checks that the engine was given its link to deckhost
// (without one it says so on stderr and returns 2: there is nobody to serve), sends every log
// line of the engine to the host, registers the host link and the extra layers with the
// supervisor and opens it (which opens the host link and starts its reader), logs the start
// line, and then idles. The process normally ends inside the host link, with exit code 0, when
// the link to deckhost fails; the function returns only if the supervisor cannot open (0, after
// "main::exiting") or a layer cannot be registered (2).
//
// Runs on the program's main thread, which becomes transaction slot 0; call it once.
#pragma once

#include <span>

class c_layer;

// The version the start line names.
inline constexpr const char* kMixlogicVersion = "1.0.9";

int mixlogic_run(std::span<c_layer* const> extra_layers = {});
