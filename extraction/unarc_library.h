// Every crossing into FreeArc's extraction library, unarc.dll: binding it,
// and the argument lists of its two passes.
#pragma once

#include "extraction/job_outcome.h"
#include "extraction/unarc.h"

// Binds FreeArcExtract. A running outcome when it is ready; otherwise the
// job's outcome (no library, with what was tried, or one without
// FreeArcExtract).
JobOutcome BindLibrary(FreeArcExtractFunction& out);

// The listing pass: "l" "--" <archive>. A running outcome when the job may
// go on to the extraction; otherwise the job's outcome.
JobOutcome ListArchive(FreeArcExtractFunction library, const char* archive);

// The extraction pass: "x" "-o+" "-dp"<destination> "--" <archive>. The
// job's outcome.
JobOutcome ExtractArchive(FreeArcExtractFunction library, const char* archive, const char* destination);
