// Every crossing into FreeArc's extraction library, unarc.dll: finding and
// binding it, the paths as it reads them, the argument lists of its two
// passes, each call under the guard, and what a call's end means for the job.
#pragma once

#include "extraction/job_outcome.h"
#include "extraction/unarc.h"

// A path from the host (ANSI) as the library takes it: absolute, in its
// short form where there is one, in UTF-8. A new text; null for "".
char* LibraryPath(const char* ansiPath);

// Binds FreeArcExtract. A running outcome when it is ready; otherwise the
// job's outcome (no library, or one without FreeArcExtract).
JobOutcome BindLibrary(FreeArcExtractFunction& out);

// The listing pass: "l" "--" <archive>. A running outcome when the job may
// go on to the extraction; otherwise the job's outcome.
JobOutcome ListArchive(FreeArcExtractFunction library, const char* archive);

// The extraction pass: "x" "-o+" "-dp"<destination> "--" <archive>. The
// job's outcome.
JobOutcome ExtractArchive(FreeArcExtractFunction library, const char* archive, const char* destination);
