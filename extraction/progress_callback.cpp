#include "progress_callback.h"

#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>

#include "extraction/byte_progress.h"
#include "extraction/entry_names.h"
#include "extraction/library_call.h"
#include "extraction/host_statement.h"
#include "extraction/host_state.h"
#include "platform/seam.h"

namespace {

// Set on the host's thread, read on the worker: a single flag, relaxed.
constinit std::atomic<bool> StopRequested{false};
// Worker thread only.
constinit std::int32_t FilesDone = 0;
constinit std::int32_t FilesTotal = 0;

// Progress by bytes, for a job whose host asked for it. Worker thread only,
// like the counters.
struct ByteFigures {
    bool on;
    std::int32_t totalMiB;    // the listing's "origsize"
    std::int32_t writtenMiB;  // the latest "write"
    std::int32_t sent;        // the percentage the host has; it never falls
};
constinit ByteFigures Bytes{false, 0, 0, 0};

// The file-name statement is built here, and the name converted on its way
// in, in buffers grown to the longest name seen so far in the job, so that
// steady-state events allocate nothing.
constinit char* StatementBuffer = nullptr;
constinit std::size_t StatementCapacity = 0;
constinit char16_t* WideBuffer = nullptr;
constinit std::size_t WideCapacity = 0;

// Names up to 1 KiB fit the buffers' first size.
constexpr std::size_t CommonNameLength = 1024;
constexpr std::size_t FirstWideCapacity = CommonNameLength + 1;
constexpr std::size_t FirstStatementCapacity =
    StatementSize(FileNamePrefix, CommonNameLength * PlatformAnsiBytesPerUnit);

template <typename Unit>
Unit* Grow(Unit*& buffer, std::size_t& capacity, std::size_t size, std::size_t firstCapacity) {
    if (size > capacity) {
        std::size_t grown = capacity != 0 ? capacity : firstCapacity;
        while (grown < size) grown *= 2;
        auto* moved = static_cast<Unit*>(std::realloc(buffer, grown * sizeof(Unit)));
        if (moved == nullptr) return nullptr;
        buffer = moved;
        capacity = grown;
    }
    return buffer;
}

// --- exact binary64 arithmetic on integers --------------------------------

int BitLength(std::uint64_t value) { return static_cast<int>(std::bit_width(value)); }

// A 128-bit unsigned integer as two halves; only what rounding needs.
struct Wide {
    std::uint64_t high;
    std::uint64_t low;
};

int BitLength(Wide value) {
    return value.high != 0 ? 64 + BitLength(value.high) : BitLength(value.low);
}

// value >> shift, rounded to nearest with ties to even; shift in [0, 127].
std::uint64_t ShiftRightRoundingEven(Wide value, int shift) {
    if (shift == 0) return value.low;
    Wide kept;
    Wide dropped;  // the bits shifted out
    if (shift < 64) {
        kept = {value.high >> shift, (value.low >> shift) | (value.high << (64 - shift))};
        dropped = {0, value.low & ((std::uint64_t{1} << shift) - 1)};
    } else {
        kept = {0, shift == 64 ? value.high : value.high >> (shift - 64)};
        dropped = {shift == 64 ? 0 : value.high & ((std::uint64_t{1} << (shift - 64)) - 1), value.low};
    }
    // Compare the dropped bits with one half of the last kept unit.
    const int half = shift - 1;
    const Wide halfUnit = half < 64 ? Wide{0, std::uint64_t{1} << half}
                                    : Wide{std::uint64_t{1} << (half - 64), 0};
    const bool above = dropped.high != halfUnit.high ? dropped.high > halfUnit.high
                                                     : dropped.low > halfUnit.low;
    const bool tie = dropped.high == halfUnit.high && dropped.low == halfUnit.low;
    std::uint64_t result = kept.low;
    if (above || (tie && (result & 1) != 0)) ++result;
    return result;
}

}  // namespace

