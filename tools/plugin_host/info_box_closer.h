// --yes: closes the plug-in's information box as soon as it shows, as if the
// user had pressed OK, and notes its text on stderr.
#pragma once

// Watches the calling thread's windows (host_support's box closer); the box
// is modal on this thread, inside Extract.
void StartClosingInfoBox();
void StopClosingInfoBox();
