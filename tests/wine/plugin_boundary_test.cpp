// Plugin.dll as a host sees it: loaded with LoadLibrary, reached only
// through its exports.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "plugin_host_fixture.h"

namespace {

// Pairs an export's name with the ordinal it must also answer to.
struct Export {
    int ordinal;
    const char* name;
};
// Ordinals run 1 to 13 without a gap, so the check on ordinal 14 below marks the first one past
// the end.
constexpr Export Exports[] = {{1, "Copyright"},  {2, "GetShortInfo"}, {3, "GetInfo"},
                              {4, "GetType"},    {5, "SetPath"},      {6, "SetParentWindow"},
                              {7, "Draw"},       {8, "SetFile"},      {9, "GetFile"},
                              {10, "SetData"},   {11, "GetData"},     {12, "Exit"},
                              {13, "Extract"}};

// SetUp asserts that no Plugin.dll is loaded yet, so each test starts from a fresh load, and
// TearDown expects the single FreeLibrary to unload it.
class PluginBoundary : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(PluginLoaded());
        plugin = LoadPlugin();
        ASSERT_NE(plugin.module, nullptr);
    }
    void TearDown() override {
        FreeLibrary(plugin.module);
        EXPECT_FALSE(PluginLoaded()) << "no job ran, so nothing holds the library";
    }
    PluginEntryPoints plugin{};
};

TEST_F(PluginBoundary, EveryExportIsFoundByNameAndByOrdinalAtTheSameAddress) {
    for (const auto& entry : Exports) {
        FARPROC byName = GetProcAddress(plugin.module, entry.name);
        // MAKEINTRESOURCEA turns the number into a pointer-sized value with only the low word set,
        // which GetProcAddress reads as an ordinal rather than a name.
        FARPROC byOrdinal = GetProcAddress(plugin.module, MAKEINTRESOURCEA(entry.ordinal));
        EXPECT_NE(byName, nullptr) << entry.name;
        EXPECT_EQ(byName, byOrdinal) << entry.name << " @" << entry.ordinal;
    }
    EXPECT_EQ(GetProcAddress(plugin.module, MAKEINTRESOURCEA(14)), nullptr);
    // A stdcall export with one 4-byte argument would carry this decorated name, so finding
    // nothing shows the plain names are the only ones.
    EXPECT_EQ(GetProcAddress(plugin.module, "_SetFile@4"), nullptr) << "names are undecorated";
}

// Calls fn with one 32-bit argument and answers how many bytes of arguments
// the callee removed from the stack: 0 under the C calling convention.
__attribute__((noinline)) int BytesRemovedByCallee(void* fn, std::uint32_t argument) {
    // EDI keeps the stack pointer from before the call. After the call, ESP minus EDI plus 16 is
    // the count: a C callee leaves ESP at EDI-16, giving 0, and a callee that pops its 4-byte
    // argument leaves EDI-12, giving 4. The early-clobber output keeps removed out of the input
    // registers, and EDI restores ESP whatever the callee did.
    int removed;
    __asm__ volatile(
        "movl %%esp, %%edi\n\t"
        "subl $16, %%esp\n\t"
        "movl %2, (%%esp)\n\t"
        "call *%1\n\t"
        "movl %%esp, %0\n\t"
        "subl %%edi, %0\n\t"
        "addl $16, %0\n\t"
        "movl %%edi, %%esp\n\t"
        : "=&r"(removed)
        : "r"(fn), "r"(argument)
        : "edi", "eax", "ecx", "edx", "memory", "cc");
    return removed;
}

TEST_F(PluginBoundary, TheCallerRemovesTheArguments) {
    static const char empty[] = "";
    for (const char* name : {"SetPath", "SetParentWindow", "SetFile", "SetData"}) {
        void* fn = reinterpret_cast<void*>(GetProcAddress(plugin.module, name));
        // The two string setters get a real empty string, because they may read through the
        // pointer; the other two get 0.
        const std::uint32_t argument = std::strcmp(name, "SetPath") == 0 || std::strcmp(name, "SetFile") == 0
                                           ? reinterpret_cast<std::uint32_t>(empty)
                                           : 0;
        EXPECT_EQ(BytesRemovedByCallee(fn, argument), 0) << name;
    }
}

// Equal pointers on repeated calls show the strings come from fixed storage. Before any job,
// GetType and GetData answer 0 and GetFile answers an empty string.
TEST_F(PluginBoundary, InformationCallsAnswerFromConstants) {
    const char* copyright = plugin.Copyright();
    const char* info = plugin.GetInfo();
    const char* shortInfo = plugin.GetShortInfo();
    ASSERT_NE(copyright, nullptr);
    ASSERT_NE(info, nullptr);
    ASSERT_NE(shortInfo, nullptr);
    EXPECT_NE(std::string(copyright).find("Copyright"), std::string::npos);
    EXPECT_NE(std::string(info).find('@'), std::string::npos);
    EXPECT_GT(std::strlen(shortInfo), 0u);
    EXPECT_EQ(plugin.Copyright(), copyright);
    EXPECT_EQ(plugin.GetInfo(), info);
    EXPECT_EQ(plugin.GetShortInfo(), shortInfo);
    EXPECT_EQ(plugin.GetType(), 0);
    EXPECT_EQ(plugin.GetData(), 0);
    ASSERT_NE(plugin.GetFile(), nullptr);
    EXPECT_EQ(plugin.GetFile()[0], '\0');
    plugin.Draw();
}

// A writable array would show any change the plug-in made to the caller's text. Null pointers and
// seven SetData calls still leave GetData at 0 and GetFile empty.
TEST_F(PluginBoundary, TheCallerStillOwnsItsArguments) {
    char path[] = "C:\\some folder\\archive.arc";
    const std::string before = path;
    plugin.SetFile(path);
    EXPECT_EQ(std::string(path), before);
    plugin.SetPath(path);
    EXPECT_EQ(std::string(path), before);
    plugin.SetFile(nullptr);
    plugin.SetPath(nullptr);
    for (int i = 0; i < 7; ++i) plugin.SetData(i);
    EXPECT_EQ(plugin.GetData(), 0);
    EXPECT_EQ(plugin.GetFile()[0], '\0');
    plugin.SetParentWindow(0);
}

TEST_F(PluginBoundary, CarriesAVersionResource) {
    char fileName[MAX_PATH];
    GetModuleFileNameA(plugin.module, fileName, MAX_PATH);
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeA(fileName, &ignored);
    ASSERT_GT(size, 0u);
    std::string data(size, '\0');
    ASSERT_TRUE(GetFileVersionInfoA(fileName, 0, size, data.data()));
    for (const char* key : {"ProductName", "FileDescription", "FileVersion", "ProductVersion",
                            "LegalCopyright"}) {
        char* value = nullptr;
        UINT length = 0;
        // 040904B0 selects the U.S. English, Unicode string table.
        const std::string query = std::string("\\StringFileInfo\\040904B0\\") + key;
        EXPECT_TRUE(VerQueryValueA(data.data(), query.c_str(), reinterpret_cast<void**>(&value), &length)) << key;
        // A length above 1 means more than the terminating null.
        EXPECT_GT(length, 1u) << key;
    }
}

}  // namespace
