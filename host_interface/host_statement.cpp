#include "host_statement.h"

#include <cstring>

#include "module_state.h"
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
