/*
 * Copies a NUL-terminated string, which must not be null. Printable ASCII is kept as it is and
 * every other byte becomes \xNN; for example, byte 0xE9 becomes \xE9.
 */
#include "printable.h"

std::string Printable(const char* text) {
    static constexpr char Hex[] = "0123456789ABCDEF";
    std::string shown;
    for (const char* at = text; *at != '\0'; ++at) {
        const auto byte = static_cast<unsigned char>(*at);
        if (byte >= 0x20 && byte <= 0x7E) {
            shown += static_cast<char>(byte);
        } else {
            shown += "\\x";
            shown += Hex[byte >> 4];
            shown += Hex[byte & 0x0F];
        }
    }
    return shown;
}
