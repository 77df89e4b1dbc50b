#include "extraction_job.h"

#include <cstdlib>

#include "extraction/byte_progress.h"
#include "extraction/library_call.h"
#include "extraction/progress_callback.h"
#include "extraction/unarc_library.h"
#include "extraction/host_state.h"
#include "platform/seam.h"

namespace {

// One job: its own copy of the two paths, so a later Extract cannot change
// them under it, and the module reference that keeps the plug-in loaded
// until it has ended.
struct ExtractionJob {
    char* ArchivePath;     // as the library takes it: absolute, short where possible, UTF-8
    char* DestinationDir;  // the same
    void* Module;
    std::uint32_t Number;  // the how-manyth job Extract started
    bool ProgressByBytes;  // the host asked for it (SetData) when it called Extract
    ExtractionJob* Next;   // in the queue
};

// The queue, in the order Extract started the jobs, and whether a worker
// takes from it: all guarded by the job queue's lock. Queued jobs cost no
// thread: one worker runs them one after another.
constinit ExtractionJob* QueueHead = nullptr;
constinit ExtractionJob* QueueTail = nullptr;
constinit bool WorkerRunning = false;
constinit std::uint32_t JobsStarted = 0;

void ReleaseJob(ExtractionJob* job) {
    ReleaseText(job->ArchivePath);
    ReleaseText(job->DestinationDir);
    std::free(job);
}

// Ends a job: its outcome is what the host sees unless a newer job has been
// started since.
void PublishOutcome(std::uint32_t number, JobOutcome outcome) {
    if (number == JobsStarted) SetOutcome(outcome);
    else DiscardOutcome(outcome);
}

bool FileExistsAsFile(const char* path) {
    const std::uint32_t attributes = PlatformFileAttributes(TextBytes(path));
    return attributes != PlatformInvalidAttributes && (attributes & PlatformDirectoryAttribute) == 0;
}

// Runs one job's passes and says how it ended.
JobOutcome RunJob(const ExtractionJob& job) {
    if (!FileExistsAsFile(job.ArchivePath)) return {OutcomeDetail::ArchiveMissing, 0, nullptr};
    if (job.DestinationDir == nullptr) return {OutcomeDetail::DestinationMissing, 0, nullptr};
    // A fresh copy of the library for each job: nothing of an earlier job's
    // state, nor of its damage, reaches this one.
    if (JobOutcome opened = OpenLibrary(); opened.detail != OutcomeDetail::Running) return opened;

    SetFileCounters(0, 0);
    SetProgressByBytes(job.ProgressByBytes);
    // Held while the passes run, so that an entry of the archive's own name
    // cannot truncate the archive the library is reading.
    void* archiveLock = PlatformLockArchive(job.ArchivePath);
    JobOutcome outcome = ListArchive(job.ArchivePath);
    // A listing that fails means the archive is not usable: the extraction
    // pass would only fail the same way.
    if (outcome.detail == OutcomeDetail::Running) outcome = ExtractArchive(job.ArchivePath, job.DestinationDir);
    PlatformUnlockArchive(archiveLock);
    CloseLibrary();
    return outcome;
}

unsigned long PLATFORM_STDCALL ExtractWorker(void* module);

// A worker with a module reference of its own; 0, or the system's error.
std::uint32_t StartWorker() {
    void* workerModule = PlatformHoldModule();
    const std::uint32_t error = PlatformStartWorker(ExtractWorker, workerModule);
    if (error != 0) PlatformReleaseModule(workerModule);
    return error;
}

// The worker: takes the queued jobs in order until none is left. It holds a
// module reference of its own, dropped as the thread ends.
unsigned long PLATFORM_STDCALL ExtractWorker(void* module) {
    for (;;) {
        PlatformLockJobs();
        ExtractionJob* job = QueueHead;
        if (job != nullptr) {
            QueueHead = job->Next;
            if (QueueHead == nullptr) QueueTail = nullptr;
        } else {
            WorkerRunning = false;
        }
        PlatformUnlockJobs();
        if (job == nullptr) break;

        const JobOutcome outcome = RunJob(*job);
        EndByteProgress(outcome.detail == OutcomeDetail::Done);
        ReleaseStatementBuffer();
        // A worker whose stack overflowed inside the library has no guard
        // page left: a new worker takes the rest of the queue.
        bool retire = TakeWorkerSpent();
        PlatformLockJobs();
        PublishOutcome(job->Number, outcome);
        if (retire && QueueHead == nullptr) WorkerRunning = false;
        else if (retire) retire = StartWorker() == 0;  // else this one goes on: the jobs must run
        PlatformUnlockJobs();
        void* jobModule = job->Module;
        ReleaseJob(job);
        PlatformReleaseModule(jobModule);  // the worker's own reference still holds
        if (retire) break;
    }
    PlatformEndWorker(module);  // on Windows: FreeLibraryAndExitThread(module, 0)
    return 0;
}

}  // namespace

void StartExtraction() {
    PlatformShowInfoBox(InfoBoxText);

    // The history is read only now: the host may have changed it while the
    // box was open. Relative paths are resolved now too, against the host's
    // current folder of this moment.
    auto* job = static_cast<ExtractionJob*>(std::calloc(1, sizeof(ExtractionJob)));
    if (job != nullptr) {
        job->ArchivePath = PlatformLibraryPath(FileHistorySlot(1));
        job->DestinationDir = PlatformLibraryPath(FileHistorySlot(0));
        job->Module = PlatformHoldModule();
        job->ProgressByBytes = DataHistorySlot(0) == ProgressByBytesValue;
    }

    PlatformLockJobs();
    const std::uint32_t number = ++JobsStarted;
    std::uint32_t error = job == nullptr ? 8 : 0;  // ERROR_NOT_ENOUGH_MEMORY
    if (job != nullptr && !WorkerRunning) {
        error = StartWorker();
        if (error == 0) WorkerRunning = true;
    }
    if (error == 0) {
        job->Number = number;
        if (QueueTail != nullptr) QueueTail->Next = job;
        else QueueHead = job;
        QueueTail = job;
        SetOutcome({OutcomeDetail::Running, 0, nullptr});
    } else {
        SetOutcome({OutcomeDetail::JobNotStarted, 0, PlatformDescribeError(error)});
    }
    PlatformUnlockJobs();

    if (error != 0 && job != nullptr) {
        void* module = job->Module;
        ReleaseJob(job);
        PlatformReleaseModule(module);
    }
}
