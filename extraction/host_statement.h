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
#include <string_view>


// The message and the two variables, as plugin_api.h gives them to hosts
// (the exports check that the two agree).
inline constexpr std::uint32_t HostStatementMessage = 2247;  // in WM_USER..0x7FFF
#define HOST_FILE_NAME_VARIABLE "ArcFileName$"
#define HOST_PROGRESS_VARIABLE "ArcProgress$"

// What comes before a statement's value: the variable, " = " and the opening quote.
inline constexpr std::string_view FileNamePrefix = HOST_FILE_NAME_VARIABLE " = '";
inline constexpr std::string_view ProgressPrefix = HOST_PROGRESS_VARIABLE " = '";

// The bytes a statement with that prefix and a value of valueLength bytes
// needs, NUL included.
constexpr std::size_t StatementSize(std::string_view prefix, std::size_t valueLength) {
    return prefix.size() + valueLength + 2;
}

// Writes prefix, value, closing quote and NUL to out, which holds at least
// StatementSize(prefix, valueLength) bytes; value may already stand at its
// place in out (right after the prefix). Returns the statement's length.
std::size_t BuildStatement(char* out, std::string_view prefix, const char* value,
                           std::size_t valueLength);

// Sends one complete statement to the host's window, as read now, with
// wParam 1, and waits until the window procedure has handled it. The result
// is ignored; with no window the statement is simply lost.
void SendHostStatement(const char* statement);

// Writes the signed decimal text of value ("-" for negatives, no leading
// zeros) and its NUL to out (12 bytes suffice); returns the text's length.
std::size_t FormatDecimal(std::int32_t value, char* out);
