/*
 * One pass over the bytes; a nonprintable byte's high and low nibbles index Hex, so 0x0A becomes
 * \x0A, while a backslash, being printable, is copied as is.
 */
#include "host_support/escaped_bytes.h"

namespace host_support {

std::string EscapeBytes(std::string_view bytes) {
    static constexpr char Hex[] = "0123456789ABCDEF";
    std::string shown;
    shown.reserve(bytes.size());
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte <= 0x7E) {
            shown += c;
        } else {
            shown += "\\x";
            shown += Hex[byte >> 4];
            shown += Hex[byte & 0x0F];
        }
    }
    return shown;
}

}  // namespace host_support
