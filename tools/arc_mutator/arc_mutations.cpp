#include "arc_mutations.h"

#include <algorithm>
#include <array>

#include "arc_writer.h"
#include "hostile_names.h"

namespace arc_mutator {

namespace {

struct KindRow {
    Kind kind;
    std::string_view name;
    unsigned weight;
};

// Names first: they are where the library's worst faults were found.
constexpr std::array<KindRow, KindCount> Kinds = {{
    {Kind::EntryName, "entry-name", 18},
    {Kind::FolderPath, "folder-path", 7},
    {Kind::EntryField, "entry-field", 9},
    {Kind::Count, "count", 6},
    {Kind::BlockPlace, "block-place", 6},
    {Kind::BlockMethod, "block-method", 5},
    {Kind::BlockBytes, "block-bytes", 12},
    {Kind::Entries, "entries", 7},
    {Kind::ControlRecord, "control-record", 5},
    {Kind::DescriptorField, "descriptor", 5},
    {Kind::VarintWidth, "varint-width", 5},
    {Kind::Comment, "comment", 6},
    {Kind::FooterTail, "footer-tail", 4},
    {Kind::Header, "header", 2},
    {Kind::Cut, "cut", 8},
    {Kind::RawBytes, "raw-bytes", 4},
}};

Kind PickKind(Random& random) {
    unsigned total = 0;
    for (const auto& row : Kinds) total += row.weight;
    auto roll = static_cast<unsigned>(Below(random, total));
    for (const auto& row : Kinds) {
        if (roll < row.weight) return row.kind;
        roll -= row.weight;
    }
    return Kinds[0].kind;
}

bool ActsOnBytes(Kind kind) { return kind == Kind::Cut || kind == Kind::RawBytes; }

std::string Number(std::uint64_t value) { return std::to_string(value); }

std::string RandomBytes(Random& random, std::size_t count) {
    std::string out(count, '\0');
    for (char& c : out) c = static_cast<char>(Next(random));
    return out;
}

// --- odd values for fields ---------------------------------------------------

// Where the library's own arithmetic may wrap or its varints change length.
constexpr std::uint64_t Extremes[] = {0,          1,          2,          3,           0x7F,
                                      0x80,       0xFF,       0x100,      0x3FFF,      0x4000,
                                      0xFFFF,     0x10000,    0x7FFFFFFF, 0x80000000,  0xFFFFFFFF,
                                      0x100000000, (1ull << 56) - 1, 1ull << 56, 1ull << 63, ~0ull};

std::uint64_t OddValue(Random& random, std::uint64_t current, int bits) {
    std::uint64_t value = 0;
    switch (Below(random, 6)) {
        case 0: value = Extremes[Below(random, std::size(Extremes))]; break;
        case 1: value = current + 1; break;
        case 2: value = current - 1; break;
        case 3: value = Percent(random, 50) ? current * 2 : current + 2 + Below(random, 1000); break;
        case 4: value = Percent(random, 50) ? current / 2 : 0; break;
        default: value = Next(random) >> Below(random, 64); break;
    }
    return bits == 64 ? value : value & ((std::uint64_t{1} << bits) - 1);
}

// The fields a kind may set, by group.
enum class Group { EntryValue, Count, BlockPlace, Record, Descriptor, Other };

struct FieldRef {
    Field* field;
    std::string name;
    Group group;
    int bits;  // 64 for a varint, else the fixed width's
};

void AddDescriptor(std::vector<FieldRef>& out, Descriptor& d, const std::string& name) {
    out.push_back({&d.type, name + ".type", Group::Descriptor, 64});
    out.push_back({&d.originalSize, name + ".original-size", Group::Descriptor, 64});
    out.push_back({&d.packedSize, name + ".packed-size", Group::Descriptor, 64});
    out.push_back({&d.dataCrc, name + ".data-crc", Group::Descriptor, 32});
    out.push_back({&d.ownCrc, name + ".own-crc", Group::Descriptor, 32});
}

std::vector<FieldRef> FieldsOf(Parts& parts) {
    std::vector<FieldRef> out;
    AddDescriptor(out, parts.headerDescriptor, "header-descriptor");
    if (parts.hasDirectory) {
        Directory& dir = parts.directory;
        out.push_back({&dir.blockCount, "directory.block-count", Group::Count, 64});
        out.push_back({&dir.folderCount, "directory.folder-count", Group::Count, 64});
        for (std::size_t i = 0; i < dir.blocks.size(); ++i) {
            DataBlock& block = dir.blocks[i];
            const std::string at = "block[" + Number(i) + "]";
            out.push_back({&block.entryCount, at + ".entry-count", Group::Count, 64});
            out.push_back({&block.distance, at + ".distance", Group::BlockPlace, 64});
            out.push_back({&block.packedSize, at + ".packed-size", Group::BlockPlace, 64});
            for (std::size_t j = 0; j < block.entries.size(); ++j) {
                Entry& entry = block.entries[j];
                const std::string of = "entry[" + Number(i) + "." + Number(j) + "]";
                out.push_back({&entry.folder, of + ".folder", Group::EntryValue, 64});
                out.push_back({&entry.size, of + ".size", Group::EntryValue, 64});
                out.push_back({&entry.time, of + ".time", Group::EntryValue, 32});
                out.push_back({&entry.flag, of + ".flag", Group::EntryValue, 8});
                out.push_back({&entry.crc, of + ".crc", Group::EntryValue, 32});
            }
        }
        AddDescriptor(out, parts.directoryDescriptor, "directory-descriptor");
    }
    Footer& footer = parts.footer;
    out.push_back({&footer.recordCount, "footer.record-count", Group::Record, 64});
    for (std::size_t i = 0; i < footer.records.size(); ++i) {
        ControlRecord& record = footer.records[i];
        const std::string at = "footer.record[" + Number(i) + "]";
        out.push_back({&record.type, at + ".type", Group::Record, 64});
        out.push_back({&record.distance, at + ".distance", Group::Record, 64});
        out.push_back({&record.originalSize, at + ".original-size", Group::Record, 64});
        out.push_back({&record.packedSize, at + ".packed-size", Group::Record, 64});
        out.push_back({&record.crc, at + ".crc", Group::Record, 32});
    }
    out.push_back({&footer.locked, "footer.locked", Group::Other, 8});
    out.push_back({&footer.commentLength, "footer.comment-length", Group::Other, 64});
    AddDescriptor(out, parts.footerDescriptor, "footer-descriptor");
    return out;
}

bool PinOddValue(Parts& parts, Random& random, Group group, std::string& what, std::string_view within = {}) {
    std::vector<FieldRef> fields = FieldsOf(parts);
    std::erase_if(fields, [&](const FieldRef& ref) {
        return ref.group != group || ref.name.substr(0, within.size()) != within;
    });
    if (fields.empty()) return false;
    const FieldRef& ref = PickFrom(random, fields);
    const std::uint64_t old = ref.field->value;
    ref.field->value = OddValue(random, old, ref.bits);
    ref.field->pinned = true;
    what = ref.name + " " + Number(old) + "->" + Number(ref.field->value);
    return true;
}

// --- the kinds that change the parts -----------------------------------------

std::vector<Entry*> EntriesOf(Parts& parts) {
    std::vector<Entry*> entries;
    for (auto& block : parts.directory.blocks)
        for (auto& entry : block.entries) entries.push_back(&entry);
    return entries;
}

bool NameEntry(Parts& parts, Random& random, std::string& what) {
    const std::vector<Entry*> entries = EntriesOf(parts);
    if (entries.empty()) return false;
    const std::size_t index = Below(random, entries.size());
    HostileName name = MakeHostileName(random, entries[index]->name);
    entries[index]->name = std::move(name.bytes);
    what = "entry[" + Number(index) + "].name " + name.what;
    return true;
}

bool NameFolder(Parts& parts, Random& random, std::string& what) {
    if (!parts.hasDirectory) return false;
    std::vector<std::string>& folders = parts.directory.folders;
    const std::vector<Entry*> entries = EntriesOf(parts);
    // A new folder for one entry, or a folder the archive has renamed.
    if (!entries.empty() && (folders.empty() || Percent(random, 30))) {
        HostileName name = MakeHostileName(random, "");
        folders.push_back(std::move(name.bytes));
        const std::size_t index = Below(random, entries.size());
        entries[index]->folder.value = folders.size() - 1;
        what = "new folder for entry[" + Number(index) + "] " + name.what;
        return true;
    }
    if (folders.empty()) return false;
    const std::size_t index = Below(random, folders.size());
    HostileName name = MakeHostileName(random, folders[index]);
    folders[index] = std::move(name.bytes);
    what = "folder[" + Number(index) + "] " + name.what;
    return true;
}

// Methods the library knows, with other settings, chained, or none it knows.
const std::vector<std::string> Methods = {
    arc_writer::StoringMethod, arc_writer::LzmaMethod, "lzma:64mb:normal:bt4:32", "lzma:1gb:max:bt4:273",
    "lzma:4kb:fast:hc4:8", "lzma", "lzma:", "lzma:0", "ppmd:10:48mb", "ppmd:16:1gb", "tor:3", "tor:16mb:c1",
    "lzp:64mb:24", "grzip", "delta", "exe", "exe+lzma:1mb", "rep:64mb+" + std::string(arc_writer::LzmaMethod),
    "dict+lzma", "4x4:lzma", "aes", "blowfish", "crc", "", "x", std::string(1000, 'm'),
    std::string(arc_writer::LzmaMethod) + "+storing", "mm+lzma"};

bool ChangeMethod(Parts& parts, Random& random, std::string& what) {
    if (!parts.hasDirectory || parts.directory.blocks.empty()) return false;
    const std::size_t index = Below(random, parts.directory.blocks.size());
    std::string& method = parts.directory.blocks[index].method;
    method = PickFrom(random, Methods);
    what = "block[" + Number(index) + "].method \"" + method.substr(0, 40) + "\"";
    return true;
}

bool ChangeBlockBytes(Parts& parts, Random& random, std::string& what) {
    if (!parts.hasDirectory || parts.directory.blocks.empty()) return false;
    const std::size_t index = Below(random, parts.directory.blocks.size());
    std::string& bytes = parts.directory.blocks[index].bytes;
    const std::string at = "block[" + Number(index) + "] of " + Number(bytes.size()) + ": ";
    const std::size_t size = bytes.size();
    const std::size_t choice = size == 0 ? 2 : Below(random, 7);
    const std::size_t pos = size == 0 ? 0 : Below(random, size);
    switch (choice) {
        case 0: {
            const std::size_t flips = 1 + Below(random, 8);
            for (std::size_t i = 0; i < flips; ++i)
                bytes[Below(random, size)] ^= static_cast<char>(1u << Below(random, 8));
            what = at + Number(flips) + " bits flipped";
            break;
        }
        case 1: {
            const std::size_t run = std::min<std::size_t>(1 + Below(random, 16), size - pos);
            const char fill = Percent(random, 50) ? '\0' : '\xFF';
            std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(pos), run, fill);
            what = at + Number(run) + " bytes at " + Number(pos) + " set to " + (fill == 0 ? "00" : "FF");
            break;
        }
        case 2: {
            const std::size_t count = 1 + Below(random, 64);
            bytes.insert(pos, RandomBytes(random, count));
            what = at + Number(count) + " bytes inserted at " + Number(pos);
            break;
        }
        case 3: {
            const std::size_t count = std::min<std::size_t>(1 + Below(random, 64), size - pos);
            bytes.erase(pos, count);
            what = at + Number(count) + " bytes erased at " + Number(pos);
            break;
        }
        case 4:
            bytes.resize(pos);
            what = at + "cut to " + Number(pos);
            break;
        case 5:
            bytes = RandomBytes(random, size);
            what = at + "random bytes";
            break;
        default:
            bytes += bytes;
            what = at + "doubled";
            break;
    }
    return true;
}

// Where an entry's bytes start in its stored block.
std::size_t SliceStart(const DataBlock& block, std::size_t entry) {
    std::uint64_t start = 0;
    for (std::size_t i = 0; i < entry; ++i) start += block.entries[i].size.value;
    return static_cast<std::size_t>(std::min<std::uint64_t>(start, block.bytes.size()));
}

bool ChangeEntries(Parts& parts, Random& random, std::string& what) {
    if (!parts.hasDirectory || parts.directory.blocks.empty()) return false;
    std::vector<DataBlock>& blocks = parts.directory.blocks;
    const std::size_t b = Below(random, blocks.size());
    DataBlock& block = blocks[b];
    const std::string at = "block[" + Number(b) + "]";
    const std::size_t choice = block.entries.empty() ? 3 : Below(random, 5);
    const std::size_t e = block.entries.empty() ? 0 : Below(random, block.entries.size());
    switch (choice) {
        case 0: {  // copies right after it; in a stored block its bytes too, while they stay small
            static const std::vector<std::size_t> counts = {1, 2, 10, 1000, 10000};
            std::size_t copies = PickFrom(random, counts);
            const Entry entry = block.entries[e];
            // No more than some 4 MiB of names.
            copies = std::min(copies, std::max<std::size_t>(1, (4u << 20) / (entry.name.size() + 1)));
            const std::size_t start = SliceStart(block, e);
            const std::string slice = block.bytes.substr(start, entry.size.value);
            if (block.method == arc_writer::StoringMethod && slice.size() * copies <= (1u << 20))
                for (std::size_t i = 0; i < copies; ++i) block.bytes.insert(start, slice);
            block.entries.insert(block.entries.begin() + static_cast<std::ptrdiff_t>(e), copies, entry);
            what = at + " entry " + Number(e) + " copied " + Number(copies) + " times";
            return true;
        }
        case 1:
            if (block.method == arc_writer::StoringMethod && Percent(random, 50))
                block.bytes.erase(SliceStart(block, e), block.entries[e].size.value);
            block.entries.erase(block.entries.begin() + static_cast<std::ptrdiff_t>(e));
            what = at + " entry " + Number(e) + " dropped";
            return true;
        case 2: {
            if (blocks.size() < 2) return false;
            const std::size_t to = (b + 1 + Below(random, blocks.size() - 1)) % blocks.size();
            blocks[to].entries.push_back(block.entries[e]);
            block.entries.erase(block.entries.begin() + static_cast<std::ptrdiff_t>(e));
            what = at + " entry " + Number(e) + " moved to block " + Number(to);
            return true;
        }
        case 3: {
            Entry entry;
            HostileName name = MakeHostileName(random, "");
            entry.name = std::move(name.bytes);
            entry.folder.value = parts.directory.folders.empty() ? 0 : Below(random, parts.directory.folders.size());
            entry.time.value = arc_writer::DefaultTime;
            entry.flag.value = Percent(random, 30) ? 1 : 0;
            entry.crc.value = 0;  // of no bytes
            block.entries.insert(block.entries.begin() + static_cast<std::ptrdiff_t>(e), entry);
            what = at + " new empty " + (entry.flag.value != 0 ? "folder " : "file ") + name.what;
            return true;
        }
        default: {
            const std::size_t other = Below(random, block.entries.size());
            std::swap(block.entries[e].name, block.entries[other].name);
            what = at + " names of entries " + Number(e) + " and " + Number(other) + " swapped";
            return true;
        }
    }
}

bool ChangeRecords(Parts& parts, Random& random, std::string& what) {
    std::vector<ControlRecord>& records = parts.footer.records;
    switch (Below(random, 6)) {
        case 0:
        case 1:
        case 2:
            return PinOddValue(parts, random, Group::Record, what);
        case 3: {
            if (records.empty()) return false;
            const std::size_t index = Below(random, records.size());
            records[index].method = PickFrom(random, Methods);
            what = "footer.record[" + Number(index) + "].method \"" + records[index].method.substr(0, 40) + "\"";
            return true;
        }
        case 4: {
            if (records.empty()) return false;
            const std::size_t index = Below(random, records.size());
            if (Percent(random, 50)) {
                records.push_back(records[index]);
                what = "footer.record[" + Number(index) + "] repeated";
            } else {
                records.erase(records.begin() + static_cast<std::ptrdiff_t>(index));
                what = "footer.record[" + Number(index) + "] dropped";
            }
            return true;
        }
        default: {
            ControlRecord record;
            static const std::vector<std::uint64_t> types = {0, 1, 2, 3, 4, 5, 99, 1ull << 32};
            record.type.value = PickFrom(random, types);
            record.method = arc_writer::StoringMethod;
            record.distance.value = Below(random, 4096);
            record.originalSize.value = Below(random, 4096);
            record.packedSize = record.originalSize;
            record.crc.value = static_cast<std::uint32_t>(Next(random));
            records.push_back(record);
            what = "footer record added, type " + Number(record.type.value) + " distance " +
                   Number(record.distance.value) + " size " + Number(record.originalSize.value);
            return true;
        }
    }
}

bool ChangeDescriptor(Parts& parts, Random& random, std::string& what) {
    std::vector<std::pair<Descriptor*, std::string>> descriptors = {{&parts.headerDescriptor, "header-descriptor"},
                                                                    {&parts.footerDescriptor, "footer-descriptor"}};
    if (parts.hasDirectory) descriptors.emplace_back(&parts.directoryDescriptor, "directory-descriptor");
    const auto& [descriptor, name] = PickFrom(random, descriptors);
    const auto roll = Below(random, 100);
    if (roll < 60) return PinOddValue(parts, random, Group::Descriptor, what, name);
    if (roll < 75) {
        static const std::vector<std::string> signatures = {std::string("ArC\x00", 4), "ArC\x02", "arC\x01", "XXXX", "ArC"};
        descriptor->signature = PickFrom(random, signatures);
        what = name + ".signature changed";
        return true;
    }
    descriptor->method = PickFrom(random, Methods);
    what = name + ".method \"" + descriptor->method.substr(0, 40) + "\"";
    return true;
}

bool WidenVarint(Parts& parts, Random& random, std::string& what) {
    std::vector<FieldRef> fields = FieldsOf(parts);
    std::erase_if(fields, [](const FieldRef& ref) { return ref.bits != 64 || VarintWidth(ref.field->value) >= 9; });
    if (fields.empty()) return false;
    const FieldRef& ref = PickFrom(random, fields);
    const int least = VarintWidth(ref.field->value);
    ref.field->width = least + 1 + static_cast<int>(Below(random, 9 - least));
    what = ref.name + " written in " + Number(ref.field->width) + " bytes";
    return true;
}

bool ChangeComment(Parts& parts, Random& random, std::string& what) {
    Footer& footer = parts.footer;
    const auto roll = Below(random, 100);
    if (roll < 40 || footer.comment.empty()) {
        static const std::vector<std::size_t> lengths = {1, 16, 255, 4096, 65536, 70000};
        const std::size_t length = PickFrom(random, lengths);
        footer.comment = Percent(random, 50) ? std::string(length, 'c') : RandomBytes(random, length);
        what = "footer comment of " + Number(length) + " bytes";
        if (roll >= 40 || Percent(random, 50)) return true;
    }
    // The comment's length running past the comment, the footer, the file.
    static const std::vector<std::uint64_t> beyond = {1, 2, 4, 16, 100, 1000, 65536, 1ull << 31, 0xFFFFFFFF,
                                                      1ull << 32, 1ull << 63, ~0ull};
    const std::uint64_t length = Percent(random, 80) ? footer.comment.size() + PickFrom(random, beyond)
                                                     : footer.comment.size() / 2;
    footer.commentLength = {length, 0, true};
    what += (what.empty() ? "" : ", ") + std::string("footer comment-length ") + Number(length) + " for " +
            Number(footer.comment.size()) + " bytes";
    return true;
}

bool ChangeFooterTail(Parts& parts, Random& random, std::string& what) {
    Footer& footer = parts.footer;
    switch (Below(random, 4)) {
        case 0: {
            static const std::vector<std::uint64_t> values = {1, 2, 0x80, 0xFF};
            footer.locked.value = PickFrom(random, values);
            what = "footer.locked " + Number(footer.locked.value);
            return true;
        }
        case 1: {
            static const std::vector<std::string> names = {"rr", "rr:1%", "x", std::string(1000, 'r'), "\xFF"};
            footer.recovery = PickFrom(random, names);
            what = "footer.recovery \"" + footer.recovery.substr(0, 20) + "\"";
            return true;
        }
        case 2: {
            const std::size_t count = 1 + Below(random, 64);
            footer.trailing += RandomBytes(random, count);
            what = Number(count) + " bytes after the footer's fields";
            return true;
        }
        default: {
            if (!parts.hasDirectory) return false;
            const std::size_t count = 1 + Below(random, 64);
            parts.directory.trailing += RandomBytes(random, count);
            what = Number(count) + " bytes after the directory's fields";
            return true;
        }
    }
}

bool ChangeHeader(Parts& parts, Random& random, std::string& what) {
    std::string& header = parts.header;
    if (Percent(random, 20)) {
        header.resize(Percent(random, 50) ? header.size() - 1 : header.size() + 1, '\0');
        what = "header block of " + Number(header.size()) + " bytes";
        return true;
    }
    const std::size_t at = Below(random, header.size());
    header[at] = static_cast<char>(Percent(random, 50) ? header[at] ^ (1 << Below(random, 8)) : Next(random));
    what = "header byte " + Number(at) + " changed";
    return true;
}

bool ChangeParts(Kind kind, Parts& parts, Random& random, std::string& what) {
    switch (kind) {
        case Kind::EntryName: return NameEntry(parts, random, what);
        case Kind::FolderPath: return NameFolder(parts, random, what);
        case Kind::EntryField: return PinOddValue(parts, random, Group::EntryValue, what);
        case Kind::Count: return PinOddValue(parts, random, Group::Count, what);
        case Kind::BlockPlace: return PinOddValue(parts, random, Group::BlockPlace, what);
        case Kind::BlockMethod: return ChangeMethod(parts, random, what);
        case Kind::BlockBytes: return ChangeBlockBytes(parts, random, what);
        case Kind::Entries: return ChangeEntries(parts, random, what);
        case Kind::ControlRecord: return ChangeRecords(parts, random, what);
        case Kind::DescriptorField: return ChangeDescriptor(parts, random, what);
        case Kind::VarintWidth: return WidenVarint(parts, random, what);
        case Kind::Comment: return ChangeComment(parts, random, what);
        case Kind::FooterTail: return ChangeFooterTail(parts, random, what);
        case Kind::Header: return ChangeHeader(parts, random, what);
        case Kind::Cut:
        case Kind::RawBytes: return false;
    }
    return false;
}

// --- the kinds that change the written bytes --------------------------------

void ChangeBytes(Kind kind, std::string& bytes, Random& random, std::string& what) {
    const std::size_t size = bytes.size();
    const std::string of = " of " + Number(size);
    if (kind == Kind::RawBytes) {
        const std::size_t flips = 1 + Below(random, 4);
        // Half of them in the last 64 bytes: the footer and its descriptor.
        const std::size_t from = Percent(random, 50) && size > 64 ? size - 64 : 0;
        for (std::size_t i = 0; i < flips; ++i)
            bytes[from + Below(random, size - from)] ^= static_cast<char>(1 + Below(random, 255));
        what = Number(flips) + " bytes changed" + (from != 0 ? " in the last 64" : "") + of;
        return;
    }
    switch (Below(random, 6)) {
        case 0: {
            const std::size_t at = Below(random, size);
            bytes.resize(at);
            what = "cut at " + Number(at) + of;
            break;
        }
        case 1: {
            const std::size_t count = std::min<std::size_t>(1 + Below(random, 64), size);
            bytes.resize(size - count);
            what = "last " + Number(count) + " bytes cut" + of;
            break;
        }
        case 2: {
            const std::size_t at = Below(random, size);
            const std::size_t count = std::min<std::size_t>(1 + Below(random, 64), size - at);
            bytes.erase(at, count);
            what = Number(count) + " bytes taken out at " + Number(at) + of;
            break;
        }
        case 3: {
            const std::size_t count = 1 + Below(random, 4096);
            bytes += RandomBytes(random, count);
            what = Number(count) + " bytes appended" + of;
            break;
        }
        case 4:
            bytes += std::string(bytes);
            what = "the archive twice" + of;
            break;
        default: {
            const std::size_t count = std::min<std::size_t>(1 + Below(random, 64), size);
            bytes.erase(0, count);
            what = "first " + Number(count) + " bytes cut" + of;
            break;
        }
    }
}

void Append(std::string& what, const std::string& more) { what += (what.empty() ? "" : "; ") + more; }

}  // namespace

