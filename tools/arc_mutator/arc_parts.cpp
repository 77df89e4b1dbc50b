#include "arc_parts.h"

#include <algorithm>

#include "arc_writer.h"

namespace arc_mutator {

namespace {

constexpr std::string_view Signature{"ArC\x01", 4};
constexpr std::size_t HeaderSize = 8;

// Reads fields from a span of the archive; any read past its end fails the
// whole parse.
struct Reader {
    std::string_view bytes;
    std::size_t at = 0;
    bool failed = false;

    bool Has(std::size_t count) {
        if (failed || bytes.size() - at < count) failed = true;
        return !failed;
    }
    std::uint64_t Fixed(int count) {
        if (!Has(count)) return 0;
        std::uint64_t value = 0;
        for (int i = count - 1; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
        at += count;
        return value;
    }
    Field Varint() {
        if (!Has(1)) return {};
        const auto first = static_cast<unsigned char>(bytes[at]);
        if (first == 0xFF) {
            ++at;
            return {Fixed(8), 9, false};
        }
        int width = 1;
        while ((first >> (width - 1) & 1) != 0) ++width;
        return {Fixed(width) >> width, width, false};
    }
    Field U32() { return {Fixed(4), 0, false}; }
    Field U8() { return {Fixed(1), 0, false}; }
    std::string Text() {
        const std::size_t end = failed ? std::string_view::npos : bytes.find('\0', at);
        if (end == std::string_view::npos) {
            failed = true;
            return {};
        }
        std::string text(bytes.substr(at, end - at));
        at = end + 1;
        return text;
    }
    std::string Rest() {
        std::string rest(bytes.substr(failed ? bytes.size() : at));
        at = bytes.size();
        return rest;
    }
};

Descriptor ReadDescriptor(Reader& in) {
    Descriptor d;
    if (in.Has(Signature.size())) {
        d.signature = std::string(in.bytes.substr(in.at, Signature.size()));
        in.at += Signature.size();
    }
    d.type = in.Varint();
    d.method = in.Text();
    d.originalSize = in.Varint();
    d.packedSize = in.Varint();
    d.dataCrc = in.U32();
    d.ownCrc = in.U32();
    if (d.signature != Signature) in.failed = true;
    return d;
}

// The span [offset, offset + size) of the archive, if it lies inside.
std::optional<std::string_view> Span(std::string_view archive, std::uint64_t offset, std::uint64_t size) {
    if (offset > archive.size() || size > archive.size() - offset) return std::nullopt;
    return archive.substr(offset, size);
}

bool ReadDirectory(std::string_view data, Directory& dir) {
    Reader in{data};
    dir.blockCount = in.Varint();
    if (in.failed || dir.blockCount.value > data.size()) return false;
    dir.blocks.resize(dir.blockCount.value);
    std::uint64_t entryTotal = 0;
    for (auto& block : dir.blocks) {
        block.entryCount = in.Varint();
        entryTotal += block.entryCount.value;
        if (in.failed || entryTotal > data.size()) return false;
    }
    for (auto& block : dir.blocks) block.method = in.Text();
    for (auto& block : dir.blocks) block.distance = in.Varint();
    for (auto& block : dir.blocks) block.packedSize = in.Varint();
    dir.folderCount = in.Varint();
    if (in.failed || dir.folderCount.value > data.size()) return false;
    dir.folders.resize(dir.folderCount.value);
    for (auto& folder : dir.folders) folder = in.Text();
    std::vector<Entry*> entries;
    for (auto& block : dir.blocks) {
        block.entries.resize(block.entryCount.value);
        for (auto& entry : block.entries) entries.push_back(&entry);
    }
    for (Entry* entry : entries) entry->name = in.Text();
    for (Entry* entry : entries) entry->folder = in.Varint();
    for (Entry* entry : entries) entry->size = in.Varint();
    for (Entry* entry : entries) entry->time = in.U32();
    for (Entry* entry : entries) entry->flag = in.U8();
    for (Entry* entry : entries) entry->crc = in.U32();
    dir.trailing = in.Rest();
    return !in.failed;
}

bool ReadFooter(std::string_view data, Footer& footer) {
    Reader in{data};
    footer.recordCount = in.Varint();
    if (in.failed || footer.recordCount.value > data.size()) return false;
    footer.records.resize(footer.recordCount.value);
    for (auto& record : footer.records) {
        record.type = in.Varint();
        record.method = in.Text();
        record.distance = in.Varint();
        record.originalSize = in.Varint();
        record.packedSize = in.Varint();
        record.crc = in.U32();
    }
    footer.locked = in.U8();
    footer.commentLength = in.Varint();
    if (!in.failed && in.Has(footer.commentLength.value)) {
        footer.comment = std::string(data.substr(in.at, footer.commentLength.value));
        in.at += footer.commentLength.value;
    }
    footer.recovery = in.Text();
    footer.trailing = in.Rest();
    return !in.failed;
}

// --- writing ---------------------------------------------------------------

void PutFixed(std::string& out, std::uint64_t value, int count) {
    for (int i = 0; i < count; ++i) out += static_cast<char>(value >> (8 * i) & 0xFF);
}
void PutVarint(std::string& out, const Field& field) { out += VarintOfWidth(field.value, field.width); }
void PutText(std::string& out, const std::string& text) {
    out += text;
    out += '\0';
}

// Sets an unpinned field: counts, sizes and offsets always, CRCs when asked.
void Follow(Field& field, std::uint64_t value) {
    if (!field.pinned) field.value = value;
}
void FollowCrc(Field& field, std::string_view bytes, bool recompute) {
    if (recompute && !field.pinned) field.value = arc_writer::Crc32(bytes);
}

std::string DescriptorBytes(Descriptor d, std::string_view data, bool recompute) {
    Follow(d.originalSize, data.size());
    Follow(d.packedSize, data.size());
    FollowCrc(d.dataCrc, data, recompute);
    std::string out = d.signature;
    PutVarint(out, d.type);
    PutText(out, d.method);
    PutVarint(out, d.originalSize);
    PutVarint(out, d.packedSize);
    PutFixed(out, d.dataCrc.value, 4);
    FollowCrc(d.ownCrc, out, recompute);
    PutFixed(out, d.ownCrc.value, 4);
    return out;
}

std::string DirectoryBytes(Directory dir, std::uint64_t offset, const std::vector<std::uint64_t>& blockOffsets,
                           bool recompute) {
    Follow(dir.blockCount, dir.blocks.size());
    Follow(dir.folderCount, dir.folders.size());
    for (std::size_t i = 0; i < dir.blocks.size(); ++i) {
        DataBlock& block = dir.blocks[i];
        Follow(block.entryCount, block.entries.size());
        Follow(block.distance, offset - blockOffsets[i]);
        Follow(block.packedSize, block.bytes.size());
        if (block.method != arc_writer::StoringMethod) continue;
        // A stored block is its files' bytes one after another.
        std::string_view bytes = block.bytes;
        for (Entry& entry : block.entries) {
            const std::string_view slice = bytes.substr(0, entry.size.value);
            FollowCrc(entry.crc, slice, recompute);
            bytes.remove_prefix(slice.size());
        }
    }
    std::string out;
    PutVarint(out, dir.blockCount);
    for (const auto& block : dir.blocks) PutVarint(out, block.entryCount);
    for (const auto& block : dir.blocks) PutText(out, block.method);
    for (const auto& block : dir.blocks) PutVarint(out, block.distance);
    for (const auto& block : dir.blocks) PutVarint(out, block.packedSize);
    PutVarint(out, dir.folderCount);
    for (const auto& folder : dir.folders) PutText(out, folder);
    for (const auto& block : dir.blocks)
        for (const auto& entry : block.entries) PutText(out, entry.name);
    for (const auto& block : dir.blocks)
        for (const auto& entry : block.entries) PutVarint(out, entry.folder);
    for (const auto& block : dir.blocks)
        for (const auto& entry : block.entries) PutVarint(out, entry.size);
    for (const auto& block : dir.blocks)
        for (const auto& entry : block.entries) PutFixed(out, entry.time.value, 4);
    for (const auto& block : dir.blocks)
        for (const auto& entry : block.entries) PutFixed(out, entry.flag.value, 1);
    for (const auto& block : dir.blocks)
        for (const auto& entry : block.entries) PutFixed(out, entry.crc.value, 4);
    out += dir.trailing;
    return out;
}

// A control block as the footer sees it: where it starts, and its data.
struct ControlBlock {
    std::uint64_t offset;
    std::string_view data;
};

std::string FooterBytes(Footer footer, std::uint64_t offset, const std::vector<ControlBlock>& blocks, bool recompute) {
    Follow(footer.recordCount, footer.records.size());
    Follow(footer.commentLength, footer.comment.size());
    std::string out;
    PutVarint(out, footer.recordCount);
    for (std::size_t i = 0; i < footer.records.size(); ++i) {
        ControlRecord& record = footer.records[i];
        if (i < blocks.size()) {
            Follow(record.distance, offset - blocks[i].offset);
            Follow(record.originalSize, blocks[i].data.size());
            Follow(record.packedSize, blocks[i].data.size());
            FollowCrc(record.crc, blocks[i].data, recompute);
        }
        PutVarint(out, record.type);
        PutText(out, record.method);
        PutVarint(out, record.distance);
        PutVarint(out, record.originalSize);
        PutVarint(out, record.packedSize);
        PutFixed(out, record.crc.value, 4);
    }
    PutFixed(out, footer.locked.value, 1);
    PutVarint(out, footer.commentLength);
    out += footer.comment;
    PutText(out, footer.recovery);
    out += footer.trailing;
    return out;
}

}  // namespace

int VarintWidth(std::uint64_t value) {
    for (int width = 1; width <= 8; ++width)
        if (value < std::uint64_t{1} << (7 * width)) return width;
    return 9;
}

std::string VarintOfWidth(std::uint64_t value, int width) {
    width = std::max(std::min(width, 9), VarintWidth(value));
    std::string out;
    if (width == 9) {
        out += '\xFF';
        PutFixed(out, value, 8);
        return out;
    }
    const std::uint64_t coded = (value << width) | ((std::uint64_t{1} << (width - 1)) - 1);
    PutFixed(out, coded, width);
    return out;
}

std::optional<Parts> Parse(std::string_view archive) {
    Parts parts;
    if (archive.size() < HeaderSize) return std::nullopt;
    parts.header = std::string(archive.substr(0, HeaderSize));
    Reader head{archive, HeaderSize};
    parts.headerDescriptor = ReadDescriptor(head);
    if (head.failed) return std::nullopt;

    // The footer's descriptor is the one that ends right at the file's end.
    std::size_t footerDescriptorAt = std::string_view::npos;
    for (std::size_t at = archive.rfind(Signature); at != std::string_view::npos && at > head.at;
         at = archive.rfind(Signature, at - 1)) {
        Reader in{archive, at};
        parts.footerDescriptor = ReadDescriptor(in);
        if (!in.failed && in.at == archive.size()) {
            footerDescriptorAt = at;
            break;
        }
    }
    if (footerDescriptorAt == std::string_view::npos || parts.footerDescriptor.packedSize.value > footerDescriptorAt)
        return std::nullopt;
    const std::uint64_t footerOffset = footerDescriptorAt - parts.footerDescriptor.packedSize.value;
    if (!ReadFooter(archive.substr(footerOffset, parts.footerDescriptor.packedSize.value), parts.footer))
        return std::nullopt;

    if (parts.footer.records.size() > 1) {
        const ControlRecord& record = parts.footer.records[1];
        if (record.distance.value > footerOffset) return std::nullopt;
        const std::uint64_t directoryOffset = footerOffset - record.distance.value;
        const auto data = Span(archive, directoryOffset, record.packedSize.value);
        if (!data || !ReadDirectory(*data, parts.directory)) return std::nullopt;
        Reader in{archive, static_cast<std::size_t>(directoryOffset + data->size())};
        parts.directoryDescriptor = ReadDescriptor(in);
        if (in.failed) return std::nullopt;
        parts.hasDirectory = true;
        for (auto& block : parts.directory.blocks) {
            if (block.distance.value > directoryOffset) return std::nullopt;
            const auto bytes = Span(archive, directoryOffset - block.distance.value, block.packedSize.value);
            if (!bytes) return std::nullopt;
            block.bytes = std::string(*bytes);
        }
    }
    if (Write(parts, false) != archive) return std::nullopt;
    return parts;
}

std::string Write(const Parts& parts, bool recomputeCrcs) {
    std::string out = parts.header;
    out += DescriptorBytes(parts.headerDescriptor, parts.header, recomputeCrcs);
    std::vector<ControlBlock> controlBlocks = {{0, parts.header}};
    std::string directory;
    if (parts.hasDirectory) {
        std::vector<std::uint64_t> blockOffsets;
        for (const auto& block : parts.directory.blocks) {
            blockOffsets.push_back(out.size());
            out += block.bytes;
        }
        const std::uint64_t offset = out.size();
        directory = DirectoryBytes(parts.directory, offset, blockOffsets, recomputeCrcs);
        out += directory;
        out += DescriptorBytes(parts.directoryDescriptor, directory, recomputeCrcs);
        controlBlocks.push_back({offset, directory});
    }
    const std::uint64_t footerOffset = out.size();
    const std::string footer = FooterBytes(parts.footer, footerOffset, controlBlocks, recomputeCrcs);
    out += footer;
    out += DescriptorBytes(parts.footerDescriptor, footer, recomputeCrcs);
    return out;
}

}  // namespace arc_mutator
