/*
 * Opens an archive file for reading and checks it before use: its size, header and whole directory
 * are read and parsed, and on any failure the handle is closed. Entry data is read later through
 * ReadArchiveBytes at absolute offsets. Because of that, reads do not depend on a shared file
 * position.
 */
#include "archive_file.h"

#include <windows.h>

bool ReadArchiveBytes(const ArchiveFile& archive, std::uint64_t offset, void* buffer,
                      std::uint32_t size) {
    // The OVERLAPPED structure only carries the absolute offset, split into its low and high 32
    // bits. A short read counts as a failure.
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    return ReadFile(archive.handle, buffer, size, &got, &at) != 0 && got == size;
}

bool OpenArchive(const std::wstring& path, ArchiveFile& out) {
    out.handle = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out.handle == INVALID_HANDLE_VALUE) return false;
    LARGE_INTEGER size;
    std::uint8_t head[ArchiveHeaderSize];
    ArchiveHeader header;
    bool valid = GetFileSizeEx(out.handle, &size) != 0;
    out.size = valid ? static_cast<std::uint64_t>(size.QuadPart) : 0;
    valid = valid && out.size >= ArchiveHeaderSize &&
            ReadArchiveBytes(out, 0, head, ArchiveHeaderSize) &&
            ParseHeader(head, out.size, header);
    if (valid) {
        // ParseHeader has already checked that directorySize does not exceed the file past the
        // header, so this allocation is bounded by the file's size.
        std::vector<std::uint8_t> directory(header.directorySize);
        valid = ReadArchiveBytes(out, ArchiveHeaderSize, directory.data(), header.directorySize) &&
                ParseDirectory(directory, header, out.size, out.entries);
    }
    if (!valid) CloseArchive(out);
    return valid;
}

void CloseArchive(ArchiveFile& archive) {
    if (archive.handle != INVALID_HANDLE_VALUE && archive.handle != nullptr) CloseHandle(archive.handle);
    archive.handle = INVALID_HANDLE_VALUE;
}
