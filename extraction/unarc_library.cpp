/*
 * Opens and closes the job's copy of the extraction library, turning the platform's load status
 * into a job outcome, and runs its two passes. ListArchive and ExtractArchive each fill a fixed
 * list of argument texts and pass it to CallLibrary, together with the destination and
 * FilesTotalCount.
 */
#include "unarc_library.h"

#include <cstdlib>
#include <cstring>

#include "extraction/library_call.h"
#include "extraction/progress_callback.h"
#include "platform/seam.h"

JobOutcome OpenLibrary() {
    char* failure = nullptr;
    // The failure text goes into the outcome for NotFound and NotFenced; it is freed on every
    // other path.
    switch (PlatformOpenLibrary(&failure)) {
        case PlatformLibraryStatus::Ready: break;
        case PlatformLibraryStatus::NotFound: return {OutcomeDetail::LibraryNotFound, 0, failure};
        case PlatformLibraryStatus::NoEntryPoint:
            std::free(failure);
            return {OutcomeDetail::NoEntryPoint, 0, nullptr};
        case PlatformLibraryStatus::NotFenced: return {OutcomeDetail::LibraryNotFenced, 0, failure};
    }
    std::free(failure);
    return GoOnOutcome();
}

void CloseLibrary() { PlatformCloseLibrary(); }

JobOutcome ListArchive(const char* archive) {
    // The unset slots are null, which ends the library's texts.
    const char* listing[FreeArcArgumentCount] = {"l", "--", archive};
    // A listing writes nothing: no destination.
    return CallLibrary(listing, nullptr, FilesTotalCount);
}

JobOutcome ExtractArchive(const char* archive, const char* destination) {
    const std::size_t destinationLength = std::strlen(destination);
    // "-dp" takes 3 bytes, and the destination's NUL 1 more: "C:\x" needs 8.
    char* destinationOption = static_cast<char*>(std::malloc(3 + destinationLength + 1));
    if (destinationOption == nullptr) return {OutcomeDetail::ErrorCode, -1, nullptr};
    std::memcpy(destinationOption, "-dp", 3);
    std::memcpy(destinationOption + 3, destination, destinationLength + 1);
    const char* extraction[FreeArcArgumentCount] = {"x", "-o+", destinationOption, "--", archive};
    const JobOutcome outcome = CallLibrary(extraction, destination, FilesTotalCount);
    // Freed only after CallLibrary returns, because the library reads the option during the pass.
    std::free(destinationOption);
    return outcome;
}
