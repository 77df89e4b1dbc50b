/*
 * Supports the real-library tests by predicting what FreeArc's library reports for arc_writer
 * blocks, by building and comparing file trees, and by calling unarc.dll's FreeArcExtract directly
 * with a deadline. Names move from UTF-8 to wide strings and then into a code page, so expected
 * statements match what a host receives. CallLibrary holds a global lock, runs the call on its own
 * thread and marks it through CurrentCall and a thread-local copy, so the callback can tell stale
 * events apart. StdoutCatcher redirects descriptor 1 to a temporary file; Start must come before
 * Stop.
 */
#include "real_library_support.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>

#include "extraction/unarc.h"
#include "support/percent_reference.h"
#include "support/statements.h"

namespace real_library {

namespace {

// Asks for the length first with a null buffer, then converts into a string of that size; empty
// input returns before any call.
std::wstring Wide(const std::string& utf8) {
    if (utf8.empty()) return {};
    const int size = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), size);
    return wide;
}

// Same two passes as Wide; no default character is passed, so the system's own stands in for
// characters the code page lacks.
std::string InCodePage(const std::wstring& wide, UINT codePage) {
    if (wide.empty()) return {};
    const int size = WideCharToMultiByte(codePage, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                         nullptr, nullptr);
    std::string bytes(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(codePage, 0, wide.data(), static_cast<int>(wide.size()), bytes.data(), size, nullptr,
                        nullptr);
    return bytes;
}

// Every '/' is replaced, those inside folder too: folder "dir/sub", name "deep.txt" and '\\' give
// "dir\sub\deep.txt".
std::string EntryPath(const arc_writer::Entry& entry, char separator) {
    std::string path = entry.folder.empty() ? entry.name : entry.folder + "/" + entry.name;
    std::replace(path.begin(), path.end(), '/', separator);
    return path;
}

}  // namespace

std::filesystem::path ArchivesFolder() {
    const char* folder = std::getenv("REAL_ARCHIVES");
    return folder != nullptr ? std::filesystem::path(folder) : std::filesystem::path();
}

std::vector<std::string> AnnouncedOrder(const std::vector<arc_writer::Block>& blocks) {
    std::vector<std::string> order;
    for (const auto& block : blocks) {
        // Two passes per block, entries without contents first; MixedBlocks' first block gives
        // "empty dir", "dir\it's here.txt", then "a.txt", "dir\sub\deep.txt".
        for (bool withContents : {false, true})
            for (const auto& entry : block.entries)
                if ((!entry.isFolder && !entry.bytes.empty()) == withContents) order.push_back(EntryPath(entry, '\\'));
    }
    return order;
}

std::vector<std::string> ExpectedStatements(const std::vector<std::string>& announced, std::size_t count,
                                            std::size_t total) {
    std::vector<std::string> statements;
    // Stops at count or at the end of announced; the i-th statement pair's percentage comes from i
    // + 1 out of total, e.g. 2 of 3 for the second entry.
    for (std::size_t i = 0; i < count && i < announced.size(); ++i) {
        statements.push_back(Name(InCodePage(Wide(announced[i]), CP_ACP)));
        statements.push_back(Progress(ReferencePercentText(static_cast<std::int64_t>(i + 1),
                                                           static_cast<std::int64_t>(total))));
    }
    return statements;
}

std::filesystem::path WriteArchiveTo(const std::filesystem::path& file, const std::vector<arc_writer::Block>& blocks) {
    arc_writer::WriteFile(file, arc_writer::WriteArchive(blocks).bytes);
    return file;
}

Tree TreeOfBlocks(const std::vector<arc_writer::Block>& blocks) {
    Tree tree;
    for (const auto& block : blocks)
        for (const auto& entry : block.entries) {
            const std::string path = EntryPath(entry, '/');
            // A later entry of the same path overwrites, while emplace below never replaces a path
            // already present; "dir/sub/deep.txt" adds "dir" and "dir/sub".
            tree[path] = entry.isFolder ? "<folder>" : entry.bytes;
            // Folders on the way exist too.
            for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
                tree.emplace(path.substr(0, slash), "<folder>");
        }
    return tree;
}

std::string TreeDifference(const Tree& expected, const Tree& actual) {
    std::string missing, unexpected, differs;
    for (const auto& [path, contents] : expected) {
        const auto found = actual.find(path);
        if (found == actual.end()) {
            missing += " " + path;
        } else if (found->second != contents) {
            // With both ranges given, mismatch stops at the shorter one, so "abc" against "abcd"
            // reports byte 3.
            const auto mismatch = std::mismatch(contents.begin(), contents.end(), found->second.begin(),
                                                found->second.end());
            differs += " " + path + " (" + std::to_string(contents.size()) + " bytes expected, " +
                       std::to_string(found->second.size()) + " found, first difference at byte " +
                       std::to_string(mismatch.first - contents.begin()) + ")";
        }
    }
    // A second pass over actual finds paths expected lacks.
    for (const auto& entry : actual)
        if (!expected.contains(entry.first)) unexpected += " " + entry.first;
    // Parts come in a fixed order; the result is empty only when nothing was missing, unexpected
    // or different.
    std::string difference;
    if (!missing.empty()) difference += "missing:" + missing + "; ";
    if (!unexpected.empty()) difference += "unexpected:" + unexpected + "; ";
    if (!differs.empty()) difference += "other contents:" + differs;
    return difference;
}

