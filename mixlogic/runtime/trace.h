// The engine's console traces: per-request diagnostic lines on mixlogic's stdout that never hold
// up the transaction that writes them.
//
// The traces ("acl->rpl: ...", "return false", the host link's per-frame lines) are written from
// transactions that serve the console in real time. stdout is a log file or a pipe that may be
// slow or full, and a transaction blocked in write(2) would stall a fader or a key. So a trace is
// only formatted into a bounded in-memory buffer (1 MiB) under a short mutex, and one writer
// thread ("trace writer") drains that buffer to descriptor 1 with write(2).
//
// Invariants: lines leave in the order they entered the buffer (so each thread's lines keep
// their order); a line is either written whole or dropped whole. When the buffer cannot take a
// line, the line is dropped and counted; once there is room again, "trace: %u lines dropped\n"
// is written ahead of the next line (or by the writer once it has drained everything), so a gap
// in the traces is always visible.
//
// Ownership and lifetime: the buffer and the writer thread belong to this module and live until
// the process ends; they are never destroyed, so a trace from a thread that outlives static
// destruction is still safe. The writer is started by `engine_trace_start` or by the first
// trace. The module's mutex is a leaf: nothing else is taken while it is held (in particular the
// writer's own start-up log line, which may come back here through the host link, is logged
// without it).
#pragma once

#include <cstddef>
#include <cstdint>

// The writer wakes for the first line that finds the buffer empty and then writes out everything
// that came meanwhile in one go, so a burst of traces costs it one wake-up, not one per line.

// Capacity of the trace buffer.
inline constexpr size_t kTraceBufferSize = size_t(1) << 20;

// Formats one trace (printf rules, cut to 4095 characters) into the buffer and returns at once.
void engine_trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The same at Debug level: the per-message traces of the host link and of the link to the mixing
// engine, written only when the engine's log level (below) is Debug.
void engine_trace_debug(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The engine's log level, 0 (Emergency) to 7 (Debug): traces and log lines above it are not
// written (log lines: neither to stderr nor to the host). Default 6 (Informational): start-up,
// errors, link state changes and the start line, without the per-thread and per-message lines.
// Every engine program takes it from the environment variable QUENDA_ENGINE_LOG_LEVEL at start
// (deckhost's environment reaches mixlogic).
inline constexpr const char* kEngineLogLevelEnv = "QUENDA_ENGINE_LOG_LEVEL";
void engine_set_log_level(int level);  // clamped to 0..7
int engine_log_level();
// Whether lines of that level are written (callers skip formatting costly traces otherwise).
bool engine_log_enabled(int level);
// The level a text names ("0".."7"), or -1 for anything else.
int engine_parse_log_level(const char* text);
// Starts the writer thread if it is not running; true when it runs.
bool engine_trace_start();
// Waits until everything buffered before the call has been written to descriptor 1, at most
// timeout_ms. True when it all went out. Called where the engine ends (the exit paths), so that
// the last traces reach the log.
bool engine_trace_flush(uint32_t timeout_ms = 1000);
// Lines dropped since the start because the buffer was full (diagnostics, tests).
uint64_t engine_trace_dropped_total();
