// The project's version, the one both programs print for --version and deckhost writes into the
// engine's log at each start. Defined once, as the version of the top CMake project; only
// version.cpp is built with it, so a new version rebuilds one file.
#pragma once

// "0.1": the text, no program name.
const char* Quenda_Version();
