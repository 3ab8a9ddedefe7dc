// The engine's entry: everything `main` of mixlogic does, as a function, so that a test build of
// the engine can run the same start-up with extra layers of its own in the table.
//
// mixlogic_run starts the platform (clock, data folder), checks that the engine was given its
// link to deckhost (without one it says so on stderr and returns 2: there is nobody to serve),
// logs thread starts at Debug level from then on, starts the console-trace writer (trace.h; every
// exit path flushes it), removes the save-and-load folders a crashed engine left (svsr_tasks.h)
// and has the normal end (the host link's exit) remove its own, creates the logs folder,
// brings the configuration store up and imports a legacy km.ini into it, sends every log line of
// the engine to the graph's host link, registers the host link, the interface layers and the extra
// layers with the graph's slot pool, enables the supervisor's network services and opens the pool
// (which opens the layers in id order and starts the service tasks), logs the start line, and then
// idles. The process normally ends inside the host link, with exit code 0, when the link to
// deckhost fails; the function returns only if the supervisor cannot open (1, with the reason on
// stderr) or a layer cannot be registered (2).
//
// Runs on the program's main thread, which becomes transaction slot 0; call it once.
#pragma once

#include <span>

class c_engine_graph;
class c_layer;
class c_svsr_service;

// The version text of the start line the engine sends to the host ("Ver. 1.0.9 started"): a fixed
// value of that line, which deckhost's log and pages show, not the program's version (that is
// Quenda_Version(), common/util/version.h, which --version prints).
inline constexpr const char* kStartLineVersion = "1.0.9";

// The command line, read before anything else happens: --help/-h and --version print to stdout
// and give 0; anything else given gives 2 with the usage on stderr; -1 when there are no
// arguments and the engine is to run. Creates no file or folder.
int mixlogic_options(int argc, char** argv);

// engine: the runtime's layers, built by the caller (engine_graph.h) and closed here before the
// function returns. extra_layers: the caller's layers above the runtime (the console logic), wired
// to engine by the caller. web_services: the two configuration web services (ports 8080 and
// 8081), built by the caller (mixlogic/web); fewer start fewer.
int mixlogic_run(c_engine_graph& engine, std::span<c_layer* const> extra_layers = {},
                 std::span<c_svsr_service* const> web_services = {});

// Imports a legacy settings file (key = value lines: rsc_addr, startup_profile_id, use_ntp,
// ntp_srv_ip_addr, ntp_srv_ip_addr2, time_zone_shift) into the store and then deletes it, once
// the store has made the values durable. 0 when there was no file or it was imported and
// deleted; otherwise the failing call's -1 (the file is kept for the next start).
int import_legacy_ini(const char* path);
