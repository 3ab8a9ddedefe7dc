// The data folder: where configuration, logs, scripts and user files of both programs live.
//
// An installation that runs from a folder holding config.ini keeps its data in the user's data
// folder, ${XDG_DATA_HOME:-$HOME/.local/share}/Ossin/Halvane (created when missing); anything else
// (a development tree, a test run) uses the working folder ".". Callers build paths as
// Sys_DataFolder() + "/" + relative path.
//
// The path is resolved once at start (`Sys_Init`, or the engine's start-up) before any other
// thread exists and is read-only afterwards, so reads need no lock. It is at most
// kSysDataFolderMax - 1 characters.
#pragma once

#include <cstddef>

inline constexpr size_t kSysDataFolderMax = 260;

// Resolves and stores the data folder; see above.
void Sys_InitDataFolder();
// The stored path; "." until Sys_InitDataFolder has run.
const char* Sys_DataFolder();
