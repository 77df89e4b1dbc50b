/*
 * Turns an absolute Windows path into its full form by string work alone, places a full path
 * against a destination folder, and tells whether the system's length limits explain a failure.
 * FullPathOf copies the root through CopyRoot and then rebuilds each part into out. PositionOf and
 * ExceedsPathLimits take that form, which has only backslashes and no trailing separator. The rest
 * is an open-addressing hash set of folder texts in caller-given storage. InitFolderMemory must
 * run first to lay out its arrays, after which RememberFolder and RemembersFolder share them, and
 * filling it clears it all.
 */
#include "path_rules.h"

#include <cstring>

namespace {

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

bool IsDotOrBlank(char16_t c) { return c == u'.' || c == u' '; }

// "\\?\", "\\.\", "//?/", "\??\": names the system takes without its rules.
bool IsRawForm(const char16_t* path, std::size_t length) {
    if (length >= 4 && IsSeparator(path[0]) && IsSeparator(path[1]) && (path[2] == u'?' || path[2] == u'.') &&
        IsSeparator(path[3]))
        return true;
    return length >= 4 && path[0] == u'\\' && path[1] == u'?' && path[2] == u'?' && path[3] == u'\\';
}

bool IsLetter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

// The root of an absolute path, written to out: its units in path (rootEnd)
// and in out. False when the path is not absolute.
bool CopyRoot(const char16_t* path, std::size_t length, char16_t* out, std::size_t& rootEnd,
              std::size_t& written) {
    // A drive root such as "C:\x" yields out "C:" with rootEnd 2, leaving at on the separator so
    // the part loop skips it.
    if (length >= 3 && IsLetter(path[0]) && path[1] == u':' && IsSeparator(path[2])) {
        out[0] = path[0];
        out[1] = u':';
        rootEnd = 2;
        written = 2;
        return true;
    }
    if (length < 2 || !IsSeparator(path[0]) || !IsSeparator(path[1])) return false;
    // "\\server\share": both named.
    std::size_t at = 2;
    out[0] = out[1] = u'\\';
    written = 2;
    // Copies the server, then the share; an empty name, or a server with nothing after it, is not
    // absolute. "\\srv\sh\a" gives out "\\srv\sh" (written 7) and rootEnd 8, the separator after
    // the share.
    for (int part = 0; part < 2; ++part) {
        const std::size_t start = at;
        while (at < length && !IsSeparator(path[at])) out[written++] = path[at++];
        if (at == start) return false;
        if (part == 0) {
            if (at == length) return false;
            out[written++] = u'\\';
            ++at;
        }
    }
    rootEnd = at;
    return true;
}

}  // namespace

std::size_t FullPathOf(const char16_t* path, std::size_t length, char16_t* out) {
    if (length == 0 || IsRawForm(path, length)) return 0;
    std::size_t at = 0;
    std::size_t written = 0;
    if (!CopyRoot(path, length, out, at, written)) return 0;
    // root marks where ".." must stop, so a pop never removes the drive or the share.
    const std::size_t root = written;
    const bool endsInSeparator = IsSeparator(path[length - 1]);
    while (at < length) {
        while (at < length && IsSeparator(path[at])) ++at;
        const std::size_t start = at;
        while (at < length && !IsSeparator(path[at])) ++at;
        std::size_t partLength = at - start;
        if (partLength == 0) break;
        const char16_t* part = path + start;
        if (partLength == 1 && part[0] == u'.') continue;
        if (partLength == 2 && part[0] == u'.' && part[1] == u'.') {
            while (written > root && out[written - 1] != u'\\') --written;
            if (written > root) --written;  // the separator before the part taken away
            continue;
        }
        bool onlyDotsAndBlanks = true;
        for (std::size_t i = 0; i < partLength && onlyDotsAndBlanks; ++i) onlyDotsAndBlanks = IsDotOrBlank(part[i]);
        // Parts such as "..." or ". ." are refused outright rather than trimmed.
        if (onlyDotsAndBlanks) return 0;
        const bool last = at >= length || [&] {
            std::size_t next = at;
            while (next < length && IsSeparator(path[next])) ++next;
            return next == length;
        }();
        // Trace: "C:\a\b.\..\c. " gives "C:\a\c": "b." loses its dot, ".." then removes it, and
        // the last part "c. " loses its dot and blank. The trim loop cannot run past the part's
        // start because all-dot-and-blank parts were refused above.
        if (last && !endsInSeparator) {
            while (IsDotOrBlank(part[partLength - 1])) --partLength;
        } else if (part[partLength - 1] == u'.') {
            --partLength;
        }
        out[written++] = u'\\';
        std::memcpy(out + written, part, partLength * sizeof(char16_t));
        written += partLength;
    }
    return written;
}

