#include "host_statement.h"

#include <cstring>

#include "host_state.h"
#include "platform/seam.h"

std::size_t BuildStatement(char* out, std::string_view prefix, const char* value,
                           std::size_t valueLength) {
    std::memcpy(out, prefix.data(), prefix.size());
    // The value may already stand in place (converted straight into out).
    if (valueLength != 0) std::memmove(out + prefix.size(), value, valueLength);
    char* end = out + prefix.size() + valueLength;
    end[0] = '\'';
    end[1] = '\0';
    return prefix.size() + valueLength + 1;
}

void SendHostStatement(const char* statement) {
    // The caller keeps the statement's bytes alive until this returns, and
    // the host reads them in place: no copy is made for it.
    const std::uintptr_t window = CurrentHostWindow();
    PlatformSendMessage(window, HostStatementMessage, 1,
                        reinterpret_cast<std::intptr_t>(statement));
}

std::size_t FormatDecimal(std::int32_t value, char* out) {
    char digits[10];
    std::size_t count = 0;
    std::uint32_t magnitude = value < 0 ? 0u - static_cast<std::uint32_t>(value)
                                        : static_cast<std::uint32_t>(value);
    do {
        digits[count++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    std::size_t length = 0;
    if (value < 0) out[length++] = '-';
    while (count != 0) out[length++] = digits[--count];
    out[length] = '\0';
    return length;
}
