#include "passes.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "archive_file.h"
#include "event_channel.h"
#include "win_paths.h"

namespace {

constexpr std::uint32_t PieceSize = 64 * 1024;

std::int32_t Mebibytes(std::uint64_t bytes) { return static_cast<std::int32_t>(bytes >> 20); }

std::int32_t List(const ArchiveFile& archive, EventChannel& channel) {
    std::uint64_t original = 0;
    for (const DirectoryEntry& entry : archive.entries) original += entry.size;
    // Stored data is not compressed: the packed size is the archive's own.
    SendEvent(channel, Event::TotalFiles, static_cast<std::int32_t>(archive.entries.size()), 0, "");
    SendEvent(channel, Event::OrigSize, Mebibytes(original), 0, "");
    SendEvent(channel, Event::CompSize, Mebibytes(archive.size), 0, "");
    return ResultSuccess;
}

struct Extraction {
    const ArchiveFile& archive;
    EventChannel& channel;
    bool overwrite;
    bool damageNextFile;     // the damage knob, until it has struck
    std::uint64_t written;   // bytes written in the pass so far
};

// Writes one file's data to a temporary file beside the target and renames
// it once the CRC matches, so the target never holds a part. On failure the
// target name is left free: with overwrite on, the old file it replaces is
// removed too, as it would be by writing over it.
std::int32_t ExtractFile(Extraction& job, const DirectoryEntry& entry, const std::wstring& folder,
                         const std::wstring& target) {
    wchar_t temporary[MAX_PATH];
    if (GetTempFileNameW(folder.c_str(), L"uas", 0, temporary) == 0) return ResultError;
    HANDLE out = CreateFileW(temporary, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    std::int32_t result = out == INVALID_HANDLE_VALUE ? ResultError : ResultSuccess;

    std::vector<std::uint8_t> piece(PieceSize);
    std::uint32_t crc = 0;
    for (std::uint64_t done = 0; result == ResultSuccess && done < entry.size;) {
        const auto size = static_cast<std::uint32_t>(std::min<std::uint64_t>(PieceSize, entry.size - done));
        if (!ReadArchiveBytes(job.archive, entry.dataOffset + done, piece.data(), size)) {
            result = ResultError;
            break;
        }
        done += size;
        crc = Crc32(crc, piece.data(), size);
        if (SendEvent(job.channel, Event::Read, Mebibytes(entry.dataOffset + done),
                      Mebibytes(job.archive.size), "") < 0) {
            result = ResultStopped;
            break;
        }
        DWORD wrote = 0;
        if (WriteFile(out, piece.data(), size, &wrote, nullptr) == 0 || wrote != size) {
            result = ResultError;
            break;
        }
        job.written += size;
        if (SendEvent(job.channel, Event::Write, Mebibytes(job.written), 0, "") < 0) result = ResultStopped;
    }
    if (out != INVALID_HANDLE_VALUE) CloseHandle(out);

    if (result == ResultSuccess && (crc != entry.crc || job.damageNextFile)) result = ResultError;
    job.damageNextFile = false;
    if (result == ResultSuccess &&
        MoveFileExW(temporary, target.c_str(), job.overwrite ? MOVEFILE_REPLACE_EXISTING : 0) == 0)
        result = ResultError;
    if (result != ResultSuccess) {
        DeleteFileW(temporary);
        if (job.overwrite) DeleteFileW(target.c_str());
    }
    return result;
}

std::int32_t Extract(Extraction& job, const std::wstring& destination) {
    for (const DirectoryEntry& entry : job.archive.entries) {
        std::wstring stored;
        Utf8ToWide(entry.path, stored);  // the reader let only valid UTF-8 through
        const std::string reported = WideToOem(stored);
        if (SendEvent(job.channel, Event::Filename, Mebibytes(entry.size), 0, reported.c_str()) < 0)
            return ResultStopped;

        const std::wstring target = JoinPath(destination, stored);
        if (entry.isFolder) {
            if (!MakeFolders(target)) return ResultError;
            continue;
        }
        const std::wstring folder = target.substr(0, target.find_last_of(L'\\'));
        if (!MakeFolders(folder)) return ResultError;
        if (!job.overwrite && GetFileAttributesW(target.c_str()) != INVALID_FILE_ATTRIBUTES) continue;
        const std::int32_t result = ExtractFile(job, entry, folder, target);
        if (result != ResultSuccess) return result;
    }
    return ResultSuccess;
}

std::int32_t Replay(const Command& command, const Knobs& knobs, EventChannel& channel) {
    std::wstring archive;
    if (!Utf8ToWide(command.archive, archive)) return ResultError;
    const DWORD attributes = GetFileAttributesW(archive.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return ResultError;

    if (command.pass == 'l') {
        SendEvent(channel, Event::TotalFiles, static_cast<std::int32_t>(knobs.replayCount), 0, "");
        SendEvent(channel, Event::OrigSize, 0, 0, "");
        SendEvent(channel, Event::CompSize, 0, 0, "");
        return ResultSuccess;
    }
    char name[32];
    for (std::uint32_t index = 1; index <= knobs.replayCount; ++index) {
        std::snprintf(name, sizeof name, "replay\\%06lu.txt", static_cast<unsigned long>(index));
        if (SendEvent(channel, Event::Filename, 0, 0, name) < 0) return ResultStopped;
    }
    return ResultSuccess;
}

}  // namespace

std::int32_t RunPass(const Command& command, const Knobs& knobs, FreeArcCallback callback) {
    if (knobs.replay) {
        EventChannel channel = OpenChannel(callback, command.pass, knobs);
        return Replay(command, knobs, channel);
    }

    std::wstring archivePath;
    ArchiveFile archive{};
    if (!Utf8ToWide(command.archive, archivePath) || !OpenArchive(archivePath, archive))
        return ResultError;
    std::wstring destination;
    const bool ready = command.pass == 'l' ||
                       (Utf8ToWide(command.destination.empty() ? "." : command.destination, destination) &&
                        MakeFolders(destination));
    std::int32_t result = ResultError;
    if (ready) {
        EventChannel channel = OpenChannel(callback, command.pass, knobs);
        if (command.pass == 'l') {
            result = List(archive, channel);
        } else {
            Extraction job{archive, channel, command.overwrite, knobs.fault == Fault::Damage, 0};
            result = Extract(job, destination);
        }
    }
    CloseArchive(archive);
    return result;
}
