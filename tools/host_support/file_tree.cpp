/*
 * Lists or deletes a folder tree through the Win32 find functions on the tree's long form.
 * WalkTree goes depth first with an explicit stack of open searches, calling visit for each entry
 * and, with an error, for a folder it cannot open; it descends only when visit returns true for a
 * real folder, and calls leave once a folder's entries are done. ReadFileTree maps each
 * '/'-separated UTF-8 relative path to its contents or "<folder>"; RemoveFileTree deletes files as
 * visited and folders in leave.
 */
#include "host_support/file_tree.h"

#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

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
        // The first call gives the size with its terminator, the second the length without it, so
        // length < size means success and anything else leaves it empty; \\server\share\x becomes
        // \\?\UNC\server\share\x.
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
    // Every sharing flag is passed so files open elsewhere can still be read; a file that cannot
    // be opened reads as empty.
    HANDLE handle = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return bytes;
    char buffer[64 * 1024];
    DWORD read = 0;
    while (ReadFile(handle, buffer, sizeof buffer, &read, nullptr) && read != 0) bytes.append(buffer, read);
    CloseHandle(handle);
    return bytes;
}

}  // namespace

FileTree ReadFileTree(const std::filesystem::path& root) {
    FileTree tree;
    const std::wstring folder = LongForm(root);
    WalkTree(folder, [&](const std::wstring& path, bool isFolder, DWORD error) {
        if (error != 0) return false;  // a folder that cannot be read: listed, what it holds not
        // Drops the root and the separator after it.
        std::string relative = Utf8(path.substr(folder.size() + 1));
        std::replace(relative.begin(), relative.end(), '\\', '/');
        // A link to a folder is listed as a folder, not followed.
        const DWORD attributes = isFolder ? FILE_ATTRIBUTE_DIRECTORY : GetFileAttributesW(path.c_str());
        const bool folderOrLink = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        tree[relative] = folderOrLink ? "<folder>" : Contents(path);
        return isFolder;
    });
    return tree;
}

bool RemoveFileTree(const std::filesystem::path& root) {
    const std::wstring folder = LongForm(root);
    WalkTree(
        folder,
        [](const std::wstring& path, bool isFolder, DWORD error) {
            // Folders are entered unless their search failed; files and links are deleted at once,
            // read-only ones too, after their attributes are cleared.
            if (error != 0 || isFolder) return error == 0;
            SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
            if (!DeleteFileW(path.c_str())) RemoveDirectoryW(path.c_str());  // a link to a folder: the link alone
            return false;
        },
        [](const std::wstring& path) {
            // Runs after a folder's contents, the root's last, so a folder is empty when removed
            // if everything inside went.
            SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
            RemoveDirectoryW(path.c_str());
        });
    // Success is judged only by the root being gone afterwards.
    return GetFileAttributesW(folder.c_str()) == INVALID_FILE_ATTRIBUTES;
}

void WalkTree(const std::wstring& root, const TreeVisit& visit, const std::function<void(const std::wstring&)>& leave) {
    struct Frame {
        HANDLE search;
        std::size_t length;  // of the folder's path
        WIN32_FIND_DATAW found;
        bool unread;         // found holds an entry not visited yet
    };
    std::wstring path = root;
    std::vector<Frame> frames;
    auto enter = [&] {
        Frame frame{};
        frame.length = path.size();
        frame.search = FindFirstFileExW((path + L"\\*").c_str(), FindExInfoBasic, &frame.found, FindExSearchNameMatch,
                                        nullptr, 0);
        if (frame.search == INVALID_HANDLE_VALUE) {
            const DWORD error = GetLastError();
            // A search that finds nothing counts as an empty folder and is not reported.
            if (error != ERROR_FILE_NOT_FOUND) visit(path, true, error);
            return;
        }
        frame.unread = true;
        frames.push_back(frame);
    };
    enter();
    while (!frames.empty()) {
        Frame& top = frames.back();
        // The first result came from FindFirstFileExW, so unread skips FindNextFileW once; when
        // the folder runs out its search closes, leave gets its path, and path is cut back to the
        // parent's length.
        if (!top.unread && !FindNextFileW(top.search, &top.found)) {
            FindClose(top.search);
            path.resize(top.length);
            frames.pop_back();
            if (leave) leave(path);
            if (!frames.empty()) path.resize(frames.back().length);
            continue;
        }
        top.unread = false;
        const std::wstring_view name = top.found.cFileName;
        if (name == L"." || name == L"..") continue;
        const DWORD attributes = top.found.dwFileAttributes;
        // Reparse points are never entered, so links to folders are visited as non-folders.
        const bool isFolder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
        path.resize(top.length);
        path += L'\\';
        path += name;
        if (visit(path, isFolder, 0) && isFolder) enter();  // top is not used again: enter may move it
    }
}

}  // namespace host_support
