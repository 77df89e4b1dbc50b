// A library named unarc.dll that is not FreeArc's: it has no FreeArcExtract.
extern "C" __declspec(dllexport) int SomethingElse() { return 0; }
