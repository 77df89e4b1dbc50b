// The archives of the real-library layer that need LZMA. make-real-archives,
// a native program (liblzma is native only), writes them before the Windows
// tests run, with a typical source tree beside them; the Windows tests read
// the tree and rebuild the same blocks from it to know what to expect.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "arc_writer.h"

namespace real_archives {

// The source tree, a folder beside the archives.
inline constexpr char TypicalTree[] = "typical";

struct Made {
    const char* file;
    const char* method;
    std::uint64_t blockBytes;  // 0: one block
};

// The typical tree, stored and LZMA-compressed, in one block and in blocks
// of about 768 KiB.
inline constexpr Made TypicalArchives[] = {
    {"typical-lzma-blocks.arc", arc_writer::LzmaMethod, 768 * 1024},
    {"typical-lzma-one.arc", arc_writer::LzmaMethod, 0},
    {"typical-stored-blocks.arc", arc_writer::StoringMethod, 768 * 1024},
    {"typical-stored-one.arc", arc_writer::StoringMethod, 0},
};

// Beside each archive, <archive>.layout: where its parts start, one a line
// ("block <offset> <size>", "directory <offset>", "footer <offset>"), for
// tests that damage one part on purpose.
inline void WriteLayout(const std::filesystem::path& archive, const arc_writer::Layout& layout) {
    std::ofstream out(archive.string() + ".layout");
    for (std::size_t i = 0; i < layout.blockOffsets.size(); ++i)
        out << "block " << layout.blockOffsets[i] << " " << layout.blockSizes[i] << "\n";
    out << "directory " << layout.directoryOffset << "\nfooter " << layout.footerOffset << "\n";
}

inline arc_writer::Layout ReadLayout(const std::filesystem::path& archive) {
    arc_writer::Layout layout;
    std::ifstream in(archive.string() + ".layout");
    for (std::string part; in >> part;) {
        std::uint64_t offset = 0, size = 0;
        if (part == "block" && in >> offset >> size) {
            layout.blockOffsets.push_back(offset);
            layout.blockSizes.push_back(size);
        } else if (part == "directory") {
            in >> layout.directoryOffset;
        } else if (part == "footer") {
            in >> layout.footerOffset;
        }
    }
    return layout;
}

}  // namespace real_archives
