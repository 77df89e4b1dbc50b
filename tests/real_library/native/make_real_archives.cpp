// make-real-archives <folder>: writes the real-library layer's typical tree
// into <folder>/typical and the archives of real_archives.h beside it. The
// same bytes every time.
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

#include "arc_writer.h"
#include "lzma_method.h"
#include "real_archives.h"

namespace {

namespace fs = std::filesystem;

using arc_writer::Lines;
using arc_writer::Noise;

void Put(const fs::path& root, const std::string& path, const std::string& bytes) {
    const fs::path file = root / path;
    fs::create_directories(file.parent_path());
    arc_writer::WriteFile(file, bytes);
}

// Folders nested three deep, an empty folder, empty files, a blank and an
// apostrophe in names, one file past 1 MiB of noise and two of text: about
// 4.5 MiB in all.
void MakeTypicalTree(const fs::path& root) {
    Put(root, "docs/readme.txt", Lines(2100, "read me"));
    Put(root, "docs/empty.txt", "");
    Put(root, "docs/notes/to do.md", "- nothing\n");
    Put(root, "docs/notes/deeper/it's.txt", "apostrophe");
    fs::create_directories(root / "empty folder");
    Put(root, "bin/data.bin", Noise(1536 * 1024 + 7, 20261213));
    Put(root, "bin/table.csv", Lines(1536 * 1024, "table,row"));
    Put(root, "bin/zeros.dat", std::string(10 * 1024, '\0'));
    Put(root, "src/main.cpp", "int main() { return 0; }\n");
    Put(root, "src/util/strings.h", "#pragma once\n");
    Put(root, "src/util/strings.cpp", Lines(9000, "strings"));
    Put(root, "log.txt", Lines(1024 * 1024 + 333, "log"));
    Put(root, "zero.dat", "");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: make-real-archives <folder>\n";
        return 2;
    }
    try {
        const fs::path out = argv[1];
        fs::remove_all(out);
        const fs::path tree = out / real_archives::TypicalTree;
        MakeTypicalTree(tree);
        for (const auto& made : real_archives::TypicalArchives) {
            const auto blocks = arc_writer::BlocksFromFolder(tree, made.method, made.blockBytes);
            const auto archive = arc_writer::WriteArchive(blocks, arc_writer::LzmaCompressor());
            arc_writer::WriteFile(out / made.file, archive.bytes);
            real_archives::WriteLayout(out / made.file, archive.layout);
            std::cout << made.file << ": " << blocks.size() << " blocks, " << archive.bytes.size() << " bytes\n";
        }
    } catch (const std::exception& error) {
        std::cerr << "make-real-archives: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
