#include "host_support/file_tree.h"

#include <windows.h>

#include <string>

namespace host_support {

namespace {

std::string Utf8(const std::wstring& name) {
    const auto utf8 = std::filesystem::path(name).u8string();
    return {utf8.begin(), utf8.end()};
}

// The root in the "\\?\" form, absolute: a tree may run past MAX_PATH (deep
// folders, long names), where the C runtime's directory functions, and so
// std::filesystem's iterator, stop.
std::wstring LongForm(const std::filesystem::path& root) {
    std::wstring full = root.native();
    if (!full.starts_with(L"\\\\?\\")) {
        const DWORD size = GetFullPathNameW(full.c_str(), 0, nullptr, nullptr);
        std::wstring absolute(size, L'\0');
        const DWORD length = size != 0 ? GetFullPathNameW(full.c_str(), size, absolute.data(), nullptr) : 0;
        absolute.resize(length < size ? length : 0);
        full = absolute.starts_with(L"\\\\") ? L"\\\\?\\UNC\\" + absolute.substr(2) : L"\\\\?\\" + absolute;
    }
    while (full.ends_with(L'\\')) full.pop_back();  // "\\*" is added for the search
    return full;
}

std::string Contents(const std::wstring& file) {
    std::string bytes;
    HANDLE handle = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return bytes;
    char buffer[64 * 1024];
    DWORD read = 0;
    while (ReadFile(handle, buffer, sizeof buffer, &read, nullptr) && read != 0) bytes.append(buffer, read);
    CloseHandle(handle);
    return bytes;
}

// Adds what folder holds, by its path below the root (below, "" for the
// root itself). A link to a folder is listed, not followed.
void ReadFolder(const std::wstring& folder, const std::string& below, FileTree& tree) {
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
        const std::wstring name = found.cFileName;
        if (name == L"." || name == L"..") continue;
        const std::wstring path = folder + L"\\" + name;
        const std::string relative = below.empty() ? Utf8(name) : below + "/" + Utf8(name);
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            tree[relative] = "<folder>";
            if ((found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) ReadFolder(path, relative, tree);
        } else {
            tree[relative] = Contents(path);
        }
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

void RemoveFolder(const std::wstring& folder) {
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = found.cFileName;
            if (name == L"." || name == L"..") continue;
            const std::wstring path = folder + L"\\" + name;
            if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
                SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
                DeleteFileW(path.c_str());
            } else if ((found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
                RemoveDirectoryW(path.c_str());  // the link alone
            } else {
                RemoveFolder(path);
            }
        } while (FindNextFileW(search, &found));
        FindClose(search);
    }
    RemoveDirectoryW(folder.c_str());
}

}  // namespace

FileTree ReadFileTree(const std::filesystem::path& root) {
    FileTree tree;
    ReadFolder(LongForm(root), "", tree);
    return tree;
}

bool RemoveFileTree(const std::filesystem::path& root) {
    const std::wstring folder = LongForm(root);
    RemoveFolder(folder);
    return GetFileAttributesW(folder.c_str()) == INVALID_FILE_ATTRIBUTES;
}

}  // namespace host_support
