// Names and folders on Windows: the library takes paths as UTF-8, works with
// the wide file API, and reports stored names in the OEM code page.
#pragma once

#include <string>
#include <string_view>

// False when text is not valid UTF-8 (paths given to FreeArcExtract).
bool Utf8ToWide(std::string_view text, std::wstring& out);

// Any bytes: what is not valid UTF-8 becomes U+FFFD (stored names).
std::wstring Utf8ToWideLenient(std::string_view text);

// Characters the OEM code page lacks become its default character.
std::string WideToOem(const std::wstring& text);

// Creates the folder and any missing folders above it. True when it exists
// as a folder afterwards.
bool MakeFolders(const std::wstring& path);

// Tries to create each folder on the way to path: every part of it up to a
// "\" or "/" that comes after its first `from` characters. Failures are
// ignored; ".." parts are created through, as the file system resolves them.
void MakeFoldersOnTheWay(const std::wstring& path, std::size_t from);

// The path with name appended after a "\" (none added after "\", "/" or ":").
std::wstring JoinPath(const std::wstring& folder, const std::wstring& name);
