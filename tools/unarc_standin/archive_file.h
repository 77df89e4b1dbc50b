// An archive file opened for a pass, its header and directory read and
// checked in full before anything else happens.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "archive_format.h"

struct ArchiveFile {
    void* handle;  // the file's HANDLE
    std::uint64_t size;
    std::vector<DirectoryEntry> entries;
};

// False when the file is missing, unreadable, not an archive, truncated,
// longer than its directory says, or its directory is corrupt. Its paths
// are not checked.
bool OpenArchive(const std::wstring& path, ArchiveFile& out);

void CloseArchive(ArchiveFile& archive);

// Reads exactly size bytes at offset.
bool ReadArchiveBytes(const ArchiveFile& archive, std::uint64_t offset, void* buffer,
                      std::uint32_t size);