std::vector<std::string> PathsOutside(const std::filesystem::path& root, const std::vector<std::string>& inside) {
    std::vector<std::string> outside;
    for (const auto& entry : host_support::ReadFileTree(root)) {
        const std::string& path = entry.first;
        // Equal to a named folder or beneath it; the added "/" keeps a folder "in" from covering
        // "input".
        const bool within = std::any_of(inside.begin(), inside.end(), [&](const std::string& folder) {
            return path == folder || path.starts_with(folder + "/");
        });
        if (!within) outside.push_back(path);
    }
    return outside;
}

// --- calling the library directly ------------------------------------------------

namespace {

// One direct call at a time. A call left for lost goes on sending timer
// events to the callback, which then touches nothing.
std::mutex CallLock;
// CurrentCall is the running call's number, negated once CallLibrary stops waiting;
// ThisThreadsCall is set on each call's own thread for the callback to compare.
std::atomic<int> CurrentCall{0};
thread_local int ThisThreadsCall = 0;
std::vector<std::string>* Names = nullptr;

std::int32_t __stdcall RecordEvents(const char* eventName, std::int32_t, std::int32_t, const char* eventText) {
    // Events of a call that is no longer current return before Names is touched, since Names may
    // then be null or belong to another call.
    if (ThisThreadsCall != CurrentCall.load()) return 0;
    if (eventName != nullptr && std::string(eventName) == "filename") Names->push_back(eventText ? eventText : "");
    return 0;
}

struct CallArguments {
    FreeArcExtractFunction extract;
    std::vector<const char*> texts;
    int call;
    std::int32_t result;
};

DWORD WINAPI CallOnThread(void* context) {
    auto& call = *static_cast<CallArguments*>(context);
    ThisThreadsCall = call.call;
    const auto& t = call.texts;
    // CallLibrary pads texts with nulls to FreeArcArgumentCount, so unused arguments arrive as
    // null.
    call.result = call.extract(RecordEvents, t[0], t[1], t[2], t[3], t[4], t[5], t[6], t[7], t[8], t[9]);
    return 0;
}

}  // namespace

DirectCall CallLibrary(const std::vector<std::string>& texts, DWORD deadlineMs) {
    // Held for the whole call, so Names and CurrentCall serve one call at a time.
    std::lock_guard lock(CallLock);
    DirectCall outcome;
    HMODULE library = LoadLibraryA("unarc.dll");
    if (library == nullptr) {
        outcome.printed = "unarc.dll could not be loaded, error " + std::to_string(GetLastError());
        return outcome;
    }
    // The arguments and the names stay alive with the process: a call left
    // for lost may still read them.
    auto* call = new CallArguments{
        reinterpret_cast<FreeArcExtractFunction>(reinterpret_cast<void*>(GetProcAddress(library, "FreeArcExtract"))),
        {}, CurrentCall.load() + 1, 0};
    auto* copies = new std::vector<std::string>(texts);
    for (const auto& text : *copies) call->texts.push_back(text.c_str());
    call->texts.resize(FreeArcArgumentCount, nullptr);
    Names = new std::vector<std::string>();
    // Published only after Names exists, so this call's callback never finds it null.
    CurrentCall.store(call->call);

    StdoutCatcher catcher;
    catcher.Start();
    HANDLE thread = CreateThread(nullptr, 0, CallOnThread, call, 0, nullptr);
    // False on a timeout or a failed CreateThread; a timed-out thread keeps running.
    outcome.returned = thread != nullptr && WaitForSingleObject(thread, deadlineMs) == WAIT_OBJECT_0;
    // Negated before Names is copied and freed below.
    CurrentCall.store(-call->call);  // from here on the callback ignores this call
    outcome.printed = catcher.Stop();
    if (thread != nullptr) CloseHandle(thread);
    outcome.result = call->result;
    outcome.names = *Names;
    // Only a finished call's allocations are freed; a lost call's thread may still read them.
    if (outcome.returned) {
        delete call;
        delete copies;
        delete Names;
    }
    Names = nullptr;
    return outcome;
}

void StdoutCatcher::Start() {
    char temp[MAX_PATH];
    GetTempPathA(MAX_PATH, temp);
    // The process id in the name keeps concurrent test processes from sharing a file.
    file_ = std::filesystem::path(temp) / ("real-library-stdout-" + std::to_string(GetCurrentProcessId()) + ".txt");
    // Flushes first so output already buffered reaches the real standard output, not the file.
    std::fflush(stdout);
    saved_ = _dup(1);
    const int caught = _open(file_.string().c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
    // Descriptor 1 now refers to the file, so the extra descriptor is closed.
    _dup2(caught, 1);
    _close(caught);
}

std::string StdoutCatcher::Stop() {
    std::fflush(stdout);  // the library's printf buffers in the same stdout
    _dup2(saved_, 1);
    _close(saved_);
    std::ifstream in(file_, std::ios::binary);
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // Closed before remove so the file is no longer open.
    in.close();
    std::filesystem::remove(file_);
    return text;
}

}  // namespace real_library
