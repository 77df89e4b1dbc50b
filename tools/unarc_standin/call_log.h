// The call log of the UNARC_STANDIN_LOG knob: one line per FreeArcExtract
// call, appended to the file, recording its arguments exactly:
//
//   <text 1>TAB<text 2>TAB ... TAB<text 10>TAB<thread id>LF
//
// A null pointer is written "<null>", an empty text as nothing. In a text,
// the bytes 0x20 to 0x7E other than "\" and "<" stand as they are; every
// other byte is written \xHH (two upper-case hex digits), so "-dpC:\out"
// reads -dpC:\x5Cout. The thread id is the calling thread's, in decimal.
#pragma once

#include <cstdint>
#include <string>

std::string FormatLogLine(const char* const texts[10], std::uint32_t threadId);

// Opens the log the environment names when the library starts (its
// DllMain), and keeps it open; it is closed with the process, or by the
// plug-in that ends the library's copy.
void OpenStartLog();

// Appends the line to the file; a file that cannot be written is skipped.
void AppendLogLine(const std::string& fileName, const std::string& line);