namespace {

// q = 100 / total, to nearest, as binary64: significand (53 bits) times
// 2^-shift, and its sign. A total of 0 makes q infinite.
struct PercentQuotient {
    std::uint64_t significand;
    int shift;
    bool negative;
    bool infinite;
};

PercentQuotient QuotientFor(std::int32_t filesTotal) {
    if (filesTotal == 0) return {0, 0, false, true};
    const std::uint64_t total = filesTotal < 0 ? 0 - std::uint64_t(std::int64_t(filesTotal))
                                               : std::uint64_t(filesTotal);
    // Divide 100 * 2^shift by total, with shift chosen so the quotient has 54
    // or 55 bits, long-hand in 32-bit steps (the remainder stays below 2^31).
    const int shift = 47 + BitLength(total);
    std::uint64_t quotient = 0;
    std::uint64_t remainder = 100;
    for (int bits = 0; bits < shift;) {
        const int step = shift - bits < 32 ? shift - bits : 32;
        remainder <<= step;
        quotient = (quotient << step) + remainder / total;
        remainder %= total;
        bits += step;
    }
    // Round the quotient (with a sticky bit for a non-zero remainder) to 53 bits.
    const int extra = BitLength(quotient) - 53;
    const Wide withSticky = {0, (quotient << 1) | (remainder != 0 ? 1 : 0)};
    std::uint64_t significand = ShiftRightRoundingEven(withSticky, extra + 1);
    int qShift = shift - extra;
    if (BitLength(significand) > 53) {  // rounded up to 2^53
        significand >>= 1;
        --qShift;
    }
    return {significand, qShift, filesTotal < 0, false};
}

std::int32_t PercentWith(const PercentQuotient& q, std::int32_t filesDone) {
    // infinity * n (or NaN for n = 0) is not finite: the most negative 64-bit
    // value, whose low 32 bits are 0. A count of 0 makes a zero product.
    if (q.infinite || filesDone == 0) return 0;
    const bool negative = q.negative != (filesDone < 0);
    const std::uint64_t done = filesDone < 0 ? 0 - std::uint64_t(std::int64_t(filesDone))
                                             : std::uint64_t(filesDone);
    const std::uint64_t significand = q.significand;
    const int qShift = q.shift;

    // p = q * done, to nearest: the exact product has at most 85 bits.
    const std::uint64_t highPart = (significand >> 32) * done;       // < 2^53
    const std::uint64_t lowPart = (significand & 0xFFFFFFFFu) * done;  // < 2^63
    Wide product = {highPart >> 32, highPart << 32};
    product.low += lowPart;
    if (product.low < lowPart) ++product.high;
    const int productExtra = BitLength(product) > 53 ? BitLength(product) - 53 : 0;
    const std::uint64_t productSignificand = ShiftRightRoundingEven(product, productExtra);
    const int scale = productExtra - qShift;  // p = productSignificand * 2^scale

    // Round p to an integer, half to even. |p| <= 100 * 2^31, far inside the
    // 64-bit range, so only an infinity can give the out-of-range value.
    std::uint64_t magnitude;
    if (scale >= 0) {
        magnitude = productSignificand << scale;
    } else if (-scale > 64) {
        magnitude = 0;  // below one half
    } else {
        magnitude = ShiftRightRoundingEven(Wide{0, productSignificand}, -scale);
    }
    const std::uint64_t bits = negative ? 0 - magnitude : magnitude;
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(bits));
}

// The quotient for FilesTotal, worked out when the total changes rather
// than for every file. Worker thread only, like the counters.
constinit PercentQuotient TotalQuotient{0, 0, false, true};

void SetFilesTotal(std::int32_t filesTotal) {
    FilesTotal = filesTotal;
    TotalQuotient = QuotientFor(filesTotal);
}

}  // namespace

