// What the Windows benchmarks share: Plugin.dll loaded as a host loads it,
// one host window on the main thread, the box closed as soon as it shows,
// the stand-in unarc.dll set to replay "filename" events, and the wait loop;
// for the benchmarks with FreeArc's own unarc.dll, the library bound and
// paths made as the plug-in makes them.
// The window, the box closer and the loop are the shared host layer's
// (tools/host_support).
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "extraction/unarc.h"
#include "host_support/pump.h"
#include "support/plugin_library.h"
#include "process_figures.h"

using BenchPlugin = PluginEntryPoints;

// Loads the Plugin.dll beside the program; false when it cannot.
bool LoadBenchPlugin(BenchPlugin& plugin);

// Lets go of the copy and waits (pumping) until it has unloaded: its job is
// then over. False after timeoutMs.
bool UnloadAndWait(BenchPlugin& plugin, DWORD timeoutMs = 600000);

// The host window. Its procedure reads each statement's bytes (as a host
// must, to find their end), counts it, and calls the observer, if any, with
// the count and the statement.
using StatementObserver = void (*)(std::uint64_t count, const char* statement);
HWND CreateBenchWindow(StatementObserver observer = nullptr);
std::uint64_t StatementsReceived();
std::uint64_t StatementBytesRead();
void ResetStatementCount();

// Every box on the main thread is closed as soon as it shows.
void CloseBoxesOnThisThread();

// The one wait loop: sleeps until a message or 50 ms, handles whatever came,
// until done() holds. Both sides of a comparison wait with it.
inline void WaitPumping(const std::function<bool()>& done) { host_support::PumpUntil(done, INFINITE, 50); }

// Sets the stand-in to replay count "filename" events in the extraction
// pass (and report count files in the listing), and makes the small file it
// needs as the archive. Returns the archive's path.
std::string PrepareReplay(std::uint32_t count);

// One job through the loaded copy: archive and destination given, Extract
// called (the box closes itself). Returns once Extract has.
void StartJob(const BenchPlugin& plugin, HWND window, const std::string& archive);

// Bytes in MiB, for the printed figures.
double Mebibytes(std::uint64_t bytes);

// The middle value (the mean of the two middle ones for an even count).
double Median(std::vector<double> values);

// The folder of the running program, without a trailing backslash.
std::string ProgramFolder();

// --- FreeArc's own unarc.dll, called straight ---------------------------------------

// The library at path loaded and its FreeArcExtract found; null when either
// fails. It stays loaded: its calls leave threads behind.
FreeArcExtractFunction BindUnarc(const std::string& path);

// A path as the plug-in hands it to the library: made absolute, its short
// form where the volume has one, in UTF-8.
std::string LibraryPathOf(const std::string& ansiPath);

// The callback that answers every event with 0 (go on).
std::int32_t __stdcall AnswerGoOn(const char*, std::int32_t, std::int32_t, const char*);
