#include "extraction_job.h"

#include <cstdlib>

#include "extraction/progress_callback.h"
#include "extraction/unarc_library.h"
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

}  // namespace

bool FileExistsAsFile(const char* path) {
    const std::uint32_t attributes = PlatformFileAttributes(TextBytes(path));
    return attributes != PlatformInvalidAttributes && (attributes & PlatformDirectoryAttribute) == 0;
}

// Runs one job's passes and says how it ended.
static JobOutcome RunJob(const ExtractionJob& job) {
    if (!FileExistsAsFile(job.ArchivePath))
        return {PLUGIN_JOB_NOTHING_TO_DO, OutcomeDetail::ArchiveMissing, 0};
    if (job.DestinationDir == nullptr)
        return {PLUGIN_JOB_NOTHING_TO_DO, OutcomeDetail::DestinationMissing, 0};
    FreeArcExtractFunction library = nullptr;
    if (const JobOutcome bound = BindLibrary(library); bound.kind != PLUGIN_JOB_RUNNING) return bound;

    SetFileCounters(0, 0);
    // Held while the passes run, so that an entry of the archive's own name
    // cannot truncate the archive the library is reading.
    void* archiveLock = PlatformLockArchive(job.ArchivePath);
    JobOutcome outcome = ListArchive(library, job.ArchivePath);
    // A listing that fails means the archive is not usable: the extraction
    // pass would only fail the same way.
    if (outcome.kind == PLUGIN_JOB_RUNNING) outcome = ExtractArchive(library, job.ArchivePath, job.DestinationDir);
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
    job->ArchivePath = LibraryPath(FileHistorySlot(1));
    job->DestinationDir = LibraryPath(FileHistorySlot(0));
    job->Module = PlatformHoldModule();

    // The ticket is taken and the worker started in one step, so the queue
    // never holds a ticket that no worker will serve.
    PlatformLockJobs();
    job->Ticket = NextJobTicket;
    const bool started = PlatformStartWorker(ExtractWorker, job);
    if (started) {
        ++NextJobTicket;
        SetOutcome({PLUGIN_JOB_RUNNING, OutcomeDetail::None, 0});
    }
    PlatformUnlockJobs();

    if (!started) {
        void* module = job->Module;
        ReleaseJob(job);
        PlatformReleaseModule(module);
    }
}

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
