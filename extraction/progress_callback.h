// The callback that the extraction library calls during a pass, with the
// stop flag and the two file counters it works on.
#pragma once

#include <cstddef>
#include <cstdint>

#include "extraction/host_statement.h"
#include "extraction/library_call.h"
#include "platform/seam.h"

inline constexpr std::int32_t CallbackStopCode = -127;  // asks the library to end its pass
inline constexpr std::int32_t CallbackCarryOn = 0;      // any answer of 0 or more goes on

// Raises the stop flag (Exit, on the host's thread). The running job, and
// every later one, is answered with the stop code from its next callback on:
// the flag only ever goes from false to true while the library is loaded.
void RequestStop();

// The two counters: set by the worker at the start of a job, changed only by
// the callback after that.
void SetFileCounters(std::int32_t filesDone, std::int32_t filesTotal);
std::int32_t FilesDoneCount();
std::int32_t FilesTotalCount();

// Whether the job's progress goes by bytes (the host asked for it) or by
// files: set by the worker at the start of a job, with the counters; the
// byte figures start again from nothing.
void SetProgressByBytes(bool byBytes);

// The end of a job: by bytes, a job whose every entry was written is at 100
// now, and says so unless it has; a job that ended otherwise stays where it
// was. By files, nothing.
void EndByteProgress(bool everythingWritten);

// The flag, the counters and the pass watch as a fresh load has them (for
// the tests, which load once).
void ResetProgressState();

// The callback handed to FreeArcExtract. It removes its own arguments
// (stdcall on 32-bit Windows). Never throws.
std::int32_t PLATFORM_STDCALL ArchiveCallback(const char* eventName, std::int32_t eventNumber,
                                              std::int32_t eventNumber2,
                                              const char* eventText) noexcept;

// The percentage of files done, exactly as double arithmetic gives it:
// q = 100 / total (binary64, to nearest), p = q * done (the same), then p
// rounded half to even to a 64-bit integer (the most negative one when p is
// not finite), of which the low 32 bits are the answer. Computed with
// integers only, so the thread's floating-point mode cannot change it.
std::int32_t ProgressPercent(std::int32_t filesDone, std::int32_t filesTotal);

// Frees the buffers the file-name statements are built in. The worker calls
// it when its job ends; the buffers are reused from one event to the next.
void ReleaseStatementBuffer();
