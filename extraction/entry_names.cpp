#include "entry_names.h"

#include <initializer_list>

namespace {

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

char16_t Upper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; }

// "..", then only dots and blanks.
bool IsParentPart(const char16_t* part, std::size_t length) {
    if (length < 2 || part[0] != u'.' || part[1] != u'.') return false;
    for (std::size_t i = 2; i < length; ++i)
        if (part[i] != u'.' && part[i] != u' ') return false;
    return true;
}

bool StemIs(const char16_t* stem, std::size_t length, const char* device) {
    std::size_t i = 0;
    for (; i < length && device[i] != '\0'; ++i)
        if (Upper(stem[i]) != static_cast<char16_t>(device[i])) return false;
    return i == length && device[i] == '\0';
}

// The part up to its first dot, trailing blanks dropped, names a device.
bool IsDevicePart(const char16_t* part, std::size_t length) {
    if (length < 3) return false;
    const char16_t first = Upper(part[0]);
    if (first != u'C' && first != u'P' && first != u'A' && first != u'N' && first != u'L') return false;
    std::size_t stem = 0;
    while (stem < length && part[stem] != u'.') ++stem;
    while (stem > 0 && part[stem - 1] == u' ') --stem;
    for (const char* device : {"CON", "PRN", "AUX", "NUL"})
        if (StemIs(part, stem, device)) return true;
    if (stem != 4 || part[3] < u'1' || part[3] > u'9') return false;
    return StemIs(part, 3, "COM") || StemIs(part, 3, "LPT");
}

// The characters a name is looked at for: separators end a part; a colon or
// a control character refuses the name at once.
constexpr bool NeedsALook(char16_t c) { return c < 0x20 || c == u':' || c == u'\\' || c == u'/'; }

struct LookTable {
    bool look[128];
};
constexpr LookTable MakeLookTable() {
    LookTable table{};
    for (int c = 0; c < 128; ++c) table.look[c] = NeedsALook(static_cast<char16_t>(c));
    return table;
}
constexpr LookTable Looks = MakeLookTable();

bool IsRefusedPart(const char16_t* part, std::size_t length) {
    return IsParentPart(part, length) || IsDevicePart(part, length);
}

}  // namespace

bool IsRefusedEntryName(const char16_t* name, std::size_t length) {
    if (length != 0 && IsSeparator(name[0])) return true;
    std::size_t partStart = 0;
    for (std::size_t i = 0; i < length; ++i) {
        const char16_t c = name[i];
        if (c >= 128 || !Looks.look[c]) continue;
        if (!IsSeparator(c)) return true;  // a colon or a control character
        if (IsRefusedPart(name + partStart, i - partStart)) return true;
        partStart = i + 1;
    }
    return IsRefusedPart(name + partStart, length - partStart);
}
