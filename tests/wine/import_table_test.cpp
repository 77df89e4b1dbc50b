// Every function a unarc.dll imports is one the fence knows: bound to a
// replacement of the fence's, or on its short list of harmless ones. Read
// here from the library file's own import table, with a reader of the
// test's own: a library that imports anything else would not be run at all
// (outcome 6), so this is where a new library's needs show first.
//
// The library is the one named by UNARC_UNDER_TEST, else the unarc.dll
// beside this program.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "platform/library_fence_win32.h"

namespace {

struct Import {
    std::string dll;
    std::string function;  // "#<n>" for one taken by its number
};

std::string LibraryUnderTest() {
    if (const char* named = std::getenv("UNARC_UNDER_TEST"); named != nullptr && named[0] != '\0') return named;
    char path[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string folder(path, length);
    return folder.substr(0, folder.find_last_of('\\') + 1) + "unarc.dll";
}

// The file's bytes at an RVA, through its section table; null outside it.
const char* AtRva(const std::vector<char>& file, const IMAGE_SECTION_HEADER* sections, int count, DWORD rva) {
    for (int i = 0; i < count; ++i) {
        const IMAGE_SECTION_HEADER& section = sections[i];
        const DWORD size = section.SizeOfRawData;
        if (rva >= section.VirtualAddress && rva - section.VirtualAddress < size &&
            section.PointerToRawData + (rva - section.VirtualAddress) < file.size())
            return file.data() + section.PointerToRawData + (rva - section.VirtualAddress);
    }
    return nullptr;
}

std::vector<Import> ReadImports(const std::string& path, std::string& problem) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<Import> imports;
    if (file.size() < sizeof(IMAGE_DOS_HEADER)) {
        problem = "cannot read " + path;
        return imports;
    }
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(file.data());
    if (dos->e_lfanew < 0 || static_cast<std::size_t>(dos->e_lfanew) + sizeof(IMAGE_NT_HEADERS32) > file.size()) {
        problem = path + " is not a 32-bit Windows library";
        return imports;
    }
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS32*>(file.data() + dos->e_lfanew);
    const auto* sections = IMAGE_FIRST_SECTION(nt);
    const int count = nt->FileHeader.NumberOfSections;
    const DWORD directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT].VirtualAddress;
    for (DWORD at = directory;; at += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
        const auto* entry = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(AtRva(file, sections, count, at));
        if (entry == nullptr || entry->Name == 0) break;
        const char* dll = AtRva(file, sections, count, entry->Name);
        const DWORD names = entry->OriginalFirstThunk != 0 ? entry->OriginalFirstThunk : entry->FirstThunk;
        for (DWORD i = 0; dll != nullptr; ++i) {
            const auto* thunk = reinterpret_cast<const IMAGE_THUNK_DATA32*>(
                AtRva(file, sections, count, names + i * sizeof(IMAGE_THUNK_DATA32)));
            if (thunk == nullptr || thunk->u1.AddressOfData == 0) break;
            if (IMAGE_SNAP_BY_ORDINAL32(thunk->u1.Ordinal)) {
                imports.push_back({dll, "#" + std::to_string(IMAGE_ORDINAL32(thunk->u1.Ordinal))});
                continue;
            }
            const char* function = AtRva(file, sections, count, thunk->u1.AddressOfData + 2);
            imports.push_back({dll, function != nullptr ? function : "?"});
        }
    }
    if (imports.empty()) problem = path + ": no import read";
    return imports;
}

// What the library must never reach but through the fence, where it
// imports it: the threads, the memory, the files, the printing, the ways out.
const std::set<std::string> MustBeFenced = {
    "CreateThread", "_beginthreadex", "_endthreadex", "ExitThread", "WaitForSingleObject", "WaitForMultipleObjects",
    "Sleep", "EnterCriticalSection", "InitializeCriticalSection", "LeaveCriticalSection", "abort", "exit",
    "_amsg_exit", "AddVectoredExceptionHandler", "malloc", "calloc", "realloc", "free", "_strdup", "VirtualAlloc",
    "VirtualFree", "VirtualProtect", "_wopen", "_wmkdir", "_wremove", "_wrename", "_wrmdir", "_wutime",
    "CreateFileW", "CreateFileA", "_read", "_write", "_close", "CloseHandle", "printf", "fprintf", "vfprintf",
    "fputs", "fputc", "fwrite", "LoadLibraryA", "LoadLibraryW", "GetProcAddress", "FreeLibrary", "TlsAlloc",
    "SetProcessAffinityMask", "RegDeleteKeyW", "setlocale"};

TEST(ImportTable, EveryImportIsFencedOrHarmless) {
    const std::string path = LibraryUnderTest();
    std::string problem;
    const std::vector<Import> imports = ReadImports(path, problem);
    ASSERT_TRUE(problem.empty()) << problem;
    std::string unknown, unfenced;
    int fenced = 0, harmless = 0;
    for (const Import& import : imports) {
        const BoundImport bound = BindImport(import.dll.c_str(), import.function.c_str());
        if (bound.address == nullptr) unknown += "  " + import.dll + "!" + import.function + "\n";
        else if (bound.fenced) ++fenced;
        else ++harmless;
        if (bound.address != nullptr && !bound.fenced && MustBeFenced.count(import.function) != 0)
            unfenced += "  " + import.dll + "!" + import.function + "\n";
    }
    std::printf("%s: %zu imports, %d fenced, %d harmless\n", path.c_str(), imports.size(), fenced, harmless);
    EXPECT_EQ(unknown, "") << path << " imports functions the fence does not know; it would not be run:\n" << unknown;
    EXPECT_EQ(unfenced, "") << "bound past the fence:\n" << unfenced;
    EXPECT_GT(fenced, 0);
}

}  // namespace
