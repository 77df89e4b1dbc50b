// make-fuzz-findings: writes the smallest archives known to show each class
// of fault that fuzzing the shipped DLL found with FreeArc's real library
// (tests/fuzz_real/findings/README.md tells what each does): a tiny stored
// archive and one change each, made with the fuzzer's own mutator parts.
//
//   make-fuzz-findings <folder>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "arc_parts.h"
#include "arc_writer.h"

namespace {

using arc_mutator::Parts;

// One file at the root, or the given entries, stored.
std::string Archive(std::vector<arc_writer::Entry> entries = {arc_writer::File("a.txt", "alpha")}) {
    return arc_writer::WriteArchive({{arc_writer::StoringMethod, std::move(entries)}}).bytes;
}

// The archive with its parts changed, every count, size and CRC following.
std::string Changed(const std::string& archive, const std::function<void(Parts&)>& change) {
    Parts parts = *arc_mutator::Parse(archive);
    change(parts);
    return arc_mutator::Write(parts, true);
}

std::string Repeated(const std::string& piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

struct Finding {
    const char* file;
    std::string bytes;
};

// The comments say what each does today; findings/README.md says more.
std::vector<Finding> Findings() {
    const std::string longPart(255, 'd');
    return {
        // The footer's comment said to run 65,536 bytes past its end: the
        // library faults reading it, having damaged the process heap.
        {"comment-past-footer.arc", Changed(Archive(), [](Parts& parts) { parts.footer.commentLength = {65536, 0, true}; })},
        // A path of four 255-byte folders (1 KiB): the host process dies at
        // once. The library alone extracts it.
        {"long-parts-path.arc", Archive({arc_writer::File(Repeated(longPart + "/", 4) + "f", "alpha")})},
        // A name of 1,000 bytes: a fault, contained (outcome 7), where the
        // library alone says it cannot open the file.
        {"long-name-1000.arc", Archive({arc_writer::File(std::string(1000, 'a'), "alpha")})},
        // A name of 70,000 bytes: the same fault, now and then while the
        // process heap's lock is held: the host blocks on the heap for good.
        {"long-name-70000.arc", Archive({arc_writer::File(std::string(70000, 'a'), "alpha")})},
        // 200 folders deep: the job never ends, and Exit cannot end it (100
        // deep takes 5 s). The library alone takes a second.
        {"deep-path-200.arc", Archive({arc_writer::File(Repeated("d/", 199) + "f", "alpha")})},
        // 4,000 folders deep: the library makes the folders ever more slowly
        // (1,000 deep: 29 s alone; 4,000: not done in 2 minutes). Exit ends
        // the job once the library calls back, but its thread goes on
        // making folders, and Plugin.dll stays loaded for minutes after
        // the host lets it go: no fresh load clears Exit for the next job.
        {"deep-path-4000.arc", Archive({arc_writer::File(Repeated("d/", 3999) + "f", "alpha")})},
        // A path of 700 folders of 255 bytes (179 KiB): the library faults,
        // having damaged the heap; the host dies soon after.
        {"huge-path.arc", Archive({arc_writer::File(Repeated(longPart + "/", 700) + "f", "alpha")})},
        // An entry's folder index past the folders: the library reads a
        // folder name from stray memory (outcome 2, 5, 7 or 8 by chance).
        {"folder-index-past-folders.arc", Changed(Archive(), [](Parts& parts) {
             parts.directory.blocks[0].entries[0].folder = {1, 0, true};
         })},
    };
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make-fuzz-findings <folder>\n");
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    std::filesystem::create_directories(folder);
    for (const auto& finding : Findings()) {
        arc_writer::WriteFile(folder / finding.file, finding.bytes);
        std::printf("%s: %zu bytes\n", finding.file, finding.bytes.size());
    }
    return 0;
}
