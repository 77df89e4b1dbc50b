/*
 * Holds the two standard handles, and whether each is a console, as set by StartOutput. Every
 * writer goes through WriteWide: UTF-16 to a console with WriteConsoleW, UTF-8 bytes otherwise.
 * StatusLength links the status line to the notes: DrawStatusLine sets it, and EndStatusLine,
 * which NoteWide calls first, breaks the line and clears it.
 */
#include "host_output.h"

#include <windows.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <vector>

namespace {

HANDLE Out = nullptr;
HANDLE Err = nullptr;
bool OutConsole = false;
bool ErrConsole = false;
std::size_t StatusLength = 0;  // characters of the status line on screen; 0: none

bool IsConsole(HANDLE handle) {
    DWORD mode = 0;
    return GetConsoleMode(handle, &mode) != 0;
}

// Works in two passes: the first only counts the bytes, and the second fills a string of exactly
// that size. A failed count gives an empty string.
std::string Narrow(std::wstring_view wide, UINT codePage) {
    if (wide.empty()) return {};
    const int size = WideCharToMultiByte(codePage, 0, wide.data(), static_cast<int>(wide.size()), nullptr,
                                         0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(std::max(size, 0)), '\0');
    WideCharToMultiByte(codePage, 0, wide.data(), static_cast<int>(wide.size()), text.data(), size,
                        nullptr, nullptr);
    return text;
}

// WriteFile may take fewer bytes than it was given, so the loop goes on from where it stopped. It
// gives up on an error or on a write of nothing.
void WriteBytes(HANDLE handle, std::string_view bytes) {
    while (!bytes.empty()) {
        DWORD written = 0;
        if (!WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
            written == 0)
            return;
        bytes.remove_prefix(written);
    }
}

void WriteWide(HANDLE handle, bool console, std::wstring_view text) {
    if (console) {
        DWORD written = 0;
        WriteConsoleW(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    } else {
        WriteBytes(handle, Narrow(text, CP_UTF8));
    }
}

}  // namespace

std::wstring Widen(std::string_view bytes, unsigned codePage) {
    if (bytes.empty()) return {};
    const int size = MultiByteToWideChar(codePage, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(std::max(size, 0)), L'\0');
    MultiByteToWideChar(codePage, 0, bytes.data(), static_cast<int>(bytes.size()), wide.data(), size);
    return wide;
}

void StartOutput() {
    Out = GetStdHandle(STD_OUTPUT_HANDLE);
    Err = GetStdHandle(STD_ERROR_HANDLE);
    OutConsole = IsConsole(Out);
    ErrConsole = IsConsole(Err);
}

bool StdoutIsConsole() { return OutConsole; }

int ConsoleWidth() {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (OutConsole && GetConsoleScreenBufferInfo(Out, &info)) {
        // srWindow is inclusive at both ends, hence the +1: Left 0 and Right 119 give 120. Widths
        // under 20 fall back to 80.
        const int width = info.srWindow.Right - info.srWindow.Left + 1;
        if (width >= 20) return width;
    }
    return 80;
}

void DrawStatusLine(std::wstring_view line) {
    if (!OutConsole) return;
    std::wstring text = L"\r";
    text += line;
    // Blank what is left of a longer line drawn before.
    if (line.size() < StatusLength) text.append(StatusLength - line.size(), L' ');
    WriteWide(Out, true, text);
    // Set to at least 1 even for an empty line, so that EndStatusLine still breaks the line after
    // the \r it drew.
    StatusLength = std::max<std::size_t>(line.size(), 1);
}

void EndStatusLine() {
    if (StatusLength == 0) return;
    WriteWide(Out, true, L"\n");
    StatusLength = 0;
}

void WriteOutLine(std::string_view ansi) {
    std::wstring line = Widen(ansi);
    line += L'\n';
    WriteWide(Out, OutConsole, line);
}

void WriteOutBytes(std::string_view bytes) { WriteBytes(Out, bytes); }

void Note(const char* format, ...) {
    std::va_list arguments;
    va_start(arguments, format);
    std::va_list again;
    va_copy(again, arguments);
    // The first vsnprintf only measures. The copy "again" is needed because a va_list that has
    // been used once cannot be used again.
    const int size = std::vsnprintf(nullptr, 0, format, arguments);
    va_end(arguments);
    std::vector<char> text(static_cast<std::size_t>(std::max(size, 0)) + 1);
    std::vsnprintf(text.data(), text.size(), format, again);
    va_end(again);

    // size - 1 leaves out the terminating zero that vsnprintf wrote.
    NoteWide(Widen(std::string_view(text.data(), text.size() - 1)));
}

void NoteWide(std::wstring_view text) {
    EndStatusLine();
    std::wstring line = L"plugin-host: ";
    line += text;
    line += L'\n';
    WriteWide(Err, ErrConsole, line);
}
