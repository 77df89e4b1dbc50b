// Progress by bytes, for a job whose host asked for it: the percentage of
// the archive's bytes written so far, worked out from the figures the
// extraction library sends. Those come in whole MiB, rounded down: the
// listing's "origsize" (the archive's original size) and the extraction's
// "write" events (what the pass has written so far, several per MiB).
//
// Integers only, so that the thread's floating-point mode cannot matter.
#pragma once

#include <cstdint>

// The SetData value that asks for progress by bytes (plugin_api.h gives it
// to hosts as PLUGIN_PROGRESS_BY_BYTES; the exports check that the two
// agree): "BYTE" in ASCII, a number no host pushes by chance.
inline constexpr std::int32_t ProgressByBytesValue = 0x42595445;  // 1112101957

// An archive whose original size the library gives as fewer MiB than this
// is too small for its figures: a step of at least a quarter of the archive
// per MiB, and none at all below 1 MiB. Its progress counts files instead.
inline constexpr std::int32_t FineTotalMiB = 4;

// The share written, as a whole percent from 0 to 99, after writtenMiB of an
// archive of totalMiB (both rounded down, totalMiB at least 0). The archive
// holds less than totalMiB + 1 MiB, so writtenMiB / (totalMiB + 1) never runs
// ahead of the true share and never reaches 100: only the end of the job
// gives 100. From 99 MiB on, each MiB moves it by 1 at most.
std::int32_t WrittenPercent(std::int32_t writtenMiB, std::int32_t totalMiB);

// The share of files finished, as a whole percent from 0 to 99, when the
// filesNamed-th name of filesTotal comes: the named one is only now being
// written, the ones before it are done. 0 for a total that is not above 0.
std::int32_t FinishedFilesPercent(std::int32_t filesNamed, std::int32_t filesTotal);

// The percentage before the job's end: by bytes when the archive is large
// enough for the library's figures, by files otherwise. From 0 to 99.
std::int32_t BytePercentBeforeEnd(std::int32_t writtenMiB, std::int32_t totalMiB, std::int32_t filesNamed,
                                  std::int32_t filesTotal);
