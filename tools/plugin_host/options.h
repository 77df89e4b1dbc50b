// plugin-host's command line.
#pragma once

#include <cstdint>
#include <string>

inline constexpr std::uint32_t DefaultTimeoutSeconds = 3600;

struct HostOptions {
    std::string PluginPath;    // empty: Plugin.dll beside plugin-host.exe
    std::string UnarcPath;     // empty: the plug-in finds unarc.dll by itself
    std::string Archive;
    std::string Destination;
    bool CloseBox = false;     // --yes
    bool Raw = false;          // --raw: the statements as they come
    bool Bytes = false;        // --bytes: progress by bytes
    std::uint32_t ExitAfter = 0;  // 0: never call Exit
    std::uint32_t SlowMs = 0;
    std::uint32_t TimeoutSeconds = DefaultTimeoutSeconds;  // 0: wait for ever
};

enum class ParseResult { Run, Help, Bad };

// Fills options from argv; on Bad, has printed the reason to stderr.
ParseResult ParseOptions(int argc, char** argv, HostOptions& options);

extern const char UsageText[];
