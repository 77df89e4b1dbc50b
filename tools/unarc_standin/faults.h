// The faults of the UNARC_STANDIN_FAULT knob, struck where the knob says.
// None is caught here: a fault the caller does not contain ends the process,
// as the real library's would.
#pragma once

#include "knobs.h"

// On the calling thread: access-violation and raise; any other kind does
// nothing here.
void StrikeCallingThreadFault(Fault fault);

// On the work thread: work-access-violation, work-abort, work-exit and
// helper-access-violation (which returns once the helper thread has ended);
// any other kind does nothing here.
void StrikeWorkThreadFault(Fault fault);
