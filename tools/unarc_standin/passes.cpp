#include "passes.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "archive_file.h"
#include "win_paths.h"

namespace {

constexpr std::uint32_t PieceSize = 64 * 1024;

std::int32_t Mebibytes(std::uint64_t bytes) { return static_cast<std::int32_t>(bytes >> 20); }

// The reason of a failure goes to standard output, in the real library's
// words (names in the OEM code page), through msvcrt's printf.
void PrintError(const char* format, const std::string& name = {}) {
    std::printf("\nERROR: ");
    std::printf(format, name.c_str());
    std::printf("\n");
}

std::int32_t List(const ArchiveFile& archive, EventChannel& channel) {
    std::uint64_t original = 0;
    for (const DirectoryEntry& entry : archive.entries) original += entry.size;
    // Stored data is not compressed: the packed size is the archive's own.
    // As in the real library, the listing goes on whatever the callback
    // answers, and ends as if nothing were asked.
    channel.heedsStop = false;
    SendEvent(channel, Event::TotalFiles, static_cast<std::int32_t>(archive.entries.size()), 0, "");
    SendEvent(channel, Event::OrigSize, Mebibytes(original), 0, "");
    SendEvent(channel, Event::CompSize, Mebibytes(archive.size), 0, "");
    return ResultSuccess;
}

struct Extraction {
    const ArchiveFile& archive;
    EventChannel& channel;
    const std::wstring& destination;
    bool overwrite;
    bool damageNextFile;     // the damage knob, until it has struck
    std::uint64_t written;   // bytes written in the pass so far
};

// Copies the entry's data into the open file, piece by piece.
std::int32_t WriteData(Extraction& job, const DirectoryEntry& entry, int out) {
    std::vector<std::uint8_t> piece(PieceSize);
    std::uint32_t crc = 0;
    for (std::uint64_t done = 0; done < entry.size;) {
        if (!GoOn(job.channel)) return ResultStopped;
        const auto size = static_cast<std::uint32_t>(std::min<std::uint64_t>(PieceSize, entry.size - done));
        if (!ReadArchiveBytes(job.archive, entry.dataOffset + done, piece.data(), size)) {
            PrintError("archive data corrupted (decompression fails)");
            return ResultError;
        }
        done += size;
        crc = Crc32(crc, piece.data(), size);
        if (!SendEvent(job.channel, Event::Read, Mebibytes(entry.dataOffset + done),
                       Mebibytes(job.archive.size), ""))
            return ResultStopped;
        if (_write(out, piece.data(), size) != static_cast<int>(size)) {
            PrintError("write error (disk full?)");
            return ResultError;
        }
        job.written += size;
        if (!SendEvent(job.channel, Event::Write, Mebibytes(job.written), 0, "")) return ResultStopped;
    }
    if (crc == entry.crc) return ResultSuccess;
    PrintError("file %s failed CRC check", WideToOem(Utf8ToWideLenient(entry.path)));
    return ResultError;
}

// The file is opened (created, or truncated with overwrite) before its
// "filename" goes out, and written in place: whatever ends the pass while
// it is open closes and deletes it, an old file it replaced included. As in
// the real library, every file operation goes through the C runtime's
// wide-character functions, imported from msvcrt by name.
std::int32_t ExtractFile(Extraction& job, const DirectoryEntry& entry, const std::wstring& target,
                         const std::string& reported) {
    if (!job.overwrite && _waccess(target.c_str(), 0) == 0) {
        // Kept as it is; only reported.
        return SendEvent(job.channel, Event::Filename, Mebibytes(entry.size), 0, reported.c_str())
                   ? ResultSuccess
                   : ResultStopped;
    }
    // A file that cannot be opened ends the pass before its name goes out.
    const int out = _wopen(target.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (out == -1) {
        PrintError("can't open file %s", WideToOem(target));
        return ResultError;
    }
    const bool goOn = SendEvent(job.channel, Event::Filename, Mebibytes(entry.size), 0, reported.c_str());

    std::int32_t result = goOn ? WriteData(job, entry, out) : ResultStopped;
    if (result == ResultSuccess && job.damageNextFile) {
        PrintError("archive data corrupted (decompression fails)");
        result = ResultError;
    }
    job.damageNextFile = false;
    _close(out);
    if (result != ResultSuccess) _wremove(target.c_str());
    return result;
}

std::int32_t ExtractEntry(Extraction& job, const DirectoryEntry& entry) {
    // The stored path goes to the file system as it is: nothing in it is
    // checked, so ".." parts, a drive, a stream or a device name all do what
    // the file system makes of them. Bytes that are not UTF-8 become U+FFFD.
    const std::wstring stored = Utf8ToWideLenient(entry.path);
    const std::wstring target = JoinPath(job.destination, stored);
    const std::string reported = WideToOem(stored);
    MakeFoldersOnTheWay(target, job.destination.size());
    if (!entry.isFolder) return ExtractFile(job, entry, target, reported);
    _wmkdir(target.c_str());  // a failure shows later, or never
    return SendEvent(job.channel, Event::Filename, 0, 0, reported.c_str()) ? ResultSuccess : ResultStopped;
}

std::int32_t Extract(Extraction& job) {
    // The whole archive is one solid block: its folders and empty files come
    // out first, then the files with data.
    for (const bool withData : {false, true}) {
        for (const DirectoryEntry& entry : job.archive.entries) {
            if ((!entry.isFolder && entry.size != 0) != withData) continue;
            const std::int32_t result = ExtractEntry(job, entry);
            if (result != ResultSuccess) return result;
        }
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
        const bool done =
            SendEvent(channel, Event::TotalFiles, static_cast<std::int32_t>(knobs.replayCount), 0, "") &&
            SendEvent(channel, Event::OrigSize, 0, 0, "") && SendEvent(channel, Event::CompSize, 0, 0, "");
        return done ? ResultSuccess : ResultStopped;
    }
    char name[32];
    for (std::uint32_t index = 1; index <= knobs.replayCount; ++index) {
        std::snprintf(name, sizeof name, "replay\\%06lu.txt", static_cast<unsigned long>(index));
        if (!SendEvent(channel, Event::Filename, 0, 0, name)) return ResultStopped;
    }
    return ResultSuccess;
}

}  // namespace

std::int32_t RunPass(const Command& command, const Knobs& knobs, EventChannel& channel) {
    if (knobs.replay) return Replay(command, knobs, channel);

    std::wstring archivePath;
    ArchiveFile archive{};
    if (!Utf8ToWide(command.archive, archivePath) || !OpenArchive(archivePath, archive)) {
        PrintError("this is not FreeArc archive or this archive is corrupt");
        return ResultError;
    }
    std::int32_t result = ResultError;
    if (command.pass == 'l') {
        result = List(archive, channel);
    } else {
        std::wstring destination;
        if (Utf8ToWide(command.destination.empty() ? "." : command.destination, destination) &&
            MakeFolders(destination)) {
            Extraction job{archive, channel, destination, command.overwrite, knobs.fault == Fault::Damage, 0};
            result = Extract(job);
        }
    }
    CloseArchive(archive);
    return result;
}
