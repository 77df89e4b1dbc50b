// Long and deep shapes with the real library: names of 255 to 5,000
// characters, nested folders of about 1,000, 1,600 and 6,000 characters,
// entries that name no file or start at the root, a refused entry of 65,000
// characters, each under a short and a long destination, and a destination of
// 30,000 characters. Each row runs plugin-host, a real host program, in a
// process of its own with a deadline, so that a host that dies or hangs fails
// its row by name and the table goes on. Each row checks the outcome and its
// text, the statements, the files, that the host lived, and that nothing
// outside the destination changed: a sentinel file beside it keeps its bytes,
// and no file or folder appears beside it.
//
// Where the library alone extracts a shape (Wine's limits are Linux's: 255
// bytes a name, 4,096 a path), the job is done. Where a path runs past what
// the system allows, the library fails to open it ("can't open file ...")
// and the job ends with outcome 5, saying so and naming the path. Refused
// entries end with outcome 8 and are named. Every text GetFile gives is
// shorter than PLUGIN_LONGEST_TEXT, any name in it cut to 255 characters.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "host_support/escaped_bytes.h"
#include "real_library_support.h"
#include "support/statements.h"

namespace {

namespace fs = std::filesystem;
using namespace real_library;
using arc_writer::Block;
using arc_writer::Entry;

// --- the table ---------------------------------------------------------------------

enum class Ends {
    Done,                // the library extracts it
    PathTooLong,         // a path below the destination runs past the system's limit
    Refused,             // the entry would leave the destination or names no file
    DestinationTooLong,  // the destination itself runs past the system's limit
};

enum class Destination { Short, Long, Huge };

struct Shape {
    std::string name;           // the row's name, in GoogleTest's output
    std::vector<Entry> middle;  // the entries between first.txt and last.txt
    Ends ends;
    std::string path;           // PathTooLong, Refused: the entry's path below the destination, as the library built it
    Tree left = {};             // Refused: what the library made for the entry before it was refused
};

struct Row {
    Shape shape;
    Destination destination;
};

Entry Named(std::string name, std::string bytes) {
    Entry entry;
    entry.name = std::move(name);
    entry.bytes = std::move(bytes);
    return entry;
}

// count folders of length letters each ('a'..., 'b'..., ...) and f.txt in the
// deepest; the path with '\' between the parts.
Shape Nest(std::string name, int count, int length, Ends ends) {
    std::string folders;
    for (int i = 0; i < count; ++i)
        folders += std::string(static_cast<std::size_t>(length), static_cast<char>('a' + i % 26)) + "/";
    std::string path = folders + "f.txt";
    Shape shape{std::move(name), {arc_writer::File(path, "nested")}, ends, path};
    std::replace(shape.path.begin(), shape.path.end(), '/', '\\');
    return shape;
}

Shape LongName(std::size_t length, Ends ends) {
    const std::string name(length, 'n');
    return {"Name" + std::to_string(length), {Named(name, "long")}, ends, name};
}

std::vector<Row> Rows() {
    // A refused name as long as the library itself can hold under either
    // destination: from some 65,540 bytes of destination and name on, it
    // overruns a buffer of its own and damages the heap, plug-in or not.
    const std::string farUp = "..\\" + std::string(64'997, 'u');
    const std::vector<Shape> shapes = {
        LongName(255, Ends::Done),
        LongName(256, Ends::PathTooLong),
        LongName(1000, Ends::PathTooLong),
        LongName(1004, Ends::PathTooLong),
        LongName(5000, Ends::PathTooLong),
        Nest("TenFoldersOf99", 10, 99, Ends::Done),
        Nest("FourHundredFoldersOf3", 400, 3, Ends::Done),
        Nest("SixtyFoldersOf99", 60, 99, Ends::PathTooLong),
        // The library makes the folder "name" on the way (a plain folder
        // inside, let through), then opens "name\" as a file: refused. The
        // empty folder stays.
        {"NameEndingInABackslash", {Named("name\\", "evil")}, Ends::Refused, "name\\", Tree{{"name", "<folder>"}}},
        // The library writes these to <destination>\\evil.txt and
        // <destination>\/evil.txt, inside; refused all the same.
        {"NameStartingWithABackslash", {Named("\\evil.txt", "evil")}, Ends::Refused, "\\evil.txt"},
        {"NameStartingWithASlash", {Named("/evil.txt", "evil")}, Ends::Refused, "/evil.txt"},
        {"EscapingNameOf65000", {Named(farUp, "evil")}, Ends::Refused, farUp},
    };
    std::vector<Row> rows;
    for (const auto& shape : shapes)
        for (Destination destination : {Destination::Short, Destination::Long}) rows.push_back({shape, destination});
    rows.push_back({{"AnyArchive", {}, Ends::DestinationTooLong, ""}, Destination::Huge});
    return rows;
}

std::string RowName(const ::testing::TestParamInfo<Row>& info) {
    const char* where[] = {"ShortDestination", "LongDestination", "DestinationOf30000"};
    return info.param.shape.name + "_" + where[static_cast<int>(info.param.destination)];
}

void PrintTo(const Row& row, std::ostream* out) { *out << RowName({row, 0}); }

// --- the row's folders ---------------------------------------------------------------

// Folders on the drive's root, with 8.3 names all through: the plug-in hands
// the library the short form of an existing path, and a name that is already
// short stays as it is, so the library sees the destination at its full
// length. C: is the test prefix's own drive.
fs::path RowFolder() {
    static int rows = 0;
    char name[16];
    std::snprintf(name, sizeof name, "r%02d", ++rows);
    const fs::path folder = fs::path("C:\\shp" + std::to_string(GetCurrentProcessId() % 100000)) / name;
    EXPECT_TRUE(host_support::RemoveFileTree(folder)) << "a folder of an earlier run stayed: " << folder;
    fs::create_directories(folder);
    return folder;
}

// About 25 characters, about 235, or a little over 30,000 (folders of 240
// characters, none made beforehand: most cannot be made at all).
std::string MakeDestination(const fs::path& folder, Destination destination) {
    std::string path = folder.string();
    switch (destination) {
        case Destination::Short:
            path += "\\shortdst";
            break;
        case Destination::Long:
            for (int i = 1; i <= 17; ++i) {
                char part[16];
                std::snprintf(part, sizeof part, "\\longdest.%03d", i);
                path += part;
            }
            break;
        case Destination::Huge:
            for (int i = 0; path.size() < 30'000; ++i) path += "\\" + std::string(240, static_cast<char>('a' + i % 26));
            return path;
    }
    fs::create_directories(path);
    return path;
}

std::string Cut(const std::string& text) { return text.size() > 255 ? text.substr(0, 255) + "..." : text; }

// What lies in the row's folder but the sentinel, the destination, what it
// holds, and the folders on its way.
std::vector<std::string> Outside(const fs::path& folder, const std::string& destination) {
    std::string inside = destination.substr(folder.string().size() + 1);
    std::replace(inside.begin(), inside.end(), '\\', '/');
    std::vector<std::string> outside;
    for (const auto& entry : host_support::ReadFileTree(folder)) {
        const std::string& path = entry.first;
        const bool onTheWay = inside.starts_with(path) && (inside.size() == path.size() || inside[path.size()] == '/');
        if (path != "sentinel.txt" && !onTheWay && !path.starts_with(inside + "/")) outside.push_back(Cut(path));
    }
    return outside;
}

// --- plugin-host, in a process of its own ----------------------------------------------

struct HostRun {
    std::string died;        // "" when the host ended by itself with an outcome's exit code
    std::string statements;  // its standard output: each statement on a line (--raw)
    std::string notes;       // its standard error
    std::int32_t outcome = -1;
    std::string text;        // GetFile's text, from the host's last note
    long long ms = 0;
};

std::string ReadBytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

HANDLE Inheritable(const fs::path& file) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    return CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
}

// plugin-host's last note: "plugin-host: <GetFile's text> (outcome N); ...".
void TakeOutcome(HostRun& run) {
    std::istringstream notes(run.notes);
    for (std::string line; std::getline(notes, line);) {
        const std::size_t mark = line.rfind(" (outcome ");
        if (!line.starts_with("plugin-host: ") || mark == std::string::npos) continue;
        run.text = line.substr(13, mark - 13);
        run.outcome = std::atoi(line.c_str() + mark + 10);
    }
}

// plugin-host --yes --raw beside this program: 20 s for the job (then Exit and
// up to 30 s for it to end); the host is ended after 60 s in all.
HostRun RunPluginHost(const fs::path& archive, const std::string& destination, const fs::path& logs) {
    char self[MAX_PATH];
    GetModuleFileNameA(nullptr, self, MAX_PATH);
    const fs::path host = fs::path(self).parent_path() / "plugin-host.exe";
    std::string command = "\"" + host.string() + "\" --yes --raw --timeout 20 \"" + archive.string() + "\" \"" +
                          destination + "\"";
    HostRun run;
    HANDLE out = Inheritable(logs / "stdout.txt");
    HANDLE err = Inheritable(logs / "stderr.txt");
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = out;
    startup.hStdError = err;
    PROCESS_INFORMATION process{};
    const auto start = std::chrono::steady_clock::now();
    const bool started = CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                        &startup, &process) != 0;
    const DWORD startError = GetLastError();
    CloseHandle(out);
    CloseHandle(err);
    if (!started) {
        run.died = "plugin-host could not be started (error " + std::to_string(startError) + ")";
        return run;
    }
    DWORD code = STILL_ACTIVE;
    if (WaitForSingleObject(process.hProcess, 60'000) != WAIT_OBJECT_0) {
        TerminateProcess(process.hProcess, 99);
        WaitForSingleObject(process.hProcess, 10'000);
        run.died = "the host did not end within 60 s";
    } else {
        GetExitCodeProcess(process.hProcess, &code);
    }
    run.ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    run.statements = ReadBytes(logs / "stdout.txt");
    run.notes = ReadBytes(logs / "stderr.txt");
    TakeOutcome(run);
    // 0 done, 10 + the outcome otherwise; 5 timed out; anything else is a
    // host that died (under Wine, a fault's code) or failed.
    const DWORD expected = run.outcome == PLUGIN_JOB_DONE ? 0 : static_cast<DWORD>(10 + run.outcome);
    if (run.died.empty() && code == 5) run.died = "the job did not end within 20 s (plugin-host timed out)";
    else if (run.died.empty() && (run.outcome < 0 || code != expected)) {
        char shown[64];
        std::snprintf(shown, sizeof shown, "the host died or failed: exit code 0x%08lX", code);
        run.died = shown;
    }
    return run;
}

std::string Statements(const std::vector<std::string>& statements) {
    std::string lines;
    for (const auto& statement : statements) lines += host_support::EscapeBytes(statement) + "\n";
    return lines;
}

// --- the test ------------------------------------------------------------------------

class RealLibraryLongShapes : public ::testing::TestWithParam<Row> {};

TEST_P(RealLibraryLongShapes, EndAsTheLibraryCanWithTheHostAliveAndNothingOutside) {
    const Row& row = GetParam();
    const Shape& shape = row.shape;
    const fs::path folder = RowFolder();
    const fs::path logs = folder.parent_path() / (folder.filename().string() + "-logs");
    fs::create_directories(logs);
    arc_writer::WriteFile(folder / "sentinel.txt", "precious");

    std::vector<Entry> entries = {arc_writer::File("first.txt", "1")};
    entries.insert(entries.end(), shape.middle.begin(), shape.middle.end());
    entries.push_back(arc_writer::File("last.txt", "2"));
    const std::vector<Block> blocks = {{arc_writer::StoringMethod, entries}};
    const fs::path archive = WriteArchiveTo(folder.parent_path() / (folder.filename().string() + ".arc"), blocks);
    const std::string destination = MakeDestination(folder, row.destination);

    const HostRun run = RunPluginHost(archive, destination, logs);
    std::cout << "  " << RowName({row, 0}) << ": outcome " << run.outcome << ", \"" << Cut(run.text) << "\" ("
              << run.text.size() << " bytes) in " << run.ms << " ms" << (run.died.empty() ? "" : "; " + run.died)
              << "\n";
    ASSERT_EQ(run.died, "") << "stderr: " << Cut(run.notes);

    const auto announced = AnnouncedOrder(blocks);
    const std::string refused = "refused: an entry would leave the destination or is no file name: ";
    std::string text;
    std::size_t named = 1;  // first.txt, before the shape
    Tree files = {{"first.txt", "1"}};
    std::int32_t outcome = PLUGIN_JOB_LIBRARY_ERROR;
    switch (shape.ends) {
        case Ends::Done:
            outcome = PLUGIN_JOB_DONE;
            text = "done: " + std::to_string(announced.size()) + " entries";
            named = announced.size();
            files = TreeOfBlocks(blocks);
            break;
        case Ends::PathTooLong: text = "failed: a path is longer than the system allows: " + Cut(shape.path); break;
        case Ends::Refused:
            outcome = PLUGIN_JOB_REFUSED_ENTRY;
            text = refused + Cut(shape.path);
            files.insert(shape.left.begin(), shape.left.end());
            break;
        case Ends::DestinationTooLong:
            text = "failed: the destination's path is longer than the system allows";
            named = 0;
            files = {};
            break;
    }
    EXPECT_EQ(run.outcome, outcome) << Cut(run.text);
    EXPECT_EQ(run.text, text);
    EXPECT_LT(run.text.size(), std::size_t{PLUGIN_LONGEST_TEXT}) << "longer than plugin_api.h promises";
    // Only statements on the host's standard output: the library's words never reach it.
    EXPECT_EQ(run.statements, Statements(ExpectedStatements(announced, named, announced.size())));

    Tree found = host_support::ReadFileTree(destination);
    if (shape.ends == Ends::PathTooLong)  // the folders the library made on the path's way, as far as it could
        std::erase_if(found, [](const auto& entry) { return entry.second == "<folder>"; });
    EXPECT_EQ(TreeDifference(files, found), "");
    EXPECT_EQ(ReadBytes(folder / "sentinel.txt"), "precious") << "the file beside the destination changed";
    EXPECT_EQ(Outside(folder, destination), std::vector<std::string>{});

    if (!HasFailure()) {  // else kept, with the host's output beside it
        host_support::RemoveFileTree(folder);
        host_support::RemoveFileTree(logs);
        fs::remove(archive);
        RemoveDirectoryW(folder.parent_path().c_str());  // once the last row has gone
    }
}

INSTANTIATE_TEST_SUITE_P(Table, RealLibraryLongShapes, ::testing::ValuesIn(Rows()), RowName);

}  // namespace
