// unarc-pack and unarc.dll's stand-in together: a folder tree packed and
// extracted again comes back the same.
#include <gtest/gtest.h>

#include "standin_harness.h"

namespace {

// How long one packing may take: these trees pack in well under a second.
constexpr DWORD PackBoundMs = 30000;

// Runs unarc-pack.exe (beside the test) and returns its exit code; a packer
// still running after PackBoundMs fails the test and is ended.
DWORD Pack(const fs::path& folder, const fs::path& archive) {
    const fs::path packer = ProgramFolder() / L"unarc-pack.exe";
    std::wstring line = L"\"" + packer.wstring() + L"\" \"" + folder.wstring() + L"\" \"" + archive.wstring() + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(packer.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process))
        return 0xFFFFFFFF;
    if (WaitForSingleObject(process.hProcess, PackBoundMs) != WAIT_OBJECT_0) {
        ADD_FAILURE() << "unarc-pack.exe " << Utf8(folder) << " did not end within " << PackBoundMs << " ms";
        TerminateProcess(process.hProcess, 0xFFFFFFFF);
        WaitForSingleObject(process.hProcess, PackBoundMs);
    }
    DWORD code = 0xFFFFFFFF;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return code;
}

TEST_F(StandinTest, PackedTreeExtractsToTheSameTree) {
    const fs::path tree = temp_.Path() / L"tree";
    const struct {
        const wchar_t* path;
        std::string bytes;
    } files[] = {
        {L"plain.txt", "plain"},
        {L"with blanks in it.txt", "blanks"},
        {L"it's mine.txt", "apostrophe"},
        {L"caf\u00E9 na\u00EFve \u20AC.txt", "above 7F, one not in the OEM code page"},
        {L"empty.txt", ""},
        {L"nested\\deeper\\deepest\\leaf.dat", std::string(150000, '\x5A')},
    };
    for (const auto& file : files) {
        fs::create_directories((tree / file.path).parent_path());
        WriteBytes(tree / file.path, file.bytes);
    }
    fs::create_directories(tree / L"empty folder");
    fs::create_directories(tree / L"nested" / L"empty inside");

    const fs::path archive = temp_.Path() / L"tree.sa";
    const fs::path again = temp_.Path() / L"again.sa";
    ASSERT_EQ(Pack(tree, archive), 0u);
    ASSERT_EQ(Pack(tree, again), 0u);
    EXPECT_TRUE(ReadBytes(archive) == ReadBytes(again)) << "packing is not deterministic";

    StartRecording();
    ASSERT_EQ(Extract(archive), 0);
    EXPECT_EQ(TreeListing(Destination()), TreeListing(tree));
    for (const auto& file : files) EXPECT_TRUE(ReadBytes(Destination() / file.path) == file.bytes);

    EXPECT_NE(Pack(tree / L"absent", temp_.Path() / L"none.sa"), 0u);
    EXPECT_FALSE(fs::exists(temp_.Path() / L"none.sa"));
}

}  // namespace
