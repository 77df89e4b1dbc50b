#include "entry_names.h"

#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <type_traits>

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define ENTRY_NAMES_X86 1
#include <cpuid.h>
#include <emmintrin.h>
#else
#define ENTRY_NAMES_X86 0
#endif

namespace {

// The rules below read names of UTF-16 units or of ASCII bytes alike.
template <typename Unit>
bool IsSeparator(Unit c) { return c == '\\' || c == '/'; }

template <typename Unit>
char16_t Upper(Unit c) {
    const auto unit = static_cast<char16_t>(c);
    return unit >= u'a' && unit <= u'z' ? static_cast<char16_t>(unit - u'a' + u'A') : unit;
}

// "..", then only dots and blanks.
template <typename Unit>
bool IsParentPart(const Unit* part, std::size_t length) {
    if (length < 2 || part[0] != '.' || part[1] != '.') return false;
    for (std::size_t i = 2; i < length; ++i)
        if (part[i] != '.' && part[i] != ' ') return false;
    return true;
}

template <typename Unit>
bool StemIs(const Unit* stem, std::size_t length, const char* device) {
    std::size_t i = 0;
    for (; i < length && device[i] != '\0'; ++i)
        if (Upper(stem[i]) != static_cast<char16_t>(device[i])) return false;
    return i == length && device[i] == '\0';
}

// The part up to its first dot, trailing blanks dropped, names a device:
// CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM and LPT with a digit or a
// superscript one, two or three (Windows reads those as the ports too).
template <typename Unit>
bool IsDevicePart(const Unit* part, std::size_t length) {
    if (length < 3) return false;
    const char16_t first = Upper(part[0]);
    if (first != u'C' && first != u'P' && first != u'A' && first != u'N' && first != u'L') return false;
    std::size_t stem = 0;
    while (stem < length && part[stem] != '.') ++stem;
    while (stem > 0 && part[stem - 1] == ' ') --stem;
    switch (stem) {
        case 3:
            for (const char* device : {"CON", "PRN", "AUX", "NUL"})
                if (StemIs(part, stem, device)) return true;
            return false;
        case 4: {
            const auto digit = static_cast<char16_t>(part[3]);
            const bool port = (digit >= u'0' && digit <= u'9') || digit == u'\u00B9' || digit == u'\u00B2' ||
                              digit == u'\u00B3';
            return port && (StemIs(part, 3, "COM") || StemIs(part, 3, "LPT"));
        }
        case 6: return StemIs(part, stem, "CONIN$");
        case 7: return StemIs(part, stem, "CONOUT$");
        default: return false;
    }
}

// Most parts are let through on their first character: only one that
// starts with a dot, or with the first letter of a device, can be refused.
template <typename Unit>
inline bool IsRefusedPart(const Unit* part, std::size_t length) {
    if (length < 2) return false;
    switch (part[0] | 0x20) {
        case '.' | 0x20:
            return IsParentPart(part, length);
        case 'c': case 'p': case 'a': case 'n': case 'l':
            return IsDevicePart(part, length);
        default:
            return false;
    }
}

// The last part names no file when Windows, which drops trailing dots and
// blanks, is left with nothing: "", ".", " .".
template <typename Unit>
bool IsNamelessPart(const Unit* part, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i)
        if (part[i] != '.' && part[i] != ' ') return false;
    return true;
}

template <typename Unit>
bool IsRefusedLastPart(const Unit* part, std::size_t length) {
    return IsNamelessPart(part, length) || IsRefusedPart(part, length);
}

// The characters a name is looked at for: separators end a part; a colon or
// a control character refuses the name at once.
constexpr bool NeedsALook(unsigned c) { return c < 0x20 || c == ':' || c == '\\' || c == '/'; }

struct LookTable {
    bool look[128];
};
constexpr LookTable MakeLookTable() {
    LookTable table{};
    for (unsigned c = 0; c < 128; ++c) table.look[c] = NeedsALook(c);
    return table;
}
constexpr LookTable Looks = MakeLookTable();

