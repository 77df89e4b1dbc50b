// Names and folders on Windows: the library takes paths as UTF-8, works with
// the wide file API, and reports stored names in the OEM code page.
#pragma once

#include <string>
#include <string_view>

// False when text is not valid UTF-8.
bool Utf8ToWide(std::string_view text, std::wstring& out);

// Characters the OEM code page lacks become its default character.
std::string WideToOem(const std::wstring& text);

// Creates the folder and any missing folders above it. True when it exists
// as a folder afterwards.
bool MakeFolders(const std::wstring& path);

// The path with name appended after a "\" (none added after "\", "/" or ":").
std::wstring JoinPath(const std::wstring& folder, const std::wstring& name);