std::string_view KindName(Kind kind) {
    for (const auto& row : Kinds)
        if (row.kind == kind) return row.name;
    return "?";
}

Mutant MutateWith(const Parts& seed, Random& random, Kind kind, bool recomputeCrcs) {
    Parts parts = seed;
    Mutant mutant;
    std::string what;
    // A kind the seed has nothing for (no entries, one block) gives way to the header.
    const bool onBytes = ActsOnBytes(kind);
    if (!onBytes && !ChangeParts(kind, parts, random, what)) {
        kind = Kind::Header;
        ChangeParts(kind, parts, random, what);
    }
    Append(mutant.what, std::string(KindName(kind)) + ": " + what);
    mutant.bytes = Write(parts, recomputeCrcs);
    if (onBytes) {
        ChangeBytes(kind, mutant.bytes, random, what);
        mutant.what = std::string(KindName(kind)) + ": " + what;
    }
    mutant.crcsRecomputed = recomputeCrcs;
    if (!recomputeCrcs) Append(mutant.what, "crcs stale");
    return mutant;
}

Mutant Mutate(const Parts& seed, Random& random) {
    const auto roll = Below(random, 100);
    const int changes = roll < 60 ? 1 : roll < 85 ? 2 : 3;
    Parts parts = seed;
    Mutant mutant;
    std::vector<Kind> onBytes;
    for (int n = 0; n < changes; ++n) {
        for (int attempt = 0; attempt < 20; ++attempt) {
            const Kind kind = PickKind(random);
            if (ActsOnBytes(kind)) {
                onBytes.push_back(kind);
                break;
            }
            std::string what;
            if (ChangeParts(kind, parts, random, what)) {
                Append(mutant.what, std::string(KindName(kind)) + ": " + what);
                break;
            }
        }
    }
    mutant.crcsRecomputed = Percent(random, 80);
    mutant.bytes = Write(parts, mutant.crcsRecomputed);
    for (const Kind kind : onBytes) {
        if (mutant.bytes.empty()) break;
        std::string what;
        ChangeBytes(kind, mutant.bytes, random, what);
        Append(mutant.what, std::string(KindName(kind)) + ": " + what);
    }
    if (!mutant.crcsRecomputed) Append(mutant.what, "crcs stale");
    return mutant;
}

}  // namespace arc_mutator