// The rules, one character after the other.
template <typename Unit>
bool IsRefusedName(const Unit* name, std::size_t length) {
    if (length != 0 && IsSeparator(name[0])) return true;
    std::size_t partStart = 0;
    for (std::size_t i = 0; i < length; ++i) {
        const auto c = static_cast<std::make_unsigned_t<Unit>>(name[i]);
        if (c >= 128 || !Looks.look[c]) continue;
        if (!IsSeparator(c)) return true;  // a colon or a control character
        if (IsRefusedPart(name + partStart, i - partStart)) return true;
        partStart = i + 1;
    }
    return IsRefusedLastPart(name + partStart, length - partStart);
}

// The rules one byte after the other, on a name of bytes known to be ASCII.
AsciiNameCheck CheckEachByte(const char* name, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i)
        if (static_cast<unsigned char>(name[i]) >= 0x80) return AsciiNameCheck::NotAscii;
    return IsRefusedName(name, length) ? AsciiNameCheck::Refused : AsciiNameCheck::Passes;
}

#if ENTRY_NAMES_X86
// On x86 processors with SSE2 (every x86-64 one; most, but not all, that
// 32-bit Windows runs on), 64 bytes at a time in four loads of 16. The
// instructions are allowed in these functions alone, which run only once the
// processor is known to have them: the 32-bit build as a whole must not
// assume SSE2.

// What 64 bytes of the name from at on hold, a bit for each byte.
struct Chunk {
    bool stop;                 // a colon, a control character, or a byte of 80 or more
    std::uint64_t separators;  // "\" or "/"
    std::uint64_t suspect;     // "." or a device's first letter, in either case
};

// 16 bytes of the name from at on (at < length). Past the name's end comes
// a letter, which no rule looks at; in a name of 16 bytes or more the last
// ones are read as its last 16, and shift says how many were read already.
__attribute__((target("sse2"))) __m128i Load16(const char* name, std::size_t at, std::size_t length, int& shift) {
    shift = 0;
    if (at + 16 <= length) return _mm_loadu_si128(reinterpret_cast<const __m128i*>(name + at));
    if (length >= 16) {
        shift = static_cast<int>(at + 16 - length);
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(name + length - 16));
    }
    char block[16];
    std::memset(block, 'x', sizeof block);
    std::memcpy(block, name + at, length - at);
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(block));
}

__attribute__((target("sse2"))) __m128i Equal(__m128i bytes, char c) {
    return _mm_cmpeq_epi8(bytes, _mm_set1_epi8(c));
}

__attribute__((target("sse2"))) std::uint32_t Mask(__m128i lanes) {
    return static_cast<std::uint16_t>(_mm_movemask_epi8(lanes));
}

// What 16 bytes hold, a bit for each byte: the same as a chunk.
struct Lanes {
    std::uint32_t stop;
    std::uint32_t separators;
    std::uint32_t suspect;
};

__attribute__((target("sse2"))) Lanes LanesOf(__m128i bytes) {
    // Bytes of 80 or more are negative as signed bytes: the compare that
    // finds control characters finds them too.
    const __m128i stop = _mm_or_si128(_mm_cmpgt_epi8(_mm_set1_epi8(0x20), bytes), Equal(bytes, ':'));
    const __m128i lower = _mm_or_si128(bytes, _mm_set1_epi8(0x20));
    const __m128i suspect = _mm_or_si128(_mm_or_si128(_mm_or_si128(Equal(bytes, '.'), Equal(lower, 'c')),
                                                      _mm_or_si128(Equal(lower, 'p'), Equal(lower, 'a'))),
                                         _mm_or_si128(Equal(lower, 'n'), Equal(lower, 'l')));
    return {Mask(stop), Mask(_mm_or_si128(Equal(bytes, '\\'), Equal(bytes, '/'))), Mask(suspect)};
}

// The masks are put together in 32-bit halves: the 32-bit build then shifts
// no 64-bit values, which it does slowly.
__attribute__((target("sse2"))) Chunk ChunkAt(const char* name, std::size_t at, std::size_t length) {
    std::uint32_t stop = 0;
    std::uint32_t separators[2] = {0, 0};
    std::uint32_t suspect[2] = {0, 0};
    for (int k = 0; k < 4 && at + 16 * static_cast<std::size_t>(k) < length; ++k) {
        int shift;
        const Lanes lanes = LanesOf(Load16(name, at + 16 * static_cast<std::size_t>(k), length, shift));
        stop |= lanes.stop;
        separators[k / 2] |= (lanes.separators >> shift) << (16 * (k % 2));
        suspect[k / 2] |= (lanes.suspect >> shift) << (16 * (k % 2));
    }
    return {stop != 0, separators[0] | std::uint64_t{separators[1]} << 32,
            suspect[0] | std::uint64_t{suspect[1]} << 32};
}

