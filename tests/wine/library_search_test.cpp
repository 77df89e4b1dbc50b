// Where Plugin.dll looks for unarc.dll, in a process that has loaded none:
// the program's own folder holds no unarc.dll, and each Plugin.dll is loaded
// by its path from a folder of its own, and maps its own copy of the
// unarc.dll it finds for each job.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "archive_format.h"
#include "plugin_host_fixture.h"

namespace {

std::filesystem::path Here() {
    char path[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    return std::filesystem::path(path).parent_path();
}

struct Ended {
    bool loaded = false;
    std::int32_t outcome = -1;
    std::string text;
};

// One job through the Plugin.dll of that folder, into a fresh destination.
Ended RunJobFrom(const std::string& folder, const std::filesystem::path& destination) {
    Ended ended;
    const PluginEntryPoints plugin = LoadPlugin(Ansi(Here() / folder / "Plugin.dll").c_str());
    ended.loaded = plugin.module != nullptr;
    if (!ended.loaded) return ended;
    const auto archive = FreshFolder("archive") / "a.arc";
    if (!WriteArchiveFile(archive, {{"a.txt", false, "alpha"}})) return ended;
    plugin.SetFile(Ansi(archive).c_str());
    plugin.SetFile(Ansi(destination).c_str());
    ExtractClosingTheBox(plugin);
    if (WaitForOutcome(plugin)) {
        ended.outcome = plugin.GetData();
        ended.text = plugin.GetFile();
    } else {
        ADD_FAILURE() << "the job of the Plugin.dll in " << folder << " did not end within 30 s";
    }
    FreeLibrary(plugin.module);
    if (!PumpUntil([] { return !PluginLoaded(); }))
        ADD_FAILURE() << "the Plugin.dll in " << folder << " was still loaded 30 s after it was let go";
    return ended;
}

// A library planted in the current folder and on PATH is never loaded: only
// the plug-in's own folder and the system's safe search count.
TEST(LibrarySearch, WithoutUnarcBesideThePluginTheJobSaysWhatWasTried) {
    ASSERT_EQ(GetModuleHandleA("unarc.dll"), nullptr);
    const auto planted = FreshFolder("planted");
    std::filesystem::copy_file(Here() / "plugins" / "unarc.dll", planted / "unarc.dll");
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(planted);
    char path[32768] = {};
    GetEnvironmentVariableA("PATH", path, sizeof path);
    SetEnvironmentVariableA("PATH", (Ansi(planted) + ";" + path).c_str());

    const auto destination = FreshFolder("alone");
    const Ended ended = RunJobFrom("alone", destination);
    std::filesystem::current_path(before);
    SetEnvironmentVariableA("PATH", path);
    EXPECT_TRUE(ended.loaded) << "Plugin.dll loads where unarc.dll is missing";
    EXPECT_EQ(ended.outcome, PLUGIN_JOB_NO_LIBRARY) << ended.text;
    const std::string besidePlugin = Ansi(Here() / "alone" / "unarc.dll");
    const std::string besideHost = Ansi(Here() / "unarc.dll");
    // Each place tried, in order, and the system's own text for its error:
    // beside the plug-in, beside the host program, in the system folder.
    EXPECT_TRUE(ended.text.starts_with("failed: unarc.dll could not be loaded: " + besidePlugin + ": ")) << ended.text;
    EXPECT_NE(ended.text.find(" (error 2); " + besideHost + ": "), std::string::npos) << ended.text;
    EXPECT_NE(ended.text.find("\\system32\\unarc.dll: "), std::string::npos) << ended.text;
    EXPECT_TRUE(ended.text.ends_with(" (error 2)")) << ended.text;
    EXPECT_EQ(GetModuleHandleA("unarc.dll"), nullptr) << "the planted library was not loaded";
    EXPECT_TRUE(TreeOf(destination).empty());
}

TEST(LibrarySearch, AnUnarcWithoutFreeArcExtractIsNamedAsSuch) {
    const Ended ended = RunJobFrom("without-entry", FreshFolder("without-entry"));
    EXPECT_EQ(ended.outcome, PLUGIN_JOB_NO_LIBRARY);
    EXPECT_EQ(ended.text, "failed: unarc.dll has no FreeArcExtract");
    EXPECT_EQ(GetModuleHandleA("unarc.dll"), nullptr) << "the unusable library is let go";
}

TEST(LibrarySearch, UnarcBesideThePluginInAFolderOfTheirOwnIsFound) {
    const auto destination = FreshFolder("beside");
    const Ended ended = RunJobFrom("plugins", destination);
    EXPECT_EQ(ended.outcome, PLUGIN_JOB_DONE) << ended.text;
    EXPECT_EQ(ended.text, "done: 1 entry");
    EXPECT_EQ(TreeOf(destination), (std::vector<std::pair<std::string, std::string>>{{"a.txt", "alpha"}}));
}

}  // namespace
