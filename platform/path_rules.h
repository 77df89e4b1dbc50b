// Windows' rules for the paths the extraction library writes to, as plain
// string work: no system call, so that the fence judges each write at a
// fixed cost, whatever the length of the path or the files already in its
// folder, and so that the rules are tested on any machine.
#pragma once

#include <cstddef>
#include <cstdint>

// The full form of an absolute path, by GetFullPathNameW's rules: "\" and
// "/" alike, repeated separators collapsed, "." parts dropped, a ".." part
// taking the part before it away (never the drive or the share), one
// trailing dot dropped from a folder's part and every trailing dot and
// blank from the last part (unless a separator ends the path), and no
// separator at the end (a drive's root is "C:", a share's "\\server\share").
// out has room for length units; the units written are returned.
//
// 0 when the fence lets no write through such a path: one that is not
// absolute ("x", "C:x", "\x", which the system resolves against a current
// folder of the moment), a device or raw form ("\\?\", "\\.\", "\??\"), or
// a part that is left empty by its dots and blanks without being "." (such
// as "..." or ". .", which Windows versions read differently).
std::size_t FullPathOf(const char16_t* path, std::size_t length, char16_t* out);

// Where a full path lies against a folder's full path (the destination).
enum class PathPlace {
    Inside,       // below it; the part below starts at below
    TheFolder,    // the folder itself
    OnTheWay,     // a folder the folder lies in
    Outside,
};
struct PathPosition {
    PathPlace place;
    std::size_t below;  // Inside: where the part below the folder starts
};
// Letters compared without case, as the file system compares names: the
// Windows build passes the system's ordinal comparison.
using SameTextIgnoringCase = bool (*)(const char16_t* a, const char16_t* b, std::size_t length);
PathPosition PositionOf(const char16_t* full, std::size_t length, const char16_t* folder,
                        std::size_t folderLength, SameTextIgnoringCase same);

// Whether the system's limits on paths explain a failure at this full
// path: a part longer than 255 units, or the whole at MAX_PATH (260) or
// more, which the system takes only in the "\\?\" form the library never
// uses.
bool ExceedsPathLimits(const char16_t* full, std::size_t length);
inline constexpr std::size_t LongestPart = 255;
inline constexpr std::size_t ShortPathLimit = 260;

// The folders the fence has looked at for links during one call, each with
// what it found, so that each is looked at once: the writes of a call come
// folder by folder, and a folder is the same folder for all of them.
// Bounded: once full, it forgets everything and starts again (a folder is
// then looked at once more).
enum class FolderLook : std::uint8_t {
    Clean,      // not a link, and nothing in it was a link
    HoldsLinks, // not a link, but something in it is (or it could not be read)
};
struct FolderMemory {
    std::uint32_t* slots;  // hash << 1 | 1, 0 for an empty slot; FolderMemorySlots of them
    std::uint32_t* starts; // where each slot's text begins in texts
    std::uint16_t* lengths;
    FolderLook* looks;
    char16_t* texts;       // the remembered folders' texts, one after another
    std::size_t textsUsed;
    std::size_t count;
};
inline constexpr std::size_t FolderMemorySlots = 4096;           // a power of two
inline constexpr std::size_t FolderMemoryTextUnits = 256 * 1024; // 512 KiB
inline constexpr std::size_t FolderMemoryLongest = 0xFFFF;        // longer folders are not remembered

// The memory's storage comes from the caller (released by it): bytes for
// FolderMemoryBytes, laid out by InitFolderMemory.
inline constexpr std::size_t FolderMemoryBytes =
    FolderMemorySlots * (sizeof(std::uint32_t) * 2 + sizeof(std::uint16_t) + sizeof(FolderLook)) +
    FolderMemoryTextUnits * sizeof(char16_t);
void InitFolderMemory(FolderMemory& memory, void* storage);
// What the fence found at the folder, if it remembers it.
bool RemembersFolder(const FolderMemory& memory, const char16_t* folder, std::size_t length, FolderLook& look);
void RememberFolder(FolderMemory& memory, const char16_t* folder, std::size_t length, FolderLook look);
