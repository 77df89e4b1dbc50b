#include "hostile_names.h"

#include <cstdio>
#include <vector>

namespace arc_mutator {

namespace {

// Shown in a description: printable ASCII as it is, other bytes as \xNN,
// and no more than 40 bytes of it.
std::string Shown(std::string_view bytes) {
    std::string out;
    for (const char c : bytes.substr(0, 40)) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
            out += c;
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", byte);
            out += hex;
        }
    }
    if (bytes.size() > 40) out += "...";
    return out;
}

std::string Repeated(std::string_view piece, std::size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// Lengths around the limits a path meets on Windows: MAX_PATH, a part's 255,
// 32767 characters of a long path, 16-bit counts, and the lengths that broke
// the library (some 70,000 and 300,000).
const std::vector<std::size_t> LongLengths = {100,   255,   256,   259,   260,    261,    1023,   1024,  4095,
                                              4096,  8192,  32767, 32768, 65535, 65536,  70000,  131072, 300000};

const std::vector<std::string> Dotted = {".", "..", "...", ". .", ".. ", "a/../b", "../x", "..\\x", "a/./b",
                                         "x/..", "../../../../x", ".../x", "..../", "a\\..\\..\\b"};

const std::vector<std::string> Separated = {"/", "\\", "//x", "x//y", "x\\\\y", "/x", "\\x", "x/", "x\\",
                                            "\\\\server\\share\\x", "//server/share/x", "a/\\b", "\\\\?\\x"};

const std::vector<std::string> Devices = {"CON", "con.txt", "NUL", "nul.", "AUX", "PRN", "COM1", "COM9.log",
                                          "LPT1", "lpt9.txt", "CONIN$", "CONOUT$", "CLOCK$", "a/NUL/b", "COM0",
                                          "COM\xC2\xB9", "CON .txt"};

const std::vector<std::string> Rooted = {"C:x", "C:\\x", "c:/x", "x:stream", "x::$DATA", "x:$I30:$INDEX_ALLOCATION",
                                         "\\\\?\\C:\\x", "\\\\.\\pipe\\x", "\\\\.\\C:", "Z:\\tmp\\x", "\\??\\C:\\x"};

// UTF-8 that is not, or letters the OEM best fit turns into something else:
// the fullwidth full stop and solidi become '.', '/' and '\', the one-dot
// leader a dot; a right-to-left override; a BOM; a non-character.
const std::vector<std::string> NotPlain = {
    "\xD0\x94\xD0\xBE\xD0\xBA.txt",          // Cyrillic
    "caf\xC3\xA9",                           // e acute
    "\xFF\xFE",                              // no UTF-8 at all
    "\xC0\xAE\xC0\xAE/x",                    // overlong dots
    "\x80x",                                 // a lone continuation byte
    "\xE2\x82",                              // a cut sequence
    "\xED\xA0\x80",                          // a surrogate
    "\xEF\xBF\xBF",                          // U+FFFF
    "\xF0\x9F\x98\x80",                      // outside the BMP
    "\xEF\xBC\x8E\xEF\xBC\x8E\xEF\xBC\x8Fx",  // fullwidth "../x"
    "\xEF\xBC\xBCx",                         // fullwidth backslash
    "\xE2\x80\xA4\xE2\x80\xA4/x",            // one-dot leaders
    "x\xE2\x80\xAEtxt.exe",                  // right-to-left override
    "\xEF\xBB\xBFx",                         // a BOM
    "\xE2\x88\x95x",                         // division slash
};

const std::vector<std::string> Quoted = {"it's", "a\"b", "<x>", "a|b", "?", "*", "a*b?c", "x'; y = '1", "%TEMP%",
                                         "$(x)", "x.", "x ", "x. . ", " x", "x\t", ""};

}  // namespace

HostileName MakeHostileName(Random& random, std::string_view current) {
    switch (Below(random, 9)) {
        case 0: {
            const std::size_t length = PickFrom(random, LongLengths);
            const char fill = Percent(random, 80) ? 'a' : static_cast<char>('a' + Below(random, 26));
            return {std::string(length, fill), "long(" + std::to_string(length) + ")"};
        }
        case 1: {
            static const std::vector<std::size_t> depths = {20, 64, 128, 129, 256, 1000, 4000, 16000};
            const std::size_t depth = PickFrom(random, depths);
            // Parts of 255 bytes only as deep as 1000: a path of 256 KiB.
            const std::size_t part = depth <= 1000 && Percent(random, 30) ? 255 : 1;
            const char separator = Percent(random, 70) ? '/' : '\\';
            return {Repeated(std::string(part, 'd') + separator, depth) + "f",
                    "deep(" + std::to_string(depth) + "x" + std::to_string(part) + ")"};
        }
        case 2: {
            if (Percent(random, 30)) {
                static const std::vector<std::size_t> counts = {255, 256, 1000, 4096, 66000};
                const std::size_t count = PickFrom(random, counts);
                return {std::string(count, '.'), "dots(" + std::to_string(count) + ")"};
            }
            const std::string& name = PickFrom(random, Dotted);
            return {name, "dotted(" + Shown(name) + ")"};
        }
        case 3: {
            const std::string& name = PickFrom(random, Separated);
            return {name, "separators(" + Shown(name) + ")"};
        }
        case 4: {
            const std::string& name = PickFrom(random, Devices);
            return {name, "device(" + Shown(name) + ")"};
        }
        case 5: {
            const std::string& name = PickFrom(random, Rooted);
            return {name, "rooted(" + Shown(name) + ")"};
        }
        case 6: {
            std::string name(current.empty() ? std::string_view("x") : current);
            const char control = Percent(random, 20) ? '\x7F' : static_cast<char>(1 + Below(random, 31));
            name.insert(Below(random, name.size() + 1), 1, control);
            return {name, "control(" + Shown(name) + ")"};
        }
        case 7: {
            const std::string& name = PickFrom(random, NotPlain);
            return {name, "not-plain(" + Shown(name) + ")"};
        }
        default: {
            const std::string& name = PickFrom(random, Quoted);
            return {name, "quoted(" + Shown(name) + ")"};
        }
    }
}

}  // namespace arc_mutator
