#include "options.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

const char UsageText[] =
    "usage: plugin-host [options] <archive> <destination-folder>\n"
    "\n"
    "Drives Plugin.dll as a host program does: loads it, gives it a window\n"
    "(SetParentWindow), the archive and the folder (SetFile twice), calls Extract,\n"
    "then pumps messages until the job has ended, which it sees when, its own\n"
    "reference freed, the plug-in is no longer loaded.\n"
    "\n"
    "Each statement the plug-in sends (message 2247) is printed on stdout as it\n"
    "arrives, one per line, exactly its bytes, except that bytes below 0x20 or\n"
    "above 0x7E are shown as \\xNN (two upper-case hex digits). Notes and a last\n"
    "line with the number of statements received go to stderr.\n"
    "\n"
    "options:\n"
    "  --plugin PATH     the Plugin.dll to load (default: the one beside plugin-host.exe);\n"
    "                    it finds unarc.dll where Windows looks for it, first beside\n"
    "                    plugin-host.exe\n"
    "  --yes             close the plug-in's information box by itself (else the user\n"
    "                    closes it)\n"
    "  --exit-after N    call Exit after the N-th statement\n"
    "  --unload-after N  free plugin-host's own reference on the plug-in after the N-th\n"
    "                    statement (default: as soon as Extract returns, or right after\n"
    "                    Exit with --exit-after). Should the job send fewer statements\n"
    "                    than either N, its end cannot be seen: plugin-host waits for\n"
    "                    --timeout\n"
    "  --slow-ms N       sleep N milliseconds in the window procedure for each\n"
    "                    statement: a slow host\n"
    "  --timeout S       give up after S seconds in all, with exit code 3\n"
    "  --help            show this text\n"
    "\n"
    "exit codes: 0 the job ended, 1 the plug-in could not be loaded or used,\n"
    "            2 bad command line, 3 timed out\n";

namespace {

bool ParseCount(const char* name, const char* text, std::uint32_t& value) {
    char* end = nullptr;
    errno = 0;
    const unsigned long parsed = std::strtoul(text != nullptr ? text : "", &end, 10);
    if (text == nullptr || *text < '0' || *text > '9' || *end != '\0' || errno != 0 ||
        parsed == 0 || parsed > 0xFFFFFFFFul) {
        std::fprintf(stderr, "plugin-host: %s needs a whole number above 0\n", name);
        return false;
    }
    value = static_cast<std::uint32_t>(parsed);
    return true;
}

// The field that an option taking a number fills; null for any other option.
std::uint32_t* CountOption(const char* name, HostOptions& options) {
    if (std::strcmp(name, "--exit-after") == 0) return &options.ExitAfter;
    if (std::strcmp(name, "--unload-after") == 0) return &options.UnloadAfter;
    if (std::strcmp(name, "--slow-ms") == 0) return &options.SlowMs;
    if (std::strcmp(name, "--timeout") == 0) return &options.TimeoutSeconds;
    return nullptr;
}

}  // namespace

ParseResult ParseOptions(int argc, char** argv, HostOptions& options) {
    const char* positional[2] = {};
    int positionalCount = 0;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
        if (optionsEnded || std::strncmp(arg, "--", 2) != 0) {
            if (positionalCount == 2) {
                std::fprintf(stderr, "plugin-host: one archive and one folder, no more\n");
                return ParseResult::Bad;
            }
            positional[positionalCount++] = arg;
            continue;
        }
        if (std::strcmp(arg, "--") == 0) {
            optionsEnded = true;
        } else if (std::strcmp(arg, "--help") == 0) {
            return ParseResult::Help;
        } else if (std::strcmp(arg, "--yes") == 0) {
            options.CloseBox = true;
        } else if (std::strcmp(arg, "--plugin") == 0) {
            if (next == nullptr || *next == '\0') {
                std::fprintf(stderr, "plugin-host: --plugin needs a path\n");
                return ParseResult::Bad;
            }
            options.PluginPath = next;
            ++i;
        } else if (std::uint32_t* count = CountOption(arg, options)) {
            if (!ParseCount(arg, next, *count)) return ParseResult::Bad;
            ++i;
        } else {
            std::fprintf(stderr, "plugin-host: unknown option %s\n", arg);
            return ParseResult::Bad;
        }
    }
    if (positionalCount != 2) {
        std::fprintf(stderr, "plugin-host: give an archive and a destination folder (--help)\n");
        return ParseResult::Bad;
    }
    options.Archive = positional[0];
    options.Destination = positional[1];
    return ParseResult::Run;
}
