// The extraction job: Extract starts it, a worker thread runs the listing and
// the extraction pass through FreeArcExtract, Exit asks it to stop.
#pragma once

#include <cstdint>

#include "platform/seam.h"

inline constexpr std::uint32_t ShortPathBufferSize = 261;  // MAX_PATH + 1

// "коннектю" in Windows-1251, shown as it is by the information box.
inline constexpr char InfoBoxText[] = "\xEA\xEE\xED\xED\xE5\xEA\xF2\xFE";

// One job, handed to its worker: its own copy of the two paths, so a later
// Extract cannot change them under it, its place in the queue of jobs, and
// the module reference that keeps the plug-in loaded while it runs.
struct ExtractionJob {
    char* ArchivePath;     // short form of the archive's path
    char* DestinationDir;  // short form of the destination folder
    std::uint32_t Ticket;
    void* Module;
};

// The short form of a path; the path as given when it has none (it does not
// exist yet, or its short form does not fit the 261-byte buffer).
char* ShortPathOf(const char* path);

// True for an existing file; false for a folder, a missing path or "".
bool FileExistsAsFile(const char* path);

// Shows the box, then takes the archive (history slot 1) and the destination
// (slot 0), and starts the worker. Returns without waiting for it.
void StartExtraction();

// Raises the stop flag. The running job, and every later one, is answered
// with the stop code from its next callback on.
void RequestStop();

// The worker thread's procedure; waits its turn behind earlier jobs.
unsigned long PLATFORM_STDCALL ExtractWorker(void* job);
