/*
 * Turns the library's whole-MiB write figures, or the count of files named so far, into a
 * percentage from 0 to 99; archives under FineTotalMiB count files.
 */
#include "byte_progress.h"

std::int32_t WrittenPercent(std::int32_t writtenMiB, std::int32_t totalMiB) {
    if (totalMiB < 0) totalMiB = 0;
    // What the library says it wrote, within what the listing announced.
    const std::int64_t written = writtenMiB < 0 ? 0 : writtenMiB > totalMiB ? totalMiB : writtenMiB;
    // Dividing by totalMiB + 1 keeps it below 100 and never divides by zero: 9 of 9 MiB gives 900
    // / 10 = 90.
    return static_cast<std::int32_t>(100 * written / (std::int64_t{totalMiB} + 1));
}

std::int32_t FinishedFilesPercent(std::int32_t filesNamed, std::int32_t filesTotal) {
    if (filesTotal <= 0) return 0;
    // The named file is still being written: the 3rd name of 4 gives 2 * 100 / 4 = 50.
    const std::int64_t finished = std::int64_t{filesNamed} - 1;
    if (finished <= 0) return 0;
    if (finished >= filesTotal) return 99;
    return static_cast<std::int32_t>(100 * finished / filesTotal);
}

std::int32_t BytePercentBeforeEnd(std::int32_t writtenMiB, std::int32_t totalMiB, std::int32_t filesNamed,
                                  std::int32_t filesTotal) {
    return totalMiB >= FineTotalMiB ? WrittenPercent(writtenMiB, totalMiB)
                                    : FinishedFilesPercent(filesNamed, filesTotal);
}
