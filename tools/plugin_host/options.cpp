/*
 * Turns argv into HostOptions in one pass. Words that do not start with "--" fill at most two
 * positional slots, archive first and then destination. Flags set booleans, and options found
 * through PathOption or CountOption take the next word as their value. Every error is printed to
 * stderr here and returned as ParseResult::Bad, so the caller only chooses an exit code.
 */
#include "options.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

const char UsageText[] =
    "usage: plugin-host [options] <archive> <destination-folder>\n"
    "\n"
    "Extracts a FreeArc archive through Plugin.dll the way a host program does:\n"
    "loads the plug-in, gives it a window, the archive and the folder, calls\n"
    "Extract, then handles the statements the plug-in sends until GetData says\n"
    "the job is over, and ends with the outcome that GetData and GetFile give.\n"
    "\n"
    "On a console it shows one progress line (bar, percent, entries, time, the\n"
    "current name); into a pipe or a file it writes one line per entry,\n"
    "\"[ 50%] dir\\name\", in UTF-8. Notes and the summary go to stderr.\n"
    "\n"
    "options:\n"
    "  --plugin PATH     the Plugin.dll to load (default: the one beside plugin-host.exe)\n"
    "  --unarc PATH      load this unarc.dll first, so that the plug-in's search by\n"
    "                    name finds it (a unarc.dll beside Plugin.dll still comes first)\n"
    "  --yes             close the plug-in's information box at once, as if OK was\n"
    "                    pressed (else plugin-host waits for you to close it)\n"
    "  --raw             print each statement as it comes, one per line, its bytes as\n"
    "                    they are except those below 0x20 or above 0x7E, shown as \\xNN\n"
    "  --bytes           ask for progress by bytes (SetData(PLUGIN_PROGRESS_BY_BYTES)):\n"
    "                    the percentage of the archive written, which moves while a\n"
    "                    big file is written, not the share of entries named\n"
    "  --timeout S       after S seconds in all, ask the job to stop (Exit), wait up to\n"
    "                    30 s for it to end, and give up (default 3600; 0: no limit)\n"
    "  --exit-after N    call Exit after the N-th statement\n"
    "  --slow-ms N       sleep N ms in the window procedure per statement (a slow host)\n"
    "  --help            show this text\n"
    "\n"
    "exit codes:\n"
    "   0  the job finished: every entry extracted (outcome 2)\n"
    "   1  plugin-host itself failed (window, thread)\n"
    "   2  bad command line\n"
    "   3  Plugin.dll cannot be loaded, or lacks an export plugin-host calls\n"
    "   4  the --unarc library cannot be loaded, or lacks FreeArcExtract\n"
    "   5  timed out\n"
    "  10  the plug-in started no job (GetData stayed 0: a plug-in before 1.1.0)\n"
    "  13  stopped by Exit          16  no usable unarc.dll\n"
    "  14  nothing to do            17  the library faulted (contained)\n"
    "  15  the library's error      18  an entry was refused (it would escape)\n"
    "  19  an outcome this plugin-host does not know\n";

namespace {

// Accepts only decimal digits that fill the whole word. The leading-digit test rejects the spaces,
// sign and empty text that strtoul would take, such as "-1" or " 5". The *end test rejects
// trailing text such as "5s".
bool ParseCount(const char* name, const char* text, bool allowZero, std::uint32_t& value) {
    char* end = nullptr;
    errno = 0;
    // strtoul is given "" for a missing value only so that it has something to read; the null
    // itself is rejected just below.
    const unsigned long parsed = std::strtoul(text != nullptr ? text : "", &end, 10);
    // errno catches values past unsigned long. The 0xFFFFFFFF test catches values that fit a wider
    // unsigned long but not uint32_t, such as 4294967296.
    if (text == nullptr || *text < '0' || *text > '9' || *end != '\0' || errno != 0 ||
        (parsed == 0 && !allowZero) || parsed > 0xFFFFFFFFul) {
        std::fprintf(stderr, "plugin-host: %s needs a whole number%s\n", name, allowZero ? "" : " above 0");
        return false;
    }
    value = static_cast<std::uint32_t>(parsed);
    return true;
}

// The field that an option taking a number fills; null for any other option.
std::uint32_t* CountOption(const char* name, HostOptions& options) {
    if (std::strcmp(name, "--exit-after") == 0) return &options.ExitAfter;
    if (std::strcmp(name, "--slow-ms") == 0) return &options.SlowMs;
    if (std::strcmp(name, "--timeout") == 0) return &options.TimeoutSeconds;
    return nullptr;
}

// The field that an option taking a path fills; null for any other option.
std::string* PathOption(const char* name, HostOptions& options) {
    if (std::strcmp(name, "--plugin") == 0) return &options.PluginPath;
    if (std::strcmp(name, "--unarc") == 0) return &options.UnarcPath;
    return nullptr;
}

}  // namespace

ParseResult ParseOptions(int argc, char** argv, HostOptions& options) {
    // Positional words are only collected here; they go into options after every option has been
    // read.
    const char* positional[2] = {};
    int positionalCount = 0;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        // Null when arg is the last word, which the options that take a value report as a missing
        // value.
        const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
        // After "--" every word is positional, even one that starts with "--". A word with a
        // single dash, such as "-x", is positional too.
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
            // Any words after --help go unread, even unknown options and surplus positionals.
            return ParseResult::Help;
        } else if (std::strcmp(arg, "--yes") == 0) {
            options.CloseBox = true;
        } else if (std::strcmp(arg, "--raw") == 0) {
            options.Raw = true;
        } else if (std::strcmp(arg, "--bytes") == 0) {
            options.Bytes = true;
        } else if (std::string* path = PathOption(arg, options)) {
            // An empty path is refused here instead of being passed to the loader.
            if (next == nullptr || *next == '\0') {
                std::fprintf(stderr, "plugin-host: %s needs a path\n", arg);
                return ParseResult::Bad;
            }
            *path = next;
            // Skips the value just used, so the loop does not read it as a word of its own.
            ++i;
        } else if (std::uint32_t* count = CountOption(arg, options)) {
            // Only --timeout accepts 0, meaning no limit; --exit-after and --slow-ms need at least
            // 1.
            const bool allowZero = count == &options.TimeoutSeconds;
            if (!ParseCount(arg, next, allowZero, *count)) return ParseResult::Bad;
            ++i;
        } else {
            std::fprintf(stderr, "plugin-host: unknown option %s\n", arg);
            return ParseResult::Bad;
        }
    }
    // Too few words are caught here; a third one was already refused when it came.
    if (positionalCount != 2) {
        std::fprintf(stderr, "plugin-host: give an archive and a destination folder (--help)\n");
        return ParseResult::Bad;
    }
    options.Archive = positional[0];
    options.Destination = positional[1];
    return ParseResult::Run;
}
