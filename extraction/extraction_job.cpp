#include "extraction_job.h"

#include <cstdlib>
#include <cstring>

#include "extraction/progress_callback.h"
#include "extraction/unarc.h"
#include "host_interface/module_state.h"

namespace {

// Jobs run one after another, in the order Extract started them. Tickets are
// handed out on the host's thread; the queue lock guards JobNowServing.
constinit std::uint32_t NextJobTicket = 0;
constinit std::uint32_t JobNowServing = 0;

void WaitForTurn(std::uint32_t ticket) {
    PlatformLockJobs();
    while (JobNowServing != ticket) PlatformWaitJobs();
    PlatformUnlockJobs();
}

void PassTurn() {
    PlatformLockJobs();
    ++JobNowServing;
    PlatformWakeJobs();
    PlatformUnlockJobs();
}

void ReleaseJob(ExtractionJob* job) {
    ReleaseText(job->ArchivePath);
    ReleaseText(job->DestinationDir);
    std::free(job);
}

// One FreeArcExtract call; its result is ignored.
void RunPass(void* arguments) {
    const char* const* text = static_cast<const char* const*>(arguments);
    FreeArcExtract(ArchiveCallback, text[0], text[1], text[2], text[3], text[4], text[5],
                   text[6], text[7], text[8], text[9]);
}

void RunJob(const ExtractionJob& job) {
    if (!FileExistsAsFile(TextBytes(job.ArchivePath))) return;
    if (job.DestinationDir == nullptr) return;

    FilesDone = 0;
    FilesTotal = 0;
    PlatformPinExtractionLibrary();

    const char* listing[FreeArcArgumentCount] = {"l", "--", job.ArchivePath};
    // An exception escaping a pass ends the job where it stands.
    if (!PlatformRunGuarded(RunPass, listing)) return;

    const std::size_t destinationLength = std::strlen(job.DestinationDir);
    char* destinationOption = static_cast<char*>(std::malloc(3 + destinationLength + 1));
    if (destinationOption == nullptr) return;
    std::memcpy(destinationOption, "-dp", 3);
    std::memcpy(destinationOption + 3, job.DestinationDir, destinationLength + 1);
    const char* extraction[FreeArcArgumentCount] = {"x", "-o+", destinationOption, "--",
                                                    job.ArchivePath};
    PlatformRunGuarded(RunPass, extraction);
    std::free(destinationOption);
}

}  // namespace

char* ShortPathOf(const char* path) {
    char buffer[ShortPathBufferSize];
    const std::uint32_t length = PlatformShortPath(TextBytes(path), buffer, ShortPathBufferSize);
    if (length == 0 || length >= ShortPathBufferSize) return CopyText(path);
    buffer[length] = '\0';
    return CopyText(buffer);
}

bool FileExistsAsFile(const char* path) {
    const std::uint32_t attributes = PlatformFileAttributes(TextBytes(path));
    return attributes != PlatformInvalidAttributes && (attributes & PlatformDirectoryAttribute) == 0;
}

void StartExtraction() {
    PlatformShowInfoBox(InfoBoxText);

    // The history is read only now: the host may have changed it while the
    // box was open.
    auto* job = static_cast<ExtractionJob*>(std::calloc(1, sizeof(ExtractionJob)));
    if (job == nullptr) return;
    job->ArchivePath = ShortPathOf(FileHistory[1]);
    job->DestinationDir = ShortPathOf(FileHistory[0]);
    job->Module = PlatformHoldModule();

    PlatformLockJobs();
    job->Ticket = NextJobTicket++;
    PlatformUnlockJobs();

    if (!PlatformStartWorker(ExtractWorker, job)) {
        // No worker: give the ticket back (it is the newest one; Extract runs
        // on the host's thread only) so later jobs do not wait for it.
        PlatformLockJobs();
        --NextJobTicket;
        PlatformUnlockJobs();
        void* module = job->Module;
        ReleaseJob(job);
        PlatformReleaseModule(module);
    }
}

void RequestStop() { StopRequested.store(true, std::memory_order_relaxed); }

unsigned long PLATFORM_STDCALL ExtractWorker(void* parameter) {
    auto* job = static_cast<ExtractionJob*>(parameter);
    WaitForTurn(job->Ticket);
    RunJob(*job);
    ReleaseStatementBuffer();
    PassTurn();

    void* module = job->Module;
    ReleaseJob(job);
    PlatformEndWorker(module);  // on Windows: FreeLibraryAndExitThread(module, 0)
    return 0;
}
