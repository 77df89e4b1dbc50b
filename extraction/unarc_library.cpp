#include "unarc_library.h"

#include <cstdlib>
#include <cstring>

#include "extraction/progress_callback.h"
#include "platform/seam.h"

namespace {

struct PassCall {
    FreeArcExtractFunction extract;
    const char* const* texts;  // FreeArcArgumentCount of them
    std::int32_t result;
};

void CallLibrary(void* context) {
    auto& call = *static_cast<PassCall*>(context);
    const char* const* text = call.texts;
    call.result = call.extract(ArchiveCallback, text[0], text[1], text[2], text[3], text[4], text[5],
                               text[6], text[7], text[8], text[9]);
}

struct PassResult {
    bool returned;  // the call came back by itself
    std::int32_t result;
    bool faulted;  // a thread of the library's faulted and was ended
    PassWatch watch;
};

// One FreeArcExtract call, guarded: an exception escaping it ends the call.
PassResult RunPass(FreeArcExtractFunction extract, const char* const* texts) {
    PassCall call{extract, texts, 0};
    BeginPassWatch();
    PlatformBeginLibraryCall();
    const bool returned = PlatformRunGuarded(CallLibrary, &call);
    const bool faulted = PlatformLibraryFaulted();
    PlatformEndLibraryCall();
    return {returned, call.result, faulted, EndPassWatch()};
}

constexpr JobOutcome GoOn{PLUGIN_JOB_RUNNING, OutcomeDetail::None, 0};

// What a pass means for the job: GoOn after a listing that went well.
JobOutcome Judge(const PassResult& pass, bool extraction) {
    const std::int32_t entries = pass.watch.entries;
    const JobOutcome finished =
        extraction ? JobOutcome{PLUGIN_JOB_DONE, OutcomeDetail::None, entries} : GoOn;
    if (pass.watch.refused) return {PLUGIN_JOB_REFUSED_ENTRY, OutcomeDetail::None, 0};
    if (pass.faulted) return {PLUGIN_JOB_LIBRARY_FAULT, OutcomeDetail::None, 0};
    if (pass.watch.abandoned) {
        // The library's work ended but its call did not return: stopped when
        // the plug-in had asked it to stop, otherwise finished when every
        // entry the listing counted was announced.
        if (pass.watch.stopAnswered) return {PLUGIN_JOB_STOPPED, OutcomeDetail::None, 0};
        if (!extraction || entries >= FilesTotalCount()) return finished;
        return {PLUGIN_JOB_LIBRARY_ERROR, OutcomeDetail::WorkLost, 0};
    }
    if (!pass.returned) return {PLUGIN_JOB_LIBRARY_FAULT, OutcomeDetail::None, 0};
    if (pass.result == 0) return finished;
    if (pass.watch.stopAnswered) return {PLUGIN_JOB_STOPPED, OutcomeDetail::None, 0};
    return {PLUGIN_JOB_LIBRARY_ERROR, OutcomeDetail::ErrorCode, pass.result};
}

}  // namespace

char* LibraryPath(const char* ansiPath) { return PlatformLibraryPath(ansiPath); }

JobOutcome BindLibrary(FreeArcExtractFunction& out) {
    switch (PlatformBindExtractionLibrary(out)) {
        case PlatformLibraryStatus::Ready: break;
        case PlatformLibraryStatus::NotFound: return {PLUGIN_JOB_NO_LIBRARY, OutcomeDetail::LibraryNotFound, 0};
        case PlatformLibraryStatus::NoEntryPoint: return {PLUGIN_JOB_NO_LIBRARY, OutcomeDetail::NoEntryPoint, 0};
    }
    return GoOn;
}

JobOutcome ListArchive(FreeArcExtractFunction library, const char* archive) {
    const char* listing[FreeArcArgumentCount] = {"l", "--", archive};
    return Judge(RunPass(library, listing), false);
}

JobOutcome ExtractArchive(FreeArcExtractFunction library, const char* archive, const char* destination) {
    const std::size_t destinationLength = std::strlen(destination);
    char* destinationOption = static_cast<char*>(std::malloc(3 + destinationLength + 1));
    if (destinationOption == nullptr) return {PLUGIN_JOB_LIBRARY_ERROR, OutcomeDetail::ErrorCode, -1};
    std::memcpy(destinationOption, "-dp", 3);
    std::memcpy(destinationOption + 3, destination, destinationLength + 1);
    const char* extraction[FreeArcArgumentCount] = {"x", "-o+", destinationOption, "--", archive};
    const JobOutcome outcome = Judge(RunPass(library, extraction), true);
    std::free(destinationOption);
    return outcome;
}
