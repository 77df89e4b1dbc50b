// The state that the host fills through the exported setters.
//
// Everything here is constant-initialised: loading the library runs none of
// the plug-in's code. A text is a pointer to the plug-in's own NUL-terminated
// copy of the host's bytes; a null pointer is the empty text.
#pragma once

#include <atomic>
#include <cstdint>

inline constexpr int HistorySlots = 5;

// Written by the host's thread (SetParentWindow), read by the worker for
// every statement: a single word, relaxed.
extern std::atomic<std::uintptr_t> HostWindow;

extern char* HostPath;                          // SetPath; read by nothing else
extern char* FileHistory[HistorySlots];         // SetFile; slot 0 is the newest
extern std::int32_t DataHistory[HistorySlots];  // SetData; slot 0 is the newest

// The plug-in's own copy of the bytes before the first NUL; null for a null
// pointer or an empty text (and, should memory run out, the empty text).
char* CopyText(const char* text);

// The bytes of a text, never a null pointer.
const char* TextBytes(const char* text);

// Frees a text and leaves the empty text in its place.
void ReleaseText(char*& text);

// The five-slot push: every value moves one slot older, the oldest is dropped.
void PushFileHistory(const char* text);
void PushDataHistory(std::int32_t value);

// Releases the texts held here; run when the library unloads.
void ReleaseHostTexts();
