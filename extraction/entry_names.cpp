#include "entry_names.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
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

// The part up to its first dot, trailing blanks dropped, names a device.
template <typename Unit>
bool IsDevicePart(const Unit* part, std::size_t length) {
    if (length < 3) return false;
    const char16_t first = Upper(part[0]);
    if (first != u'C' && first != u'P' && first != u'A' && first != u'N' && first != u'L') return false;
    std::size_t stem = 0;
    while (stem < length && part[stem] != '.') ++stem;
    while (stem > 0 && part[stem - 1] == ' ') --stem;
    if (stem != 3 && stem != 4) return false;
    for (const char* device : {"CON", "PRN", "AUX", "NUL"})
        if (StemIs(part, stem, device)) return true;
    if (stem != 4 || part[3] < '1' || part[3] > '9') return false;
    return StemIs(part, 3, "COM") || StemIs(part, 3, "LPT");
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

#if defined(__SSE2__)
__m128i Equal(__m128i bytes, char c) { return _mm_cmpeq_epi8(bytes, _mm_set1_epi8(c)); }
std::uint64_t Mask(__m128i lanes) { return static_cast<std::uint32_t>(_mm_movemask_epi8(lanes)); }

// 16 bytes of the name from at on (at < length). Past the name's end comes
// a letter, which no rule looks at; in a name of 16 bytes or more the last
// ones are read as its last 16, and shift says how many were read already.
__m128i Load16(const char* name, std::size_t at, std::size_t length, int& shift) {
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

// The first characters of the parts that may be refused: a dot, or a
// device's first letter in either case.
struct SuspectTable {
    bool suspect[128];
};
constexpr SuspectTable MakeSuspectTable() {
    SuspectTable table{};
    for (const char c : {'.', 'C', 'P', 'A', 'N', 'L', 'c', 'p', 'a', 'n', 'l'})
        table.suspect[static_cast<unsigned char>(c)] = true;
    return table;
}
constexpr SuspectTable Suspects = MakeSuspectTable();

bool IsPlainAscii(const char* name, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i)
        if (static_cast<unsigned char>(name[i]) >= 0x80) return false;
    return true;
}

// The same rules, 64 bytes at a time. A colon, a control character or a
// byte of 80 or more anywhere ends the look: the name is refused, or no
// plain ASCII. Of the parts, only those that start with a dot or with a
// device's first letter are looked at one by one; the last part must name
// a file.
AsciiNameCheck CheckBytes(const char* name, std::size_t length) {
    if (length != 0 && IsSeparator(name[0])) return AsciiNameCheck::Refused;
    std::size_t lastPartStart = 0;
    std::uint64_t afterSeparator = 1;  // the name's first byte starts a part
    for (std::size_t i = 0; i < length; i += 64) {
        __m128i stop = _mm_setzero_si128();
        std::uint64_t separators = 0;
        for (int k = 0; k < 4 && i + 16 * static_cast<std::size_t>(k) < length; ++k) {
            int shift;
            const __m128i bytes = Load16(name, i + 16 * static_cast<std::size_t>(k), length, shift);
            // Bytes of 80 or more are negative as signed bytes: the compare
            // that finds control characters finds them too.
            stop = _mm_or_si128(stop, _mm_or_si128(_mm_cmplt_epi8(bytes, _mm_set1_epi8(0x20)), Equal(bytes, ':')));
            separators |= (Mask(_mm_or_si128(Equal(bytes, '\\'), Equal(bytes, '/'))) >> shift) << (16 * k);
        }
        if (Mask(stop) != 0) return IsPlainAscii(name, length) ? AsciiNameCheck::Refused : AsciiNameCheck::NotAscii;
        std::uint64_t partStarts = (separators << 1) | afterSeparator;
        if (length - i < 64) partStarts &= (std::uint64_t{1} << (length - i)) - 1;
        afterSeparator = separators >> 63;
        if (separators != 0) lastPartStart = i + static_cast<std::size_t>(64 - std::countl_zero(separators));
        for (; partStarts != 0; partStarts &= partStarts - 1) {
            const std::size_t start = i + static_cast<std::size_t>(std::countr_zero(partStarts));
            if (!Suspects.suspect[static_cast<unsigned char>(name[start])]) continue;
            std::size_t end = start;
            while (end < length && !IsSeparator(name[end])) ++end;
            if (IsRefusedPart(name + start, end - start)) return AsciiNameCheck::Refused;
        }
    }
    return IsNamelessPart(name + lastPartStart, length - lastPartStart) ? AsciiNameCheck::Refused
                                                                       : AsciiNameCheck::Passes;
}
#else
AsciiNameCheck CheckBytes(const char* name, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i)
        if (static_cast<unsigned char>(name[i]) >= 0x80) return AsciiNameCheck::NotAscii;
    return IsRefusedName(name, length) ? AsciiNameCheck::Refused : AsciiNameCheck::Passes;
}
#endif

}  // namespace

bool IsRefusedEntryName(const char16_t* name, std::size_t length) { return IsRefusedName(name, length); }

AsciiNameCheck CheckAsciiEntryName(const char* name, std::size_t length) { return CheckBytes(name, length); }