// The 32-bit build's callers, the library among them, may leave the stack
// aligned to 4 bytes only, where SSE2 wants 16 for what it keeps there: the
// way into the SSE2 path aligns it.
#if defined(__i386__)
#define SSE2_ENTRY __attribute__((target("sse2"), force_align_arg_pointer))
#else
#define SSE2_ENTRY __attribute__((target("sse2")))
#endif

// The same rules, 64 bytes at a time. A colon, a control character or a
// byte of 80 or more anywhere ends the look: the name is refused, or no
// plain ASCII. Of the parts, only those that start with a dot or with a
// device's first letter are looked at one by one; the last part must name
// a file.
SSE2_ENTRY AsciiNameCheck CheckChunks(const char* name, std::size_t length) {
    if (length != 0 && IsSeparator(name[0])) return AsciiNameCheck::Refused;
    std::size_t lastPartStart = 0;
    std::uint64_t afterSeparator = 1;  // the name's first byte starts a part
    for (std::size_t i = 0; i < length; i += 64) {
        const Chunk chunk = ChunkAt(name, i, length);
        if (chunk.stop) return CheckEachByte(name, length);  // refused, or no plain ASCII
        std::uint64_t partStarts = ((chunk.separators << 1) | afterSeparator) & chunk.suspect;
        if (length - i < 64) partStarts &= (std::uint64_t{1} << (length - i)) - 1;
        afterSeparator = chunk.separators >> 63;
        if (chunk.separators != 0)
            lastPartStart = i + static_cast<std::size_t>(64 - std::countl_zero(chunk.separators));
        for (; partStarts != 0; partStarts &= partStarts - 1) {
            const std::size_t start = i + static_cast<std::size_t>(std::countr_zero(partStarts));
            std::size_t end = start;
            while (end < length && !IsSeparator(name[end])) ++end;
            if (IsRefusedPart(name + start, end - start)) return AsciiNameCheck::Refused;
        }
    }
    return IsNamelessPart(name + lastPartStart, length - lastPartStart) ? AsciiNameCheck::Refused
                                                                       : AsciiNameCheck::Passes;
}

bool ProcessorHasSse2() {
#if defined(__x86_64__)
    return true;
#else
    unsigned eax, ebx, ecx, edx;
    return __get_cpuid(1, &eax, &ebx, &ecx, &edx) && (edx & bit_SSE2) != 0;
#endif
}
#else
bool ProcessorHasSse2() { return false; }
#endif  // ENTRY_NAMES_X86

// The way the check goes: with SSE2 where the processor has it, found on the
// first check (0: not yet), unless a test or benchmark has chosen a way.
constinit std::atomic<int> ChosenPath{0};

AsciiCheckPath ChosenAsciiCheckPath() {
    int chosen = ChosenPath.load(std::memory_order_relaxed);
    if (chosen == 0) {
        chosen = static_cast<int>(ProcessorHasSse2() ? AsciiCheckPath::Sse2 : AsciiCheckPath::EachByte) + 1;
        ChosenPath.store(chosen, std::memory_order_relaxed);
    }
    return static_cast<AsciiCheckPath>(chosen - 1);
}

}  // namespace

bool IsRefusedEntryName(const char16_t* name, std::size_t length) { return IsRefusedName(name, length); }

bool ProcessorRuns(AsciiCheckPath path) { return path == AsciiCheckPath::EachByte || ProcessorHasSse2(); }

AsciiCheckPath AsciiCheckPathInUse() { return ChosenAsciiCheckPath(); }

bool ChooseAsciiCheckPath(AsciiCheckPath path) {
    if (!ProcessorRuns(path)) return false;
    ChosenPath.store(static_cast<int>(path) + 1, std::memory_order_relaxed);
    return true;
}

AsciiNameCheck CheckAsciiEntryName(const char* name, std::size_t length) {
#if ENTRY_NAMES_X86
    if (ChosenAsciiCheckPath() == AsciiCheckPath::Sse2) return CheckChunks(name, length);
#endif
    return CheckEachByte(name, length);
}
