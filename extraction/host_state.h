// The state that the host fills through the exported setters.
//
// Everything here is constant-initialised: loading the library runs none of
// the plug-in's code. A text is a pointer to the plug-in's own NUL-terminated
// copy of the host's bytes; a null pointer is the empty text.
#pragma once

#include <cstdint>

inline constexpr int HistorySlots = 5;

// The window that receives the statements: set by the host's thread
// (SetParentWindow), read by the worker for every statement.
void SetHostWindow(std::uintptr_t window);
std::uintptr_t CurrentHostWindow();

// SetPath keeps a copy; nothing else reads it.
void SetHostPath(const char* text);
const char* HostPathText();  // never null

// The plug-in's own copy of the bytes before the first NUL; null for a null
// pointer or an empty text (and, should memory run out, the empty text).
char* CopyText(const char* text);

// The bytes of a text, never a null pointer.
const char* TextBytes(const char* text);

// Frees a text and leaves the empty text in its place.
void ReleaseText(char*& text);

// The five-slot histories of SetFile and SetData, slot 0 the newest. A push
// moves every value one slot older and drops the oldest.
void PushFileHistory(const char* text);
void PushDataHistory(std::int32_t value);
const char* FileHistorySlot(int slot);  // never null
std::int32_t DataHistorySlot(int slot);

// Releases the texts held here; run when the library unloads.
void ReleaseHostTexts();

// Everything as a fresh load has it (for the tests, which load once).
void ResetHostState();
