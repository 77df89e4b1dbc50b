// The extraction job: Extract starts it, a worker thread runs the listing and
// the extraction pass through FreeArcExtract, Exit asks it to stop.
#pragma once

#include <cstdint>

#include "extraction/job_outcome.h"
#include "platform/seam.h"

// "коннектю" in Windows-1251, shown as it is by the information box.
inline constexpr char InfoBoxText[] = "\xEA\xEE\xED\xED\xE5\xEA\xF2\xFE";

// One job, handed to its worker: its own copy of the two paths, so a later
// Extract cannot change them under it, its place in the queue of jobs, and
// the module reference that keeps the plug-in loaded while it runs.
struct ExtractionJob {
    char* ArchivePath;     // as the library takes it: absolute, short where possible, UTF-8
    char* DestinationDir;  // the same
    std::uint32_t Ticket;
    void* Module;
};

// True for an existing file; false for a folder, a missing path or "".
bool FileExistsAsFile(const char* utf8Path);

// Shows the box, then takes the archive (history slot 1) and the destination
// (slot 0), and starts the worker. Returns without waiting for it.
void StartExtraction();

// The worker thread's procedure; waits its turn behind earlier jobs.
unsigned long PLATFORM_STDCALL ExtractWorker(void* job);
