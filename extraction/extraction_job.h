// The extraction job: Extract queues it, one worker thread takes the queued
// jobs in order and runs each one's listing and extraction pass through
// FreeArcExtract, Exit asks them to stop.
#pragma once

#include "extraction/job_outcome.h"

// "коннектю" in Windows-1251, shown as it is by the information box.
inline constexpr char InfoBoxText[] = "\xEA\xEE\xED\xED\xE5\xEA\xF2\xFE";

// Shows the box, then takes the archive (history slot 1) and the destination
// (slot 0), and queues the job; starts the worker unless it runs. Returns
// without waiting for the job. A job that cannot be queued or started says
// why in its own outcome.
void StartExtraction();
