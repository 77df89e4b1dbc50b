// The callback fuzzer's input format: a stream of records, each one thing the
// host or the extraction library does during a job. The fuzzer reads it; the
// seed writer writes a few typical streams in it.
//
// A record starts with an action byte (taken modulo 16):
//   0..9   an event: name, n1, n2, text (below)
//   10     an event, and the host calls Exit while the first statement is sent
//   11     an event, and the host calls Exit while the second statement is sent
//   12     the host calls Exit
//   13     a new job starts: counters to 0, statement buffer released
//   14     the count jumps to a number (stands in for a long job already run)
//   15     the host hands over another window: a number
//
// An event's name is one byte, then what it selects:
//   0..99 "filename"   100..159 "total_files"   160..199 a near miss
//   (NearMisses[byte % size])   200..235 arbitrary bytes (a byte: length % 48,
//   then the bytes)   236..245 ""   246..255 a null pointer
//
// A number is a kind byte (modulo 4), then:
//   0 Interesting[byte % size]   1 a signed byte   2 four bytes, little endian
//   3 an unsigned byte
//
// A text is a kind byte (modulo 8), then:
//   0 null   1 ""   2..4 short: a length byte, then the bytes
//   5 long: 1000..66535 bytes   6 around 1 KiB: 1020..1027 bytes
//   7 very short: one byte
// where a long text is a pattern (a byte: length % 64 + 1, then the bytes)
// repeated to the length (5: two bytes, 1000 + value; 6: a byte, 1020 + value
// % 8), then two bytes: a position at which a NUL is put, when inside.
//
// Past the end of the input every byte reads as 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace event_stream {

enum Action : std::uint8_t {
    Event = 0,
    EventStopDuringFirst = 10,
    EventStopDuringSecond = 11,
    Stop = 12,
    NewJob = 13,
    JumpCount = 14,
    NewWindow = 15,
};

enum NameChoice : std::uint8_t {
    FileName = 0,
    TotalFiles = 100,
    NearMiss = 160,
    ArbitraryName = 200,
    EmptyName = 236,
    NullName = 246,
};

enum NumberKind : std::uint8_t {
    NumberInteresting = 0,
    NumberSignedByte = 1,
    NumberFourBytes = 2,
    NumberUnsignedByte = 3,
};

enum TextKind : std::uint8_t {
    TextNull = 0,
    TextEmpty = 1,
    TextShort = 2,
    TextLong = 5,
    TextAroundOneKiB = 6,
    TextOneByte = 7,
};

// Names the library does not send, or that only look like the two it sends.
// The last two match as C strings: their bytes after the NUL are not read.
inline constexpr std::string_view NearMisses[] = {
    "Filename",     "FILENAME",     "filename ",     " filename",   "filenam",
    "filenames",    "file_name",    "total_files_",  "total_file",  "Total_files",
    "totalfiles",   "total_files ", "timer",         "write",       "read",
    "error",        "quit",         "password",      "volume",      "can_be_extracted?",
    {"filename\0x", 10},            {"total_files\0\1", 13},
};

inline constexpr std::int32_t Interesting[] = {
    0,  1,  -1,  2,   3,   4,    7,     8,     24,       40,       88,
    99, 100, 101, 200, 255, 1000, 65535, 65536, 16777216, 50000000, 49999999,
    std::numeric_limits<std::int32_t>::max(),     std::numeric_limits<std::int32_t>::min(),
    std::numeric_limits<std::int32_t>::max() - 1, std::numeric_limits<std::int32_t>::min() + 1,
    -2, -3, -100,
};

inline constexpr std::size_t LongTextBase = 1000;
inline constexpr std::size_t AroundOneKiBBase = 1020;

// Reads the stream from the front; 0 past its end.
class Reader {
public:
    Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    bool AtEnd() const { return position_ >= size_; }

    std::uint8_t Byte() { return position_ < size_ ? data_[position_++] : 0; }

    std::uint16_t TwoBytes() {
        const std::uint16_t low = Byte();
        return static_cast<std::uint16_t>(low | (Byte() << 8));
    }

    std::uint32_t FourBytes() {
        const std::uint32_t low = TwoBytes();
        return low | (std::uint32_t{TwoBytes()} << 16);
    }

    std::string Bytes(std::size_t count) {
        std::string bytes;
        for (std::size_t i = 0; i < count; ++i) bytes.push_back(static_cast<char>(Byte()));
        return bytes;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t position_ = 0;
};

// Writes records for the seed corpus.
class Writer {
public:
    Writer& Byte(std::uint8_t value) {
        bytes_.push_back(static_cast<char>(value));
        return *this;
    }
    Writer& TwoBytes(std::uint16_t value) {
        return Byte(value & 0xFF).Byte(static_cast<std::uint8_t>(value >> 8));
    }
    Writer& FourBytes(std::uint32_t value) {
        return TwoBytes(value & 0xFFFF).TwoBytes(static_cast<std::uint16_t>(value >> 16));
    }
    Writer& Raw(std::string_view bytes) {
        bytes_.append(bytes);
        return *this;
    }
    Writer& Number(std::int32_t value) {
        return Byte(NumberFourBytes).FourBytes(static_cast<std::uint32_t>(value));
    }
    Writer& ArbitraryName(std::string_view name) {
        return Byte(event_stream::ArbitraryName).Byte(static_cast<std::uint8_t>(name.size())).Raw(name);
    }
    Writer& ShortText(std::string_view text) {
        return Byte(TextShort).Byte(static_cast<std::uint8_t>(text.size())).Raw(text);
    }
    // 1000 + extra bytes of the pattern, with a NUL at nulAt when inside.
    Writer& LongText(std::string_view pattern, std::uint16_t extra, std::uint16_t nulAt) {
        return Byte(TextLong).TwoBytes(extra).Byte(static_cast<std::uint8_t>(pattern.size() - 1))
            .Raw(pattern).TwoBytes(nulAt);
    }

    // The two events the library sends.
    Writer& Total(std::int32_t total) {
        return Byte(Event).Byte(TotalFiles).Number(total).Number(0).Byte(TextNull);
    }
    Writer& File(std::string_view text, std::uint8_t action = Event) {
        return Byte(action).Byte(FileName).Number(0).Number(0).ShortText(text);
    }

    const std::string& Bytes() const { return bytes_; }

private:
    std::string bytes_;
};

}  // namespace event_stream
