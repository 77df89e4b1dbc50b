// Every crossing into FreeArc's extraction library, unarc.dll: the job's
// copy of it, and the argument lists of its two passes.
#pragma once

#include "extraction/job_outcome.h"
#include "extraction/unarc.h"

// Opens the job's own copy of the library. A running outcome when it is
// ready; otherwise the job's outcome (no library, with what was tried; one
// without FreeArcExtract; one the fence cannot run, with why).
JobOutcome OpenLibrary();

// Ends the job's copy: everything the library held is given back.
void CloseLibrary();

// The listing pass: "l" "--" <archive>. A running outcome when the job may
// go on to the extraction; otherwise the job's outcome.
JobOutcome ListArchive(const char* archive);

// The extraction pass: "x" "-o+" "-dp"<destination> "--" <archive>. The
// job's outcome.
JobOutcome ExtractArchive(const char* archive, const char* destination);