std::int32_t ProgressPercent(std::int32_t filesDone, std::int32_t filesTotal) {
    return PercentWith(QuotientFor(filesTotal), filesDone);
}

void ReleaseStatementBuffer() {
    std::free(StatementBuffer);
    StatementBuffer = nullptr;
    StatementCapacity = 0;
    std::free(WideBuffer);
    WideBuffer = nullptr;
    WideCapacity = 0;
}

void RequestStop() {
    StopRequested.store(true, std::memory_order_relaxed);
    // A library that does not end its pass on the stop answer is ended by
    // the fence, within its time.
    PlatformStopLibrary();
}

void SetFileCounters(std::int32_t filesDone, std::int32_t filesTotal) {
    FilesDone = filesDone;
    SetFilesTotal(filesTotal);
}
std::int32_t FilesDoneCount() { return FilesDone; }
std::int32_t FilesTotalCount() { return FilesTotal; }

void SetProgressByBytes(bool byBytes) { Bytes = {byBytes, 0, 0, 0}; }

void ResetProgressState() {
    StopRequested.store(false);
    SetFileCounters(0, 0);
    SetProgressByBytes(false);
    BeginPassWatch();
}

namespace {

enum class NameCheck { Sent, Refused };

// Plain ASCII reads the same in the OEM code page, in UTF-16 and in the ANSI
// code page wherever both code pages keep ASCII as it is (all but a few old
// OEM ones do); asked of the system once, through the same conversions.
constinit std::atomic<int> AsciiUnchanged{0};  // 0 not asked yet, 1 yes, 2 no

bool AsciiPassesUnchanged() {
    int known = AsciiUnchanged.load(std::memory_order_relaxed);
    if (known == 0) {
        char ascii[127];
        for (int c = 1; c < 128; ++c) ascii[c - 1] = static_cast<char>(c);
        char16_t wide[sizeof ascii];
        char back[sizeof ascii * PlatformAnsiBytesPerUnit];
        const std::size_t units = PlatformOemToWide(ascii, sizeof ascii, wide);
        bool same = units == sizeof ascii;
        for (std::size_t i = 0; same && i < units; ++i) same = wide[i] == static_cast<char16_t>(ascii[i]);
        same = same && PlatformWideToAnsi(wide, units, back, sizeof back) == sizeof ascii &&
               std::memcmp(back, ascii, sizeof ascii) == 0;
        known = same ? 1 : 2;
        AsciiUnchanged.store(known, std::memory_order_relaxed);
    }
    return known == 1;
}

// Builds the file-name statement around a value already converted into the
// statement buffer, or copies the value there, and sends it.
void SendNameStatement(char* statement, const char* value, std::size_t length) {
    BuildStatement(statement, FileNamePrefix, value, length);
    SendHostStatement(statement);
}

// Converts the library's OEM name to ANSI, refuses it when it would leave
// the destination or names no file, and otherwise sends the file-name
// statement. Plain ASCII names, the common case, are checked and copied as
// they are.
NameCheck SendFileName(const char* oemName) {
    const std::size_t length = std::strlen(oemName);
    // Grown whichever way the name goes, so that no later name of the job
    // needs an allocation.
    char16_t* wide = Grow(WideBuffer, WideCapacity, length + 1, FirstWideCapacity);
    if (wide == nullptr) return NameCheck::Refused;  // unchecked names never pass
    if (AsciiPassesUnchanged()) {
        switch (CheckAsciiEntryName(oemName, length)) {
            case AsciiNameCheck::Refused: {
                const std::size_t kept = length < LongestNamed + 1 ? length : LongestNamed + 1;
                for (std::size_t i = 0; i < kept; ++i) wide[i] = static_cast<unsigned char>(oemName[i]);
                KeepRefusedName(wide, kept);
                return NameCheck::Refused;
            }
            case AsciiNameCheck::Passes:
                // Should memory run out, the name is lost but the file still counts.
                if (char* statement = Grow(StatementBuffer, StatementCapacity,
                                           StatementSize(FileNamePrefix, length), FirstStatementCapacity))
                    SendNameStatement(statement, oemName, length);
                return NameCheck::Sent;
            case AsciiNameCheck::NotAscii:
                break;
        }
    }

    const std::size_t units = PlatformOemToWide(oemName, length, wide);
    if (IsRefusedEntryName(wide, units)) {
        KeepRefusedName(wide, units);
        return NameCheck::Refused;
    }

    const std::size_t ansiCapacity = units * PlatformAnsiBytesPerUnit;
    if (char* statement = Grow(StatementBuffer, StatementCapacity, StatementSize(FileNamePrefix, ansiCapacity),
                               FirstStatementCapacity)) {
        char* value = statement + FileNamePrefix.size();
        SendNameStatement(statement, value, PlatformWideToAnsi(wide, units, value, ansiCapacity));
    }
    return NameCheck::Sent;
}

void SendProgress(std::int32_t percentage) {
    char percent[12];
    const std::size_t percentLength = FormatDecimal(percentage, percent);
    char progress[StatementSize(ProgressPrefix, sizeof percent)];
    BuildStatement(progress, ProgressPrefix, percent, percentLength);
    SendHostStatement(progress);
}

// The percentage by bytes as it stands: never below what the host has.
std::int32_t BytePercent() {
    const std::int32_t estimate = BytePercentBeforeEnd(Bytes.writtenMiB, Bytes.totalMiB, FilesDone, FilesTotal);
    return estimate > Bytes.sent ? estimate : Bytes.sent;
}

// By bytes, the library's size events: the archive's size from the listing,
// and each write, which tells the host the new percentage when it has moved.
void NoteSizeEvent(const char* name, std::int32_t mebibytes) {
    if (std::strcmp(name, "write") == 0) {
        Bytes.writtenMiB = mebibytes;
        const std::int32_t percent = BytePercent();
        if (percent != Bytes.sent) {
            Bytes.sent = percent;
            SendProgress(percent);
        }
    } else if (std::strcmp(name, "origsize") == 0) {
        Bytes.totalMiB = mebibytes;
    }
}

}  // namespace

