#include "host_statement.h"

#include <cstring>

#include "module_state.h"
#include "platform/seam.h"

std::size_t BuildStatement(char* out, const char* prefix, const char* value,
                           std::size_t valueLength) {
    std::memcpy(out, prefix, StatementPrefixLength);
    // The value may already stand in place (converted straight into out).
    if (valueLength != 0) std::memmove(out + StatementPrefixLength, value, valueLength);
    char* end = out + StatementPrefixLength + valueLength;
    end[0] = '\'';
    end[1] = '\0';
    return StatementPrefixLength + valueLength + 1;
}

void SendHostStatement(const char* statement, bool flag) {
    // The caller keeps the statement's bytes alive until this returns, and
    // the host reads them in place: no copy is made for it.
    const std::uintptr_t window = HostWindow.load(std::memory_order_relaxed);
    PlatformSendMessage(window, HostStatementMessage, flag ? 0 : 1,
                        reinterpret_cast<std::intptr_t>(statement));
}
