/*
 * Converts between UTF-8 paths, wide strings and the OEM code page, and creates the folders an
 * extraction writes into. The strict conversion rejects invalid UTF-8, while the lenient one
 * replaces it. MakeFolders climbs to the nearest existing parent before creating anything,
 * MakeFoldersOnTheWay tries each prefix and ignores failures, and JoinPath adds a backslash only
 * when one is needed.
 */
#include "win_paths.h"

#include <direct.h>
#include <windows.h>

namespace {

bool IsFolder(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

// The first call measures the result and the second fills it; empty text succeeds with an empty
// out.
bool Utf8ToWide(std::string_view text, std::wstring& out) {
    out.clear();
    if (text.empty()) return true;
    const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                           static_cast<int>(text.size()), nullptr, 0);
    if (length <= 0) return false;
    out.resize(static_cast<std::size_t>(length));
    return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                               static_cast<int>(text.size()), out.data(), length) == length;
}

std::wstring Utf8ToWideLenient(std::string_view text) {
    if (text.empty()) return {};
    // A UTF-8 sequence of four bytes yields two UTF-16 units, so no byte yields more than one
    // unit; on failure the result is empty.
    std::wstring out(text.size(), L'\0');  // never more UTF-16 units than bytes
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                           out.data(), static_cast<int>(out.size()));
    out.resize(static_cast<std::size_t>(length > 0 ? length : 0));
    return out;
}

std::string WideToOem(const std::wstring& text) {
    if (text.empty()) return {};
    const int length = WideCharToMultiByte(CP_OEMCP, 0, text.data(), static_cast<int>(text.size()),
                                           nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(length > 0 ? length : 0), '\0');
    WideCharToMultiByte(CP_OEMCP, 0, text.data(), static_cast<int>(text.size()), out.data(),
                        length, nullptr, nullptr);
    return out;
}

// For "C:\a\b" with nothing there, the parent "C:\a" is made first; its own parent "C:" ends in
// ':' and is not recursed into. An existing file at path gives false.
bool MakeFolders(const std::wstring& path) {
    if (path.empty()) return false;
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    const std::size_t cut = path.find_last_of(L"\\/");
    if (cut != std::wstring::npos && cut > 0) {
        const std::wstring parent = path.substr(0, cut);
        if (parent.back() != L':' && !MakeFolders(parent)) return false;
    }
    // A _wmkdir that fails because the folder appeared meanwhile still counts as success.
    return _wmkdir(path.c_str()) == 0 || IsFolder(path);
}

// With destination "out" and path "out\a\b.txt", the separators at 3 and 5 make it try "out" and
// then "out\a".
void MakeFoldersOnTheWay(const std::wstring& path, std::size_t from) {
    for (std::size_t at = path.find_first_of(L"\\/", from); at != std::wstring::npos;
         at = path.find_first_of(L"\\/", at + 1)) {
        _wmkdir(path.substr(0, at).c_str());
    }
}

// "C:" joined with "f" gives "C:f", which is relative to that drive's current folder.
std::wstring JoinPath(const std::wstring& folder, const std::wstring& name) {
    if (folder.empty()) return name;
    const wchar_t last = folder.back();
    return last == L'\\' || last == L'/' || last == L':' ? folder + name : folder + L'\\' + name;
}
