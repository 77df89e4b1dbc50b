/*
 * Gets the system's text for an error code with FormatMessageA, trims it to one line and appends
 * the number. The caller gets at least "(error N)" even when there is no text.
 */
#include "system_message.h"

std::string SystemMessage(DWORD error) {
    char* buffer = nullptr;
    const DWORD length = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<char*>(&buffer), 0, nullptr);
    std::string text;
    if (length != 0 && buffer != nullptr) {
        text.assign(buffer, length);
        // The system's texts end in a line break; one line is wanted here.
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
            text.pop_back();
        text += ' ';
    }
    // The buffer is allocated by FormatMessage and must be released with LocalFree, even when no
    // text was copied from it.
    if (buffer != nullptr) LocalFree(buffer);
    return text + "(error " + std::to_string(error) + ")";
}
