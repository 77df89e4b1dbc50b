#include "call_log.h"

#include <windows.h>

std::string FormatLogLine(const char* const texts[10], std::uint32_t threadId) {
    static constexpr char Hex[] = "0123456789ABCDEF";
    std::string line;
    for (int i = 0; i < 10; ++i) {
        if (texts[i] == nullptr) {
            line += "<null>";
        } else {
            for (const char* at = texts[i]; *at != '\0'; ++at) {
                const auto byte = static_cast<unsigned char>(*at);
                if (byte >= 0x20 && byte <= 0x7E && byte != '\\' && byte != '<') {
                    line += static_cast<char>(byte);
                } else {
                    line += "\\x";
                    line += Hex[byte >> 4];
                    line += Hex[byte & 0xF];
                }
            }
        }
        line += '\t';
    }
    line += std::to_string(threadId);
    line += '\n';
    return line;
}

namespace {

HANDLE OpenLog(const std::string& fileName) {
    return CreateFileA(fileName.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The log named when the library started, opened then: a plug-in that lets
// the library write only in the destination during its calls lets its start
// write, and the writes to a file it holds open.
std::string StartLogName;
HANDLE StartLog = INVALID_HANDLE_VALUE;

}  // namespace

void OpenStartLog() {
    char name[1024];
    const DWORD length = GetEnvironmentVariableA("UNARC_STANDIN_LOG", name, sizeof name);
    if (length == 0 || length >= sizeof name) return;
    StartLogName.assign(name, length);
    StartLog = OpenLog(StartLogName);
}

void AppendLogLine(const std::string& fileName, const std::string& line) {
    const bool atStart = StartLog != INVALID_HANDLE_VALUE && fileName == StartLogName;
    HANDLE file = atStart ? StartLog : OpenLog(fileName);
    if (file == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    if (!atStart) CloseHandle(file);
}
