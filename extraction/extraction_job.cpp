#include "extraction_job.h"

#include <cstdlib>
#include <cstring>

#include "extraction/progress_callback.h"
#include "extraction/unarc.h"
#include "host_interface/module_state.h"

namespace {

// Jobs run one after another, in the order Extract started them. The queue
// lock guards both counters and the outcome.
constinit std::uint32_t NextJobTicket = 0;
constinit std::uint32_t JobNowServing = 0;

void WaitForTurn(std::uint32_t ticket) {
    PlatformLockJobs();
    while (JobNowServing != ticket) PlatformWaitJobs();
    PlatformUnlockJobs();
}

// Ends a job's turn; its outcome is what the host sees unless a newer job
// has been started since.
void PassTurn(std::uint32_t ticket, const JobOutcome& outcome) {
    PlatformLockJobs();
    if (ticket + 1 == NextJobTicket) SetOutcome(outcome);
    ++JobNowServing;
    PlatformWakeJobs();
    PlatformUnlockJobs();
}

void ReleaseJob(ExtractionJob* job) {
    ReleaseText(job->ArchivePath);
    ReleaseText(job->DestinationDir);
    std::free(job);
}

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
        // The library's work ended but its call did not return: finished when
        // every entry the listing counted was announced.
        if (!extraction || entries >= FilesTotal) return finished;
        return {PLUGIN_JOB_LIBRARY_ERROR, OutcomeDetail::WorkLost, 0};
    }
    if (!pass.returned) return {PLUGIN_JOB_LIBRARY_FAULT, OutcomeDetail::None, 0};
    if (pass.result == 0) return finished;
    if (pass.watch.stopAnswered) return {PLUGIN_JOB_STOPPED, OutcomeDetail::None, 0};
    return {PLUGIN_JOB_LIBRARY_ERROR, OutcomeDetail::ErrorCode, pass.result};
}

JobOutcome RunPasses(FreeArcExtractFunction extract, const ExtractionJob& job) {
    const char* listing[FreeArcArgumentCount] = {"l", "--", job.ArchivePath};
    const JobOutcome listed = Judge(RunPass(extract, listing), false);
    // A listing that fails means the archive is not usable: the extraction
    // pass would only fail the same way.
    if (listed.kind != PLUGIN_JOB_RUNNING) return listed;

    const std::size_t destinationLength = std::strlen(job.DestinationDir);
    char* destinationOption = static_cast<char*>(std::malloc(3 + destinationLength + 1));
    if (destinationOption == nullptr) return {PLUGIN_JOB_LIBRARY_ERROR, OutcomeDetail::ErrorCode, -1};
    std::memcpy(destinationOption, "-dp", 3);
    std::memcpy(destinationOption + 3, job.DestinationDir, destinationLength + 1);
    const char* extraction[FreeArcArgumentCount] = {"x", "-o+", destinationOption, "--",
                                                    job.ArchivePath};
    const JobOutcome extracted = Judge(RunPass(extract, extraction), true);
    std::free(destinationOption);
    return extracted;
}

}  // namespace

bool FileExistsAsFile(const char* path) {
    const std::uint32_t attributes = PlatformFileAttributes(TextBytes(path));
    return attributes != PlatformInvalidAttributes && (attributes & PlatformDirectoryAttribute) == 0;
}

JobOutcome RunJob(const ExtractionJob& job) {
    if (!FileExistsAsFile(job.ArchivePath))
        return {PLUGIN_JOB_NOTHING_TO_DO, OutcomeDetail::ArchiveMissing, 0};
    if (job.DestinationDir == nullptr)
        return {PLUGIN_JOB_NOTHING_TO_DO, OutcomeDetail::DestinationMissing, 0};

    FreeArcExtractFunction extract = nullptr;
    switch (PlatformBindExtractionLibrary(extract)) {
        case PlatformLibraryStatus::Ready: break;
        case PlatformLibraryStatus::NotFound:
            return {PLUGIN_JOB_NO_LIBRARY, OutcomeDetail::LibraryNotFound, 0};
        case PlatformLibraryStatus::NoEntryPoint:
            return {PLUGIN_JOB_NO_LIBRARY, OutcomeDetail::NoEntryPoint, 0};
    }

    FilesDone = 0;
    FilesTotal = 0;
    // Held while the passes run, so that an entry of the archive's own name
    // cannot truncate the archive the library is reading.
    void* archiveLock = PlatformLockArchive(job.ArchivePath);
    const JobOutcome outcome = RunPasses(extract, job);
    PlatformUnlockArchive(archiveLock);
    return outcome;
}

void StartExtraction() {
    PlatformShowInfoBox(InfoBoxText);

    // The history is read only now: the host may have changed it while the
    // box was open. Relative paths are resolved now too, against the host's
    // current folder of this moment.
    auto* job = static_cast<ExtractionJob*>(std::calloc(1, sizeof(ExtractionJob)));
    if (job == nullptr) return;
    job->ArchivePath = PlatformLibraryPath(FileHistory[1]);
    job->DestinationDir = PlatformLibraryPath(FileHistory[0]);
    job->Module = PlatformHoldModule();

    // The ticket is taken and the worker started in one step, so the queue
    // never holds a ticket that no worker will serve.
    PlatformLockJobs();
    job->Ticket = NextJobTicket;
    const bool started = PlatformStartWorker(ExtractWorker, job);
    if (started) {
        ++NextJobTicket;
        SetOutcome(GoOn);
    }
    PlatformUnlockJobs();

    if (!started) {
        void* module = job->Module;
        ReleaseJob(job);
        PlatformReleaseModule(module);
    }
}

void RequestStop() { StopRequested.store(true, std::memory_order_relaxed); }

unsigned long PLATFORM_STDCALL ExtractWorker(void* parameter) {
    auto* job = static_cast<ExtractionJob*>(parameter);
    WaitForTurn(job->Ticket);
    const JobOutcome outcome = RunJob(*job);
    ReleaseStatementBuffer();
    PassTurn(job->Ticket, outcome);

    void* module = job->Module;
    ReleaseJob(job);
    PlatformEndWorker(module);  // on Windows: FreeLibraryAndExitThread(module, 0)
    return 0;
}
