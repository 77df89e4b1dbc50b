// The arithmetic of progress by bytes: the share written from the library's
// whole MiB, the share of files finished for archives too small for them,
// and which of the two a job gets.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "extraction/byte_progress.h"

namespace {

constexpr std::int64_t MiB = 1024 * 1024;

TEST(BytePercent, WrittenShares) {
    const struct {
        std::int32_t written, total, percent;
    } cases[] = {
        {0, 20, 0},
        {1, 20, 4},    // 100 / 21, rounded down
        {19, 20, 90},
        {20, 20, 95},  // "origsize" is rounded down: up to 1 MiB may still be coming
        {21, 20, 95},  // past what the listing announced: held at the announced size
        {-3, 20, 0},
        {0, 0, 0},
        {5, 0, 0},
        {1, -5, 0},
        {50, 99, 50},
        {99, 99, 99},
        {100, 100, 99},  // never 100: only the job's end says that
        {1, 1000, 0},
        {11, 1000, 1},
        {INT32_MAX, INT32_MAX, 99},  // no overflow
        {INT32_MAX / 2, INT32_MAX, 49},
    };
    for (const auto& c : cases)
        EXPECT_EQ(WrittenPercent(c.written, c.total), c.percent) << c.written << " MiB of " << c.total;
}

TEST(BytePercent, FinishedFileShares) {
    const struct {
        std::int32_t named, total, percent;
    } cases[] = {
        {1, 4, 0},  // the first file is being written: none finished
        {2, 4, 25},
        {4, 4, 75},
        {5, 4, 99},  // more names than the total: held below 100
        {1, 1, 0},
        {0, 3, 0},
        {3, 0, 0},
        {3, -4, 0},
        {INT32_MIN, 5, 0},  // a counter that wrapped
        {3, 200, 1},
        {100, 100, 99},
        {INT32_MAX, INT32_MAX, 99},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FinishedFilesPercent(c.named, c.total), c.percent) << c.named << " named of " << c.total;
}

TEST(BytePercent, ArchivesUnderFourMiBCountFiles) {
    // written MiB, total MiB, named, files: by files below 4 MiB, by bytes from 4 on.
    EXPECT_EQ(BytePercentBeforeEnd(2, 3, 2, 4), 25);
    EXPECT_EQ(BytePercentBeforeEnd(3, 3, 4, 4), 75);
    EXPECT_EQ(BytePercentBeforeEnd(0, 0, 3, 4), 50);
    EXPECT_EQ(BytePercentBeforeEnd(-1, -1, 3, 4), 50);
    EXPECT_EQ(BytePercentBeforeEnd(2, 4, 2, 4), 40);
    EXPECT_EQ(BytePercentBeforeEnd(0, 4, 4, 4), 0);
}

// From 99 MiB on, a MiB moves the percentage by 1 at most; below, by no more
// than a MiB's share rounded up. It never falls and never reaches 100.
TEST(BytePercent, StepsPerMiB) {
    std::vector<std::int32_t> totals;
    for (std::int32_t total = FineTotalMiB; total <= 1000; ++total) totals.push_back(total);
    totals.insert(totals.end(), {4095, 65535});
    for (const std::int32_t total : totals) {
        const std::int32_t largestStep = total >= 99 ? 1 : (100 + total) / (total + 1);
        std::int32_t previous = WrittenPercent(0, total);
        ASSERT_EQ(previous, 0) << total;
        for (std::int32_t written = 1; written <= total; ++written) {
            const std::int32_t percent = WrittenPercent(written, total);
            ASSERT_GE(percent, previous) << written << " of " << total;
            ASSERT_LE(percent - previous, largestStep) << written << " of " << total;
            ASSERT_LE(percent, 99) << written << " of " << total;
            previous = percent;
        }
    }
}

// Whatever the archive's true size within the MiB the library rounded it
// down to, and however far the pass has written, the percentage from the
// rounded figures is never ahead of the true share.
TEST(BytePercent, NeverAheadOfTheTrueShare) {
    for (std::int32_t total = FineTotalMiB; total <= 300; ++total) {
        for (const std::int64_t extra : {std::int64_t{0}, MiB / 3, MiB - 1}) {
            const std::int64_t archive = total * MiB + extra;
            for (std::int64_t written = 0; written <= archive; written += 64 * 1024 + 7) {
                const std::int32_t percent = WrittenPercent(static_cast<std::int32_t>(written / MiB), total);
                ASSERT_LE(percent, 100 * written / archive) << written << " bytes of " << archive;
            }
        }
    }
}

}  // namespace
