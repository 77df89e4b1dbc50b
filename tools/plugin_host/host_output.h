// Where plugin-host's text goes. Texts are in the ANSI code page, as the
// plug-in's names, the system's messages and the command line are: on a
// console they are shown through their UTF-16 form, into a pipe or a file
// they go as UTF-8. One status line on a console stdout redraws in place;
// notes on stderr first end it, so that the two never share a line.
#pragma once

#include <string>
#include <string_view>

// Sets up both streams; call once, first.
void StartOutput();

// True when stdout is a console (the status line can redraw).
bool StdoutIsConsole();

// Characters that fit on one line of the stdout console (80 elsewhere).
int ConsoleWidth();

// Draws the status line in place of the last one (console stdout only).
void DrawStatusLine(std::wstring_view line);

// Ends the status line, if one is drawn, with a line break.
void EndStatusLine();

// One line on stdout, converted from ANSI to UTF-8, or its bytes as they are.
void WriteOutLine(std::string_view ansi);
void WriteOutBytes(std::string_view bytes);

// "plugin-host: " and the formatted text, on a line of its own on stderr.
void Note(const char* format, ...) __attribute__((format(printf, 1, 2)));

// "plugin-host: " and a text already in UTF-16, on a line of its own on stderr.
void NoteWide(std::wstring_view text);

// A text of the given code page (the ANSI one unless said) in its UTF-16 form.
std::wstring Widen(std::string_view bytes, unsigned codePage = 0 /* CP_ACP */);
