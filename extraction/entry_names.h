// Which entry names the plug-in lets the library extract.
//
// The library writes every entry where its name points, without a look at
// the name: "..\..\x" lands above the destination, "C:x" or "/x" elsewhere,
// "com1.log" on a serial port, and a name with a line break can end a
// statement and write the host's script. These are refused.
#pragma once

#include <cstddef>

// True when the name (UTF-16, "\" or "/" between its parts) would leave the
// destination or cannot be a Windows file name:
// - a part that is ".." followed by nothing but dots and blanks (Windows
//   drops those), so "..", "...", ".. " but not "..hidden" or "a..b";
// - a name that starts with "\" or "/" (rooted), or a colon anywhere (a
//   drive, or an alternate data stream);
// - a control character (U+0001 to U+001F) anywhere;
// - a part that Windows reads as a device: CON, PRN, AUX, NUL, CONIN$,
//   CONOUT$, COM0-COM9, LPT0-LPT9, and COM or LPT with a superscript 1, 2
//   or 3, in any case, alone or with an extension, trailing dots or blanks
//   ("nul.txt", "Com1 .log"), but not "com10.txt" or "console.txt";
// - no file name at all: an empty name, one that ends in a separator, or a
//   last part of nothing but dots and blanks (".", "dir\ .").
bool IsRefusedEntryName(const char16_t* name, std::size_t length);

// The same rules on a name of bytes, for names that are plain ASCII, the
// common case: there the OEM and ANSI code pages agree with UTF-16 character
// for character, so the name needs no conversion.
enum class AsciiNameCheck { Passes, Refused, NotAscii };
AsciiNameCheck CheckAsciiEntryName(const char* name, std::size_t length);

// How that check reads the name: one byte after the other, or 64 bytes at a
// time with SSE2 (x86 only). It takes SSE2 where the processor has it, as
// found on its first call.
enum class AsciiCheckPath { EachByte, Sse2 };
bool ProcessorRuns(AsciiCheckPath path);
AsciiCheckPath AsciiCheckPathInUse();
// For the tests and benchmarks: every later check goes this way. False, and
// nothing changed, when the processor cannot run it.
bool ChooseAsciiCheckPath(AsciiCheckPath path);
