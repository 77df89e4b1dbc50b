// The fuzzer's mutations of a real FreeArc archive, made with knowledge of
// its format: one to three changes to a seed's parts (names, folders, any
// field or count, block places and sizes, methods, a block's packed bytes,
// entries added or dropped, the footer's records and comment, descriptors,
// varint lengths) or to its bytes (cuts, flips), and then, four times in
// five, every CRC recomputed so that the change gets past the library's
// first checks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "arc_parts.h"
#include "fuzz_random.h"

namespace arc_mutator {

enum class Kind {
    EntryName,       // a hostile name (hostile_names.h)
    FolderPath,      // a hostile folder path
    EntryField,      // an entry's folder index, size, time, flag or CRC set to an odd value
    Count,           // a count (blocks, a block's entries, folders, footer records) pinned to an odd value
    BlockPlace,      // a data block's distance or packed size pinned to an odd value
    BlockMethod,     // a data block's method changed: other sizes, other compressors, junk
    BlockBytes,      // a data block's packed (LZMA or stored) bytes changed, cut or lengthened
    Entries,         // entries duplicated (up to thousands), dropped or moved between blocks
    ControlRecord,   // a footer record's field, method, or the records themselves
    DescriptorField, // a control block descriptor's signature, type, method, size or CRC
    VarintWidth,     // a varint written in more bytes than it needs
    Comment,         // the footer's comment: added, or its length running past it
    FooterTail,      // the lock byte, the recovery record's name, bytes after the footer or directory
    Header,          // a byte of the header block
    Cut,             // the written archive cut, a piece taken out, or bytes appended
    RawBytes,        // bytes of the written archive flipped, where no CRC can follow
};
inline constexpr int KindCount = 16;

std::string_view KindName(Kind kind);

struct Mutant {
    std::string bytes;
    std::string what;  // the changes made, "; " between them; "crcs stale" when not recomputed
    bool crcsRecomputed = true;
};

// One to three weighted changes, CRCs recomputed four times in five.
Mutant Mutate(const Parts& seed, Random& random);

// One change of the given kind (another, when the seed has nothing of that
// kind to change: an archive without entries has no names).
Mutant MutateWith(const Parts& seed, Random& random, Kind kind, bool recomputeCrcs);

}  // namespace arc_mutator