void EndByteProgress(bool everythingWritten) {
    if (!Bytes.on || !everythingWritten || Bytes.sent == 100) return;
    Bytes.sent = 100;
    SendProgress(100);
}

std::int32_t PLATFORM_STDCALL ArchiveCallback(const char* eventName, std::int32_t eventNumber,
                                              std::int32_t /*eventNumber2*/,
                                              const char* eventText) noexcept {
    // Read once: a stop requested while this call runs is seen by the next.
    const bool stop = StopRequested.load(std::memory_order_relaxed);
    const char* name = TextBytes(eventName);

    // A pass that refused an entry is over for the plug-in: whatever else
    // the library sends is answered with the stop code.
    PassWatch& watch = CurrentPassWatch();
    if (watch.refused) return CallbackStopCode;

    if (std::strcmp(name, "filename") == 0) {
        if (SendFileName(TextBytes(eventText)) == NameCheck::Refused) {
            watch.refused = true;
            return CallbackStopCode;
        }
        ++watch.entries;
        // A counter that wraps like the 32-bit one it is, instead of overflowing.
        FilesDone = static_cast<std::int32_t>(static_cast<std::uint32_t>(FilesDone) + 1u);
        if (Bytes.on) {
            Bytes.sent = BytePercent();
            SendProgress(Bytes.sent);
        } else {
            SendProgress(PercentWith(TotalQuotient, FilesDone));
        }
    } else if (std::strcmp(name, "total_files") == 0) {
        SetFilesTotal(eventNumber);
    } else if (Bytes.on) {
        NoteSizeEvent(name, eventNumber);
    }

    if (stop) watch.stopAnswered = true;
    return stop ? CallbackStopCode : CallbackCarryOn;
}