PathPosition PositionOf(const char16_t* full, std::size_t length, const char16_t* folder,
                        std::size_t folderLength, SameTextIgnoringCase same) {
    // A case-blind prefix match; the unit after it decides. The end of full means the folder
    // itself. A backslash means inside, with below just past it: folder "C:\d" and full "C:\d\x"
    // give below 5. Anything else, as in "C:\dx", is outside.
    if (length >= folderLength && same(full, folder, folderLength)) {
        if (length == folderLength) return {PathPlace::TheFolder, 0};
        if (full[folderLength] == u'\\') return {PathPlace::Inside, folderLength + 1};
        return {PathPlace::Outside, 0};
    }
    // A shorter path is on the way only if it ends where the folder has a backslash: "C:" against
    // "C:\d".
    if (length < folderLength && folder[length] == u'\\' && same(full, folder, length))
        return {PathPlace::OnTheWay, 0};
    return {PathPlace::Outside, 0};
}

bool ExceedsPathLimits(const char16_t* full, std::size_t length) {
    if (length >= ShortPathLimit) return true;
    std::size_t part = 0;
    for (std::size_t i = 0; i < length; ++i) {
        // part counts units since the last backslash, so a 256-unit name trips it even when the
        // whole is short.
        part = full[i] == u'\\' ? 0 : part + 1;
        if (part > LongestPart) return true;
    }
    return false;
}

// --- the folders looked at ---------------------------------------------------------

namespace {

std::uint32_t HashOf(const char16_t* text, std::size_t length) {
    std::uint32_t hash = 2166136261u;
    for (std::size_t i = 0; i < length; ++i) hash = (hash ^ text[i]) * 16777619u;
    // FNV-1a, then shifted and made odd so a stored hash is never 0; its top bit is lost.
    return hash << 1 | 1;  // never 0, the empty slot
}

constexpr std::size_t SlotMask = FolderMemorySlots - 1;
// Capping use at 3072 of 4096 slots keeps an empty slot present, which ends every probe in SlotOf.
constexpr std::size_t MostFolders = FolderMemorySlots / 4 * 3;

void Forget(FolderMemory& memory) {
    // Only slots are cleared: a zero slot marks empty, so the starts, lengths and looks left
    // behind are never read.
    std::memset(memory.slots, 0, FolderMemorySlots * sizeof *memory.slots);
    memory.textsUsed = 0;
    memory.count = 0;
}

}  // namespace

void InitFolderMemory(FolderMemory& memory, void* storage) {
    auto* bytes = static_cast<unsigned char*>(storage);
    // Laid out as 32-bit slots and starts, then texts, 16-bit lengths and looks, widest first;
    // storage must hold FolderMemoryBytes and be aligned for uint32_t.
    memory.slots = reinterpret_cast<std::uint32_t*>(bytes);
    memory.starts = memory.slots + FolderMemorySlots;
    memory.texts = reinterpret_cast<char16_t*>(memory.starts + FolderMemorySlots);
    memory.lengths = reinterpret_cast<std::uint16_t*>(memory.texts + FolderMemoryTextUnits);
    memory.looks = reinterpret_cast<FolderLook*>(memory.lengths + FolderMemorySlots);
    Forget(memory);
}

namespace {

// The slot holding the folder, or the empty slot where it would go.
std::size_t SlotOf(const FolderMemory& memory, const char16_t* folder, std::size_t length, std::uint32_t hash) {
    // Linear probing wrapped by SlotMask; a match needs hash, length and every unit equal.
    for (std::size_t slot = hash & SlotMask;; slot = (slot + 1) & SlotMask) {
        if (memory.slots[slot] == 0) return slot;
        if (memory.slots[slot] == hash && memory.lengths[slot] == length &&
            std::memcmp(memory.texts + memory.starts[slot], folder, length * sizeof(char16_t)) == 0)
            return slot;
    }
}

}  // namespace

bool RemembersFolder(const FolderMemory& memory, const char16_t* folder, std::size_t length, FolderLook& look) {
    // RememberFolder refuses folders this long, so they are never found.
    if (length > FolderMemoryLongest) return false;
    const std::size_t slot = SlotOf(memory, folder, length, HashOf(folder, length));
    if (memory.slots[slot] == 0) return false;
    look = memory.looks[slot];
    return true;
}

void RememberFolder(FolderMemory& memory, const char16_t* folder, std::size_t length, FolderLook look) {
    if (length > FolderMemoryLongest || length > FolderMemoryTextUnits) return;
    const std::uint32_t hash = HashOf(folder, length);
    std::size_t slot = SlotOf(memory, folder, length, hash);
    if (memory.slots[slot] != 0) {
        memory.looks[slot] = look;
        return;
    }
    // When the cap is reached or the text has no room, everything is forgotten and the slot probed
    // again, since the one found before may no longer be the first free slot.
    if (memory.count >= MostFolders || memory.textsUsed + length > FolderMemoryTextUnits) {
        Forget(memory);
        slot = SlotOf(memory, folder, length, hash);
    }
    memory.slots[slot] = hash;
    memory.looks[slot] = look;
    // Texts are only appended; space comes back only through Forget.
    memory.starts[slot] = static_cast<std::uint32_t>(memory.textsUsed);
    memory.lengths[slot] = static_cast<std::uint16_t>(length);
    std::memcpy(memory.texts + memory.textsUsed, folder, length * sizeof(char16_t));
    memory.textsUsed += length;
    ++memory.count;
}
