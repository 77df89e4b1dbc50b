#include "entry_names.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <type_traits>

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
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

#if defined(__GNUC__) && defined(__x86_64__)
// On processors with AVX2, 64 bytes at a time.

// 32 bytes of the name from at on (at < length). Past the name's end comes
// a letter, which no rule looks at; in a name of 32 bytes or more the last
// ones are read as its last 32, and shift says how many were read already.
__attribute__((target("avx2"))) __m256i Load32(const char* name, std::size_t at, std::size_t length, int& shift) {
    shift = 0;
    if (at + 32 <= length) return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(name + at));
    if (length >= 32) {
        shift = static_cast<int>(at + 32 - length);
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(name + length - 32));
    }
    char block[32];
    std::memset(block, 'x', sizeof block);
    std::memcpy(block, name + at, length - at);
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block));
}

__attribute__((target("avx2"))) __m256i Equal(__m256i bytes, char c) {
    return _mm256_cmpeq_epi8(bytes, _mm256_set1_epi8(c));
}

__attribute__((target("avx2"))) std::uint64_t Mask(__m256i lanes) {
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(lanes));
}

// What 64 bytes of the name from at on hold, a bit for each byte.
struct Chunk {
    bool stop;                 // a colon, a control character, or a byte of 80 or more
    std::uint64_t separators;  // "\" or "/"
    std::uint64_t suspect;     // "." or a device's first letter, in either case
};

__attribute__((target("avx2"))) Chunk ChunkAt(const char* name, std::size_t at, std::size_t length) {
    Chunk chunk{false, 0, 0};
    for (int k = 0; k < 2 && at + 32 * static_cast<std::size_t>(k) < length; ++k) {
        int shift;
        const __m256i bytes = Load32(name, at + 32 * static_cast<std::size_t>(k), length, shift);
        // Bytes of 80 or more are negative as signed bytes: the compare that
        // finds control characters finds them too.
        const __m256i stop = _mm256_or_si256(_mm256_cmpgt_epi8(_mm256_set1_epi8(0x20), bytes), Equal(bytes, ':'));
        chunk.stop = chunk.stop || !_mm256_testz_si256(stop, stop);
        const __m256i lower = _mm256_or_si256(bytes, _mm256_set1_epi8(0x20));
        const __m256i suspect =
            _mm256_or_si256(_mm256_or_si256(_mm256_or_si256(Equal(bytes, '.'), Equal(lower, 'c')),
                                            _mm256_or_si256(Equal(lower, 'p'), Equal(lower, 'a'))),
                            _mm256_or_si256(Equal(lower, 'n'), Equal(lower, 'l')));
        chunk.separators |= (Mask(_mm256_or_si256(Equal(bytes, '\\'), Equal(bytes, '/'))) >> shift) << (32 * k);
        chunk.suspect |= (Mask(suspect) >> shift) << (32 * k);
    }
    return chunk;
}

// The same rules, 64 bytes at a time. A colon, a control character or a
// byte of 80 or more anywhere ends the look: the name is refused, or no
// plain ASCII. Of the parts, only those that start with a dot or with a
// device's first letter are looked at one by one; the last part must name
// a file.
__attribute__((target("avx2"))) AsciiNameCheck CheckChunks(const char* name, std::size_t length) {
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

AsciiNameCheck CheckBytes(const char* name, std::size_t length) {
    return __builtin_cpu_supports("avx2") ? CheckChunks(name, length) : CheckEachByte(name, length);
}
#else
AsciiNameCheck CheckBytes(const char* name, std::size_t length) { return CheckEachByte(name, length); }
#endif

}  // namespace

bool IsRefusedEntryName(const char16_t* name, std::size_t length) { return IsRefusedName(name, length); }

AsciiNameCheck CheckAsciiEntryName(const char* name, std::size_t length) { return CheckBytes(name, length); }
