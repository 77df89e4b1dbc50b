// --yes: closes the plug-in's information box as soon as it shows, as if the
// user had pressed OK, and notes its text on stderr.
#pragma once

// Watches the calling thread's windows (a WH_CBT hook on this thread only);
// the box is modal on this thread, inside Extract.
void StartClosingInfoBox();
void StopClosingInfoBox();
