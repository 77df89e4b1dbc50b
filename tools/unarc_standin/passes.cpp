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
    // The packed size is that of the data, which is stored as it is. As in
    // the real library, the listing goes on whatever the callback answers,
    // and ends as if nothing were asked.
    channel.heedsStop = false;
    SendEvent(channel, Event::TotalFiles, static_cast<std::int32_t>(archive.entries.size()), 0, "");
    SendEvent(channel, Event::OrigSize, Mebibytes(original), 0, "");
    SendEvent(channel, Event::CompSize, Mebibytes(original), 0, "");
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

// The entry being extracted: its file open for writing (or kept as it is,
// without -o+), and what is left of its data.
struct OpenEntry {
    const DirectoryEntry* entry = nullptr;
    std::wstring target;
    int out = -1;  // -1: nothing open (a folder, or a file kept)
    std::uint64_t left = 0;
    std::uint32_t crc = 0;
};

// Makes the folders on the way to the entry and, for a file, opens it
// (created, or truncated with overwrite) before its "filename" goes out; a
// file that cannot be opened ends the pass before its name does. The stored
// path goes to the file system as it is: nothing in it is checked, so ".."
// parts, a drive, a stream or a device name all do what the file system
// makes of them. Bytes that are not UTF-8 become U+FFFD. As in the real
// library, every file operation goes through the C runtime's wide-character
// functions, imported from msvcrt by name. "filename" carries no size.
std::int32_t OpenNext(Extraction& job, const DirectoryEntry& entry, OpenEntry& open) {
    const std::wstring stored = Utf8ToWideLenient(entry.path);
    open = {&entry, JoinPath(job.destination, stored), -1, entry.size, 0};
    const std::string reported = WideToOem(stored);
    MakeFoldersOnTheWay(open.target, job.destination.size());
    if (entry.isFolder) {
        _wmkdir(open.target.c_str());  // a failure shows later, or never
    } else if (job.overwrite || _waccess(open.target.c_str(), 0) != 0) {
        open.out = _wopen(open.target.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
        if (open.out == -1) {
            PrintError("can't open file %s", WideToOem(open.target));
            return ResultError;
        }
    }  // else kept as it is, only reported
    return SendEvent(job.channel, Event::Filename, 0, 0, reported.c_str()) ? ResultSuccess : ResultStopped;
}

// Closes the entry's file once its data is written, or the pass ends: a file
// written whole is checked against its CRC; whatever ends the pass while it
// is open deletes it, an old file it replaced included.
std::int32_t CloseEntry(Extraction& job, OpenEntry& open, std::int32_t result) {
    if (open.out == -1) return result;
    if (result == ResultSuccess && open.crc != open.entry->crc) {
        PrintError("file %s failed CRC check", WideToOem(Utf8ToWideLenient(open.entry->path)));
        result = ResultError;
    }
    if (result == ResultSuccess && job.damageNextFile) {
        PrintError("archive data corrupted (decompression fails)");
        result = ResultError;
    }
    job.damageNextFile = false;
    _close(open.out);
    open.out = -1;
    if (result != ResultSuccess) _wremove(open.target.c_str());
    return result;
}

// The files with data, as the real library decodes a solid block: their
// data, back to back, read in pieces of 64 KiB that know nothing of where a
// file ends. Before each piece a "read" (the MiB of data read before it,
// and the archive's size in MiB); after each write into a file a "write"
// (the MiB written in the pass so far). A piece that ends one file and
// begins the next writes twice, and the next file is opened, named, as soon
// as the one before is whole.
std::int32_t ExtractData(Extraction& job, const std::vector<const DirectoryEntry*>& files) {
    if (files.empty()) return ResultSuccess;
    std::uint64_t dataSize = 0;
    for (const DirectoryEntry* file : files) dataSize += file->size;
    const std::uint64_t dataStart = files.front()->dataOffset;
    std::vector<std::uint8_t> piece(PieceSize);
    std::size_t next = 0;
    OpenEntry open{};
    std::int32_t result = OpenNext(job, *files[next++], open);
    for (std::uint64_t read = 0; result == ResultSuccess && read < dataSize;) {
        if (!GoOn(job.channel)) {
            result = ResultStopped;
            break;
        }
        const auto size = static_cast<std::uint32_t>(std::min<std::uint64_t>(PieceSize, dataSize - read));
        if (!SendEvent(job.channel, Event::Read, Mebibytes(read), Mebibytes(job.archive.size), "")) {
            result = ResultStopped;
            break;
        }
        if (!ReadArchiveBytes(job.archive, dataStart + read, piece.data(), size)) {
            PrintError("archive data corrupted (decompression fails)");
            result = ResultError;
            break;
        }
        read += size;
        for (std::uint32_t at = 0; result == ResultSuccess && at < size;) {
            const auto part = static_cast<std::uint32_t>(std::min<std::uint64_t>(open.left, size - at));
            if (open.out != -1) {
                open.crc = Crc32(open.crc, piece.data() + at, part);
                if (_write(open.out, piece.data() + at, part) != static_cast<int>(part)) {
                    PrintError("write error (disk full?)");
                    result = ResultError;
                    break;
                }
                job.written += part;
                if (!SendEvent(job.channel, Event::Write, Mebibytes(job.written), 0, "")) {
                    result = ResultStopped;
                    break;
                }
            }
            at += part;
            open.left -= part;
            if (open.left == 0) {
                result = CloseEntry(job, open, ResultSuccess);
                if (result == ResultSuccess && next < files.size()) result = OpenNext(job, *files[next++], open);
            }
        }
    }
    return CloseEntry(job, open, result);
}

std::int32_t Extract(Extraction& job) {
    // The whole archive is one solid block: its folders and empty files come
    // out first, then the files with data; each group in directory order.
    std::vector<const DirectoryEntry*> withData;
    for (const DirectoryEntry& entry : job.archive.entries) {
        if (!entry.isFolder && entry.size != 0) {
            withData.push_back(&entry);
            continue;
        }
        OpenEntry open{};
        const std::int32_t result = CloseEntry(job, open, OpenNext(job, entry, open));
        if (result != ResultSuccess) return result;
    }
    return ExtractData(job, withData);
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
