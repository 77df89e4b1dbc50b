// The channel that carries statements of the host's script language to the
// host's window.
//
// A statement assigns a quoted value to one of the host's variables:
//     ArcFileName$ = 'value'
// The value's bytes are copied in unchanged: a quote inside it is not
// escaped, and bytes above 7F pass as they are. Nothing follows the closing
// quote but the NUL.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr std::uint32_t HostStatementMessage = 2247;  // 0x08C7, in WM_USER..0x7FFF

inline constexpr std::size_t StatementPrefixLength = 16;
inline constexpr char FileNamePrefix[] = "ArcFileName$ = '";
inline constexpr char ProgressPrefix[] = "ArcProgress$ = '";

// The bytes a statement with a value of valueLength bytes needs, NUL included.
constexpr std::size_t StatementSize(std::size_t valueLength) {
    return StatementPrefixLength + valueLength + 2;
}

// Writes prefix, value, closing quote and NUL to out, which holds at least
// StatementSize(valueLength) bytes; value may already stand at its place in
// out. Returns the statement's length.
std::size_t BuildStatement(char* out, const char* prefix, const char* value,
                           std::size_t valueLength);

// Sends one complete statement to the host's window, as read now, and waits
// until the window procedure has handled it. wParam carries the inverse of
// the flag (every caller passes false, so every statement carries 1). The
// result is ignored; with no window the statement is simply lost.
void SendHostStatement(const char* statement, bool flag);
