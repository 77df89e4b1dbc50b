// The extraction library's copy for one job: found, read, laid out, moved
// to where it lies, and bound by the plug-in itself, not by the system's
// loader.
//
// Why not LoadLibrary: a library the system loads is one copy for the whole
// process, its state living from one job to the next (and pointing into a
// heap the job would give back), its start and end running on every thread
// of the host, its imports leading wherever the system found them. Mapped
// here, each job gets a fresh copy with nothing of the last one; its code
// runs only on the worker and on threads it started through the fence; and
// every function it imports is bound either to the fence or to a system
// function on the short list of those known to be harmless. A library that
// imports anything else is not run at all.
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <iterator>

#include "platform/library_fence_win32.h"

namespace {

// --- the imports -----------------------------------------------------------------

struct ImportRow {
    // The module name with ".dll" appended by the row macros; BindImport compares it with the
    // library's import name without regard to case.
    const char* dll;
    // The exported name, which BindImport compares exactly, case included.
    const char* function;
    // Points at a Fenced_ variable rather than holding the replacement itself, so BindImport reads
    // the replacement's address through it when it binds.
    void* const* fenced;  // the fence's replacement, or null: the system's own, harmless
};

// Each fenced row pastes its name into Fenced_name, so every function FENCED_IMPORTS lists must
// have a matching Fenced_ variable declared, or the table does not compile.
#define FENCED_ROW(dll, function) {#dll ".dll", #function, &Fenced_##function},
// A row with a null replacement: BindImport resolves it with GetProcAddress in the named system
// module.
#define HARMLESS(dll, function) {#dll ".dll", #function, nullptr},

// Harmless: reads of the process's or the system's state, pure functions,
// conversions, and functions whose only effect is on the calling thread
// (which is the worker inside a call, or the library's own thread).
constexpr ImportRow Imports[] = {
    FENCED_IMPORTS(FENCED_ROW)
    HARMLESS(KERNEL32, GetCurrentProcess) HARMLESS(KERNEL32, GetCurrentProcessId)
    HARMLESS(KERNEL32, GetCurrentThread) HARMLESS(KERNEL32, GetCurrentThreadId)
    HARMLESS(KERNEL32, GetExitCodeProcess) HARMLESS(KERNEL32, GetHandleInformation)
    HARMLESS(KERNEL32, GetLastError) HARMLESS(KERNEL32, SetLastError)
    HARMLESS(KERNEL32, GetModuleHandleA) HARMLESS(KERNEL32, GetModuleHandleW)
    HARMLESS(KERNEL32, GetProcessAffinityMask) HARMLESS(KERNEL32, GetProcessHeap)
    HARMLESS(KERNEL32, GetProcessTimes) HARMLESS(KERNEL32, GetProcessWorkingSetSize)
    HARMLESS(KERNEL32, GetStartupInfoW) HARMLESS(KERNEL32, GetSystemInfo)
    HARMLESS(KERNEL32, GetSystemTimeAsFileTime) HARMLESS(KERNEL32, GetTempPathW)
    HARMLESS(KERNEL32, GetThreadPriority) HARMLESS(KERNEL32, GetThreadTimes)
    HARMLESS(KERNEL32, GetTickCount) HARMLESS(KERNEL32, GetTickCount64)
    HARMLESS(KERNEL32, GlobalMemoryStatus) HARMLESS(KERNEL32, GlobalMemoryStatusEx)
    HARMLESS(KERNEL32, IsDBCSLeadByteEx) HARMLESS(KERNEL32, IsDebuggerPresent)
    HARMLESS(KERNEL32, MultiByteToWideChar) HARMLESS(KERNEL32, WideCharToMultiByte)
    HARMLESS(KERNEL32, OutputDebugStringA) HARMLESS(KERNEL32, QueryPerformanceCounter)
    HARMLESS(KERNEL32, QueryPerformanceFrequency) HARMLESS(KERNEL32, RaiseException)
    HARMLESS(KERNEL32, TlsGetValue) HARMLESS(KERNEL32, TlsSetValue)
    HARMLESS(KERNEL32, VirtualQuery) HARMLESS(KERNEL32, lstrlenW)
    HARMLESS(KERNEL32, GetConsoleTitleW) HARMLESS(KERNEL32, GetEnvironmentVariableA)
    HARMLESS(KERNEL32, GetFileAttributesW) HARMLESS(KERNEL32, GetFileSizeEx)
    HARMLESS(msvcrt, __mb_cur_max) HARMLESS(msvcrt, _errno) HARMLESS(msvcrt, _initterm)
    HARMLESS(msvcrt, _iob) HARMLESS(msvcrt, _lrotr) HARMLESS(msvcrt, _setjmp3) HARMLESS(msvcrt, longjmp)
    HARMLESS(msvcrt, _ultoa) HARMLESS(msvcrt, _waccess) HARMLESS(msvcrt, _wstat) HARMLESS(msvcrt, _fstat64)
    HARMLESS(msvcrt, _fileno) HARMLESS(msvcrt, atoi) HARMLESS(msvcrt, islower) HARMLESS(msvcrt, isspace)
    HARMLESS(msvcrt, isupper) HARMLESS(msvcrt, isxdigit) HARMLESS(msvcrt, iswctype)
    HARMLESS(msvcrt, localeconv) HARMLESS(msvcrt, localtime) HARMLESS(msvcrt, memchr) HARMLESS(msvcrt, memcmp)
    HARMLESS(msvcrt, memcpy) HARMLESS(msvcrt, memmove) HARMLESS(msvcrt, memset) HARMLESS(msvcrt, qsort)
    HARMLESS(msvcrt, strcat) HARMLESS(msvcrt, strchr) HARMLESS(msvcrt, strcmp) HARMLESS(msvcrt, strcpy)
    HARMLESS(msvcrt, strcoll) HARMLESS(msvcrt, strerror) HARMLESS(msvcrt, strftime) HARMLESS(msvcrt, strlen)
    HARMLESS(msvcrt, strncmp) HARMLESS(msvcrt, strstr) HARMLESS(msvcrt, strtol) HARMLESS(msvcrt, strtoul)
    HARMLESS(msvcrt, strxfrm) HARMLESS(msvcrt, tolower) HARMLESS(msvcrt, towlower) HARMLESS(msvcrt, towupper)
    HARMLESS(msvcrt, wcschr) HARMLESS(msvcrt, wcscmp) HARMLESS(msvcrt, wcscoll) HARMLESS(msvcrt, wcscpy)
    HARMLESS(msvcrt, wcsftime) HARMLESS(msvcrt, wcslen) HARMLESS(msvcrt, wcsrchr) HARMLESS(msvcrt, wcsxfrm)
    HARMLESS(msvcrt, _stricmp)
    HARMLESS(USER32, CharToOemW) HARMLESS(USER32, OemToCharW) HARMLESS(USER32, GetActiveWindow)
    HARMLESS(USER32, GetCapture) HARMLESS(USER32, GetCaretPos) HARMLESS(USER32, GetClipboardOwner)
    HARMLESS(USER32, GetClipboardViewer) HARMLESS(USER32, GetCursorPos) HARMLESS(USER32, GetDesktopWindow)
    HARMLESS(USER32, GetFocus) HARMLESS(USER32, GetInputState) HARMLESS(USER32, GetMessagePos)
    HARMLESS(USER32, GetMessageTime) HARMLESS(USER32, GetOpenClipboardWindow)
    HARMLESS(USER32, GetProcessWindowStation)
};

#undef FENCED_ROW
#undef HARMLESS

// The system modules the harmless functions come from: loaded from the
// system folder, and kept while the plug-in is loaded.
constexpr const char* SystemModuleNames[] = {"KERNEL32.dll", "msvcrt.dll", "USER32.dll", "ADVAPI32.dll",
                                             "SHELL32.dll"};
// One handle per entry of SystemModuleNames, at the same index; each stays null until SystemModule
// first needs it, and ReleaseSystemModules frees them and sets them back to null.
constinit HMODULE SystemModules[std::size(SystemModuleNames)] = {};
// Held around the check and the load in SystemModule, so two threads binding at once load a module
// only once.
constinit SRWLOCK SystemModulesLock = SRWLOCK_INIT;

// The 32-character buffer holds each listed name: the longest, such as "KERNEL32.dll", is 12
// characters plus the NUL.
HMODULE LoadSystemModule(const char* name) {
    wchar_t wide[32];
    MultiByteToWideChar(CP_ACP, 0, name, -1, wide, static_cast<int>(std::size(wide)));
    // The search is limited to the system folder, so a file of the same name in the program's
    // folder or the current folder is never picked up.
    HMODULE module = LoadLibraryExW(wide, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr && GetLastError() == ERROR_INVALID_PARAMETER) {
        // A system without the safe search flags: the system folder by name.
        wchar_t path[MAX_PATH + 32];
        // On success the call returns the length without the NUL. When the buffer is too small it
        // returns the size it needs, so the check below rejects both a failure and a truncated
        // folder.
        const UINT length = GetSystemDirectoryW(path, MAX_PATH);
        if (length != 0 && length < MAX_PATH) {
            path[length] = L'\\';
            wcscpy(path + length + 1, wide);
            // A full path, so LoadLibraryW does no search of its own.
            module = LoadLibraryW(path);
        }
    }
    // Null when both attempts fail; SystemModule stores that null and tries the load again on its
    // next call for the module.
    return module;
}

// --- reading the layout, every offset checked -------------------------------------

struct FileBytes {
    // The whole file as ReadWholeFile read it; the layout reads it only through FileAt.
    const BYTE* data;
    // The file's length in bytes: FileAt tests every offset against it.
    std::size_t size;
};

template <typename T>
const T* FileAt(const FileBytes& file, std::size_t offset, std::size_t count = 1) {
    // The count is compared with the bytes that remain, divided by sizeof(T), so no product can
    // overflow. Example: size 100, offset 96 and an 8-byte T give (100 - 96) / 8 = 0, so even one
    // T is refused.
    if (offset > file.size || count > (file.size - offset) / sizeof(T)) return nullptr;
    return reinterpret_cast<const T*>(file.data + offset);
}

// A part of the image of count Ts at rva, or null when it does not lie
// inside the image.
template <typename T>
T* ImageAt(DWORD rva, std::size_t count = 1) {
    // This is the same test as FileAt's, made against the copy's size, so every rva taken from the
    // layout is checked before it is dereferenced.
    if (rva > Job.imageSize || count > (Job.imageSize - rva) / sizeof(T)) return nullptr;
    return reinterpret_cast<T*>(Job.image + rva);
}

// A NUL-terminated name inside the image, or null.
const char* ImageName(DWORD rva) {
    // ImageAt with a count of one guarantees at least one byte at rva, so the memchr below has a
    // non-empty range.
    const char* name = ImageAt<char>(rva);
    if (name == nullptr) return nullptr;
    // The search stops at the end of the copy: a name that runs to the end without a NUL is
    // refused.
    const void* end = std::memchr(name, '\0', Job.imageSize - rva);
    return end != nullptr ? name : nullptr;
}

// The message comes from the plug-in's own malloc. Any earlier message is freed and replaced, and
// if the allocation fails the earlier message is kept.
void SetFailure(char** failure, const char* text, const char* detail = nullptr) {
    if (failure == nullptr) return;
    const std::size_t length = std::strlen(text) + (detail != nullptr ? std::strlen(detail) : 0);
    auto* message = static_cast<char*>(std::malloc(length + 1));
    if (message == nullptr) return;
    std::strcpy(message, text);
    if (detail != nullptr) std::strcat(message, detail);
    std::free(*failure);
    *failure = message;
}

// This cap also keeps each ReadFile count within a DWORD.
constexpr std::size_t LargestFile = 64u << 20;
constexpr DWORD LargestImage = 256u << 20;

// On success, data is a malloc'd buffer of exactly size bytes that the caller frees. On failure,
// data is null.
bool ReadWholeFile(const wchar_t* path, BYTE*& data, std::size_t& size, char** failure) {
    // FILE_SHARE_READ refuses other openers that want to write, so the file cannot change while it
    // is being read.
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                              nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        char* reason = PlatformDescribeError(GetLastError());
        SetFailure(failure, "unarc.dll could not be read: ", reason);
        std::free(reason);
        return false;
    }
    LARGE_INTEGER length{};
    // A failed size query, an empty file and a file over the cap all leave data null, and all of
    // them end in the error below.
    bool read = GetFileSizeEx(file, &length) != 0 && length.QuadPart > 0 &&
                static_cast<unsigned long long>(length.QuadPart) <= LargestFile;
    data = read ? static_cast<BYTE*>(std::malloc(static_cast<std::size_t>(length.QuadPart))) : nullptr;
    size = 0;
    // ReadFile may return fewer bytes than asked for, so the loop keeps reading. A read of zero
    // bytes means the file ended early, and the short size is then caught below.
    while (data != nullptr && size < static_cast<std::size_t>(length.QuadPart)) {
        DWORD got = 0;
        if (ReadFile(file, data + size, static_cast<DWORD>(length.QuadPart - size), &got, nullptr) == 0 || got == 0)
            break;
        size += got;
    }
    CloseHandle(file);
    // This covers both a failed allocation and a short read.
    if (data == nullptr || size != static_cast<std::size_t>(length.QuadPart)) {
        std::free(data);
        data = nullptr;
        SetFailure(failure, "unarc.dll could not be read whole, or is larger than 64 MiB");
        return false;
    }
    return true;
}

// --- laying it out -----------------------------------------------------------------

bool CopySections(const FileBytes& file, const IMAGE_NT_HEADERS32& nt, const IMAGE_SECTION_HEADER* sections) {
    // Sections are copied into the copy, which VirtualAlloc committed as zeroed pages. Bytes past
    // a section's raw data therefore read as zero.
    for (WORD i = 0; i < nt.FileHeader.NumberOfSections; ++i) {
        const IMAGE_SECTION_HEADER& section = sections[i];
        // A zero VirtualSize falls back to the raw size.
        const DWORD virtualSize = section.Misc.VirtualSize != 0 ? section.Misc.VirtualSize : section.SizeOfRawData;
        // Only the smaller of the two sizes is copied. Example: raw 0x200 and virtual 0x3000 copy
        // 0x200 bytes and leave 0x2E00 bytes zero; raw 0x1200 and virtual 0x1000 copy 0x1000
        // bytes.
        const DWORD copied = section.SizeOfRawData < virtualSize ? section.SizeOfRawData : virtualSize;
        // The whole virtual extent must fit in the copy, even for a section with no raw data.
        if (ImageAt<BYTE>(section.VirtualAddress, virtualSize) == nullptr) return false;
        if (copied == 0) continue;
        const BYTE* from = FileAt<BYTE>(file, section.PointerToRawData, copied);
        if (from == nullptr) return false;
        std::memcpy(Job.image + section.VirtualAddress, from, copied);
    }
    return true;
}

bool Relocate(const IMAGE_NT_HEADERS32& nt) {
    // Unsigned arithmetic wraps, so adding the truncated delta works whichever way the copy moved.
    // Example: preferred base 0x10000000 and copy at 0x02A30000 turn a stored 0x10001234 into
    // 0x02A31234 modulo 2^32.
    const std::uintptr_t delta = reinterpret_cast<std::uintptr_t>(Job.image) - nt.OptionalHeader.ImageBase;
    const IMAGE_DATA_DIRECTORY& directory = nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_BASERELOC];
    if (directory.Size == 0) return delta == 0 || (nt.FileHeader.Characteristics & IMAGE_FILE_RELOCS_STRIPPED) == 0;
    // The whole table must lie in the copy; each block is then checked against what remains of the
    // table.
    if (ImageAt<BYTE>(directory.VirtualAddress, directory.Size) == nullptr) return false;
    for (DWORD at = 0; at + sizeof(IMAGE_BASE_RELOCATION) <= directory.Size;) {
        const auto* block = ImageAt<IMAGE_BASE_RELOCATION>(directory.VirtualAddress + at);
        // A block smaller than its own header would never advance the walk, and one larger than
        // the rest would read past the table; both refuse the file.
        if (block->SizeOfBlock < sizeof(IMAGE_BASE_RELOCATION) || block->SizeOfBlock > directory.Size - at) return false;
        const auto* fixups = reinterpret_cast<const WORD*>(block + 1);
        // The 16-bit entries follow the header: the top four bits give the type and the low twelve
        // the offset within the block's page. Example: SizeOfBlock 0x10 gives (16 - 8) / 2 = 4
        // entries.
        const DWORD count = (block->SizeOfBlock - sizeof(IMAGE_BASE_RELOCATION)) / sizeof(WORD);
        for (DWORD i = 0; i < count; ++i) {
            const int type = fixups[i] >> 12;
            // ABSOLUTE entries are padding and patch nothing.
            if (type == IMAGE_REL_BASED_ABSOLUTE) continue;
            // Only 32-bit HIGHLOW fixups are applied; any other type refuses the file.
            if (type != IMAGE_REL_BASED_HIGHLOW) return false;
            // The patched DWORD must lie whole inside the copy.
            auto* target = ImageAt<DWORD>(block->VirtualAddress + (fixups[i] & 0xFFF));
            if (target == nullptr) return false;
            *target += static_cast<DWORD>(delta);
        }
        at += block->SizeOfBlock;
    }
    return true;
}

// Descriptors are read from the copy, so this runs after CopySections. Each FirstThunk slot is
// overwritten with the address BindImport gives, and the walk ends at the descriptor whose Name is
// zero.
bool BindImports(const IMAGE_NT_HEADERS32& nt, char** failure) {
    const IMAGE_DATA_DIRECTORY& directory = nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (directory.Size == 0) return true;
    // The walk has no count: a table with no zero descriptor ends when ImageAt runs past the copy
    // and fails.
    for (DWORD at = directory.VirtualAddress;; at += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
        const auto* entry = ImageAt<IMAGE_IMPORT_DESCRIPTOR>(at);
        if (entry == nullptr) return false;
        if (entry->Name == 0) return true;
        const char* dll = ImageName(entry->Name);
        // Without OriginalFirstThunk, names and slots share one table. Each name is read before
        // its own slot is overwritten.
        const DWORD namesAt = entry->OriginalFirstThunk != 0 ? entry->OriginalFirstThunk : entry->FirstThunk;
        if (dll == nullptr) return false;
        for (DWORD i = 0;; ++i) {
            const auto* name = ImageAt<IMAGE_THUNK_DATA32>(namesAt + i * sizeof(IMAGE_THUNK_DATA32));
            auto* slot = ImageAt<IMAGE_THUNK_DATA32>(entry->FirstThunk + i * sizeof(IMAGE_THUNK_DATA32));
            if (name == nullptr || slot == nullptr) return false;
            // A zero entry ends this module's list.
            if (name->u1.AddressOfData == 0) break;
            // Imports by ordinal are refused, because Imports is matched by name only.
            if (IMAGE_SNAP_BY_ORDINAL32(name->u1.Ordinal)) {
                SetFailure(failure, "unarc.dll imports by number from ", dll);
                return false;
            }
            const auto* byName = ImageAt<IMAGE_IMPORT_BY_NAME>(name->u1.AddressOfData);
            // IMAGE_IMPORT_BY_NAME starts with a 2-byte hint, and the name follows it.
            const char* function = byName != nullptr ? ImageName(name->u1.AddressOfData + 2) : nullptr;
            if (function == nullptr) return false;
            // Any module or function missing from Imports gets a null address, and the whole
            // mapping fails.
            const BoundImport bound = BindImport(dll, function);
            if (bound.address == nullptr) {
                // The precisions cap the text at 60 + 1 + 80 characters plus the NUL, which fits
                // in 160.
                char what[160];
                wsprintfA(what, "%.60s!%.80s", dll, function);
                SetFailure(failure, "unarc.dll imports a function the fence does not know: ", what);
                return false;
            }
            // Slots hold 32-bit addresses, matching the i386 image that LayOut checked.
            slot->u1.Function = reinterpret_cast<DWORD>(bound.address);
        }
    }
}

// Name index i gives ordinals[i], which indexes functions directly. Example: names[3] =
// "FreeArcExtract" and ordinals[3] = 5 give the rva in functions[5].
bool FindExtract(const IMAGE_NT_HEADERS32& nt) {
    const IMAGE_DATA_DIRECTORY& directory = nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    const auto* exports = ImageAt<IMAGE_EXPORT_DIRECTORY>(directory.VirtualAddress);
    if (directory.Size == 0 || exports == nullptr) return false;
    const auto* names = ImageAt<DWORD>(exports->AddressOfNames, exports->NumberOfNames);
    const auto* ordinals = ImageAt<WORD>(exports->AddressOfNameOrdinals, exports->NumberOfNames);
    const auto* functions = ImageAt<DWORD>(exports->AddressOfFunctions, exports->NumberOfFunctions);
    if (names == nullptr || ordinals == nullptr || functions == nullptr) return false;
    for (DWORD i = 0; i < exports->NumberOfNames; ++i) {
        const char* name = ImageName(names[i]);
        if (name == nullptr || std::strcmp(name, "FreeArcExtract") != 0) continue;
        // An ordinal past the function table refuses the export instead of reading past it.
        if (ordinals[i] >= exports->NumberOfFunctions) return false;
        const DWORD rva = functions[ordinals[i]];
        // The address must fall in the executable span that NoteCode recorded.
        if (!InLibraryCode(reinterpret_cast<std::uintptr_t>(Job.image) + rva)) return false;
        Job.extract = reinterpret_cast<PlatformExtractFunction>(Job.image + rva);
        return true;
    }
    return false;
}

// Thread-local data laid out by the system's loader is not given: a copy
// whose template holds anything is refused. Its callbacks are run as the
// loader would run them.
bool PrepareThreadData(const IMAGE_NT_HEADERS32& nt) {
    // The TLS directory holds absolute addresses that Relocate has already moved, so this must run
    // after Relocate. rvaOf subtracts the copy's base to turn them back into offsets.
    const IMAGE_DATA_DIRECTORY& directory = nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_TLS];
    if (directory.Size == 0) return true;
    const auto* tls = ImageAt<IMAGE_TLS_DIRECTORY32>(directory.VirtualAddress);
    if (tls == nullptr) return false;
    const auto base = reinterpret_cast<std::uintptr_t>(Job.image);
    auto rvaOf = [base](DWORD address) { return static_cast<DWORD>(address - base); };
    if (tls->EndAddressOfRawData < tls->StartAddressOfRawData) return false;
    const DWORD templateSize = tls->EndAddressOfRawData - tls->StartAddressOfRawData;
    const BYTE* data = templateSize != 0 ? ImageAt<BYTE>(rvaOf(tls->StartAddressOfRawData), templateSize) : nullptr;
    if (templateSize != 0 && data == nullptr) return false;
    // Any non-zero byte in the template refuses the copy; an all-zero template needs no data laid
    // out.
    for (DWORD i = 0; i < templateSize; ++i)
        if (data[i] != 0) return false;
    // The library's index variable is written as 0 before any of its code runs.
    if (tls->AddressOfIndex != 0) {
        auto* index = ImageAt<DWORD>(rvaOf(tls->AddressOfIndex));
        if (index == nullptr) return false;
        *index = 0;
    }
    if (tls->AddressOfCallBacks == 0) return true;
    const DWORD callbacksAt = rvaOf(tls->AddressOfCallBacks);
    // The callback array ends with a null entry. Every entry before it must lie inside the copy
    // and point into its code.
    for (DWORD i = 0;; ++i) {
        const auto* callback = ImageAt<PIMAGE_TLS_CALLBACK>(callbacksAt + i * sizeof(PIMAGE_TLS_CALLBACK));
        if (callback == nullptr) return false;
        if (*callback == nullptr) break;
        if (!InLibraryCode(reinterpret_cast<std::uintptr_t>(*callback))) return false;
    }
    // Notify, StartBody, EndBody and NotifyLibraryThread walk this array to the null entry.
    Job.tlsCallbacks = ImageAt<PIMAGE_TLS_CALLBACK>(callbacksAt);
    return true;
}

// Read access is always given. Example: EXECUTE|READ gives PAGE_EXECUTE_READ, and READ|WRITE gives
// PAGE_READWRITE.
DWORD ProtectionOf(DWORD characteristics) {
    const bool execute = (characteristics & IMAGE_SCN_MEM_EXECUTE) != 0;
    const bool write = (characteristics & IMAGE_SCN_MEM_WRITE) != 0;
    if (execute) return write ? PAGE_EXECUTE_READWRITE : PAGE_EXECUTE_READ;
    return write ? PAGE_READWRITE : PAGE_READONLY;
}

bool Protect(const IMAGE_NT_HEADERS32& nt, const IMAGE_SECTION_HEADER* sections, char** failure) {
    DWORD old = 0;
    // VirtualProtect works on whole pages. Where sections share a page, the later section's
    // protection is the one that holds.
    bool protectedAll = VirtualProtect(Job.image, nt.OptionalHeader.SizeOfHeaders, PAGE_READONLY, &old) != 0;
    // The walk stops at the first failure, so GetLastError below still describes that failure.
    for (WORD i = 0; protectedAll && i < nt.FileHeader.NumberOfSections; ++i) {
        const IMAGE_SECTION_HEADER& section = sections[i];
        const DWORD size = section.Misc.VirtualSize != 0 ? section.Misc.VirtualSize : section.SizeOfRawData;
        if (size != 0)
            protectedAll = VirtualProtect(Job.image + section.VirtualAddress, size,
                                          ProtectionOf(section.Characteristics), &old) != 0;
    }
    if (!protectedAll) {
        char* reason = PlatformDescribeError(GetLastError());
        SetFailure(failure, "the copy of unarc.dll could not be protected: ", reason);
        std::free(reason);
        return false;
    }
    // The code was written as data, so the instruction cache is flushed before any of it runs.
    FlushInstructionCache(GetCurrentProcess(), Job.image, Job.imageSize);
    return true;
}

// Where the copy's code lies: the sections that may be executed.
void NoteCode(const IMAGE_NT_HEADERS32& nt, const IMAGE_SECTION_HEADER* sections) {
    // The span runs from the lowest start to the highest end of the executable sections, including
    // any gap between them. A codeStart of 0 means none has been seen yet.
    const auto base = reinterpret_cast<std::uintptr_t>(Job.image);
    Job.codeStart = Job.codeEnd = 0;
    for (WORD i = 0; i < nt.FileHeader.NumberOfSections; ++i) {
        if ((sections[i].Characteristics & IMAGE_SCN_MEM_EXECUTE) == 0) continue;
        const DWORD size = sections[i].Misc.VirtualSize != 0 ? sections[i].Misc.VirtualSize : sections[i].SizeOfRawData;
        const std::uintptr_t start = base + sections[i].VirtualAddress, end = start + size;
        if (Job.codeStart == 0 || start < Job.codeStart) Job.codeStart = start;
        if (end > Job.codeEnd) Job.codeEnd = end;
    }
}

// The steps run in a set order: headers, reservation, code span, sections, relocations, imports,
// export, entry, TLS, protection. Each later step reads what the earlier ones wrote, and on any
// failure MapLibrary unmaps the partial copy.
MapResult LayOut(const FileBytes& file, char** failure) {
    const auto* dos = FileAt<IMAGE_DOS_HEADER>(file, 0);
    // e_lfanew is signed: a negative value cast to size_t is refused by FileAt, and the test below
    // also rejects it.
    const auto* nt = dos != nullptr && dos->e_magic == IMAGE_DOS_SIGNATURE
                         ? FileAt<IMAGE_NT_HEADERS32>(file, static_cast<std::size_t>(dos->e_lfanew))
                         : nullptr;
    if (dos == nullptr || dos->e_lfanew < 0 || nt == nullptr || nt->Signature != IMAGE_NT_SIGNATURE ||
        nt->FileHeader.Machine != IMAGE_FILE_MACHINE_I386 ||
        nt->OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR32_MAGIC ||
        (nt->FileHeader.Characteristics & IMAGE_FILE_DLL) == 0 || nt->OptionalHeader.SizeOfImage == 0 ||
        nt->OptionalHeader.SizeOfImage > LargestImage ||
        nt->OptionalHeader.SizeOfHeaders > nt->OptionalHeader.SizeOfImage ||
        nt->OptionalHeader.SizeOfHeaders > file.size) {
        SetFailure(failure, "unarc.dll is not a 32-bit Windows library");
        return MapResult::NotALibrary;
    }
    // The section table follows the optional header, whose length comes from the file header.
    const std::size_t sectionsAt = static_cast<std::size_t>(dos->e_lfanew) + offsetof(IMAGE_NT_HEADERS32, OptionalHeader) +
                                   nt->FileHeader.SizeOfOptionalHeader;
    const auto* fileSections = FileAt<IMAGE_SECTION_HEADER>(file, sectionsAt, nt->FileHeader.NumberOfSections);
    if (fileSections == nullptr) {
        SetFailure(failure, "unarc.dll is not a 32-bit Windows library");
        return MapResult::NotALibrary;
    }
    Job.imageSize = nt->OptionalHeader.SizeOfImage;
    // This is the system's own VirtualAlloc: the copy is not in the job's heap, and UnmapLibrary
    // frees it. It stays read-write until Protect.
    Job.image = static_cast<BYTE*>(VirtualAlloc(nullptr, Job.imageSize, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    if (Job.image == nullptr) {
        char* reason = PlatformDescribeError(GetLastError());
        SetFailure(failure, "no memory for a copy of unarc.dll: ", reason);
        std::free(reason);
        return MapResult::NotFenced;
    }
    std::memcpy(Job.image, file.data, nt->OptionalHeader.SizeOfHeaders);
    const auto& mapped = *reinterpret_cast<const IMAGE_NT_HEADERS32*>(Job.image + dos->e_lfanew);
    const auto* sections = reinterpret_cast<const IMAGE_SECTION_HEADER*>(Job.image + sectionsAt);
    // When the section table runs past the copied headers, it is read from the file instead.
    if (sectionsAt + nt->FileHeader.NumberOfSections * sizeof(IMAGE_SECTION_HEADER) > nt->OptionalHeader.SizeOfHeaders)
        sections = fileSections;  // the headers' copy holds only part of them: read the file's
    // The code span must be known before FindExtract, the entry check and PrepareThreadData call
    // InLibraryCode.
    NoteCode(mapped, sections);
    // Relocation runs after the copy because it patches the copied bytes.
    const bool laidOut = CopySections(file, mapped, sections) && Relocate(mapped);
    if (!laidOut) {
        SetFailure(failure, "unarc.dll's sections or relocations are damaged");
        return MapResult::NotFenced;
    }
    if (!BindImports(mapped, failure)) {
        // BindImports may already have set a precise message; the general one is used only when it
        // set none.
        if (failure != nullptr && *failure == nullptr) SetFailure(failure, "unarc.dll's import table is damaged");
        return MapResult::NotFenced;
    }
    if (!FindExtract(mapped)) {
        SetFailure(failure, "unarc.dll has no FreeArcExtract");
        return MapResult::NoEntryPoint;
    }
    // An entry point of 0 means there is none, and Job.entry stays null.
    const DWORD entry = mapped.OptionalHeader.AddressOfEntryPoint;
    if (entry != 0) {
        if (!InLibraryCode(reinterpret_cast<std::uintptr_t>(Job.image) + entry)) {
            SetFailure(failure, "unarc.dll's entry point lies outside its code");
            return MapResult::NotFenced;
        }
        Job.entry = reinterpret_cast<DllEntryPoint>(Job.image + entry);
    }
    if (!PrepareThreadData(mapped)) {
        SetFailure(failure, "unarc.dll uses thread-local data the fence cannot give it");
        return MapResult::NotFenced;
    }
    // Protection comes last, because every step before it writes into the copy.
    return Protect(mapped, sections, failure) ? MapResult::Mapped : MapResult::NotFenced;
}

// The function's own address names the plug-in's module, and the flag adds no reference that would
// need freeing.
HMODULE ThisModule() {
    HMODULE module = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&ThisModule), &module);
    return module;
}

// The module's file name, any length: a new text or null.
wchar_t* ModulePath(HMODULE module) {
    // The buffer doubles from 260 to 16640 characters; the next size, 33280, is over the cap and
    // ends the loop.
    for (DWORD capacity = MAX_PATH; capacity <= 32768; capacity *= 2) {
        auto* path = static_cast<wchar_t*>(std::malloc(capacity * sizeof(wchar_t)));
        if (path == nullptr) return nullptr;
        const DWORD length = GetModuleFileNameW(module, path, capacity);
        // A truncated name returns the full capacity, so only a length below capacity counts as
        // whole.
        if (length != 0 && length < capacity) return path;
        std::free(path);
        // A length of 0 is an error, not a buffer too small, so no larger buffer is tried.
        if (length == 0) return nullptr;
    }
    return nullptr;
}

// folder + "\unarc.dll" for the folder of a file's path (folder = its text
// up to the last separator); a new text or null.
wchar_t* BesideFile(wchar_t* file) {
    if (file == nullptr) return nullptr;
    wchar_t* slash = wcsrchr(file, L'\\');
    wchar_t* path = nullptr;
    // A path with no backslash gives null.
    if (slash != nullptr) {
        const std::size_t folder = static_cast<std::size_t>(slash - file) + 1;
        path = static_cast<wchar_t*>(std::malloc((folder + 10) * sizeof(wchar_t)));
        if (path != nullptr) {
            std::wmemcpy(path, file, folder);
            wcscpy(path + folder, L"unarc.dll");
        }
    }
    std::free(file);
    return path;
}

wchar_t* InSystemFolder() {
    const UINT length = GetSystemDirectoryW(nullptr, 0);
    auto* path = length != 0 ? static_cast<wchar_t*>(std::malloc((length + 11) * sizeof(wchar_t))) : nullptr;
    if (path == nullptr) return nullptr;
    const UINT got = GetSystemDirectoryW(path, length);
    // got >= length means the folder's name grew between the two calls.
    if (got == 0 || got >= length) {
        std::free(path);
        return nullptr;
    }
    wcscpy(path + got, L"\\unarc.dll");
    return path;
}

// text may be null. If realloc fails, text is left as it was and the addition is dropped.
void AppendText(char*& text, const char* more) {
    const std::size_t had = text != nullptr ? std::strlen(text) : 0;
    auto* grown = static_cast<char*>(std::realloc(text, had + std::strlen(more) + 1));
    if (grown == nullptr) return;
    std::strcpy(grown + had, more);
    text = grown;
}

// The first call measures the converted text, NUL included; the second converts into a buffer of
// that size.
void AppendWide(char*& text, const wchar_t* wide) {
    const int bytes = WideCharToMultiByte(CP_ACP, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    auto* ansi = bytes > 0 ? static_cast<char*>(std::malloc(static_cast<std::size_t>(bytes))) : nullptr;
    if (ansi == nullptr) return;
    WideCharToMultiByte(CP_ACP, 0, wide, -1, ansi, bytes, nullptr, nullptr);
    AppendText(text, ansi);
    std::free(ansi);
}

}  // namespace

// Only the names in SystemModuleNames are loaded, matched without regard to case; any other name
// gets null. The lock is held across the load itself.
HMODULE SystemModule(const char* dll) {
    for (std::size_t i = 0; i < std::size(SystemModuleNames); ++i) {
        if (lstrcmpiA(dll, SystemModuleNames[i]) != 0) continue;
        AcquireSRWLockExclusive(&SystemModulesLock);
        if (SystemModules[i] == nullptr) SystemModules[i] = LoadSystemModule(SystemModuleNames[i]);
        const HMODULE module = SystemModules[i];
        ReleaseSRWLockExclusive(&SystemModulesLock);
        return module;
    }
    return nullptr;
}

void* SystemFunction(const char* dll, const char* function) {
    const HMODULE module = SystemModule(dll);
    return module != nullptr ? reinterpret_cast<void*>(GetProcAddress(module, function)) : nullptr;
}

// The first row matching both names wins. A fenced row gives the replacement with the flag set;
// any other row resolves the system's function with the flag clear. No match gives a null address.
BoundImport BindImport(const char* dll, const char* function) {
    for (const ImportRow& row : Imports) {
        if (std::strcmp(row.function, function) != 0 || lstrcmpiA(row.dll, dll) != 0) continue;
        if (row.fenced != nullptr) return {*row.fenced, true};
        return {SystemFunction(row.dll, function), false};
    }
    return {nullptr, false};
}

// The range includes its start and excludes its end. Before NoteCode runs and after UnmapLibrary
// both bounds are 0, so nothing is in code then.
bool InLibraryCode(std::uintptr_t address) { return address >= Job.codeStart && address < Job.codeEnd; }

wchar_t* FindLibraryFile(char** failure) {
    // Beside the plug-in; the one the host loaded itself, if it did; beside
    // the host program; in the system folder. Never the current folder or
    // PATH.
    const HMODULE hostsOwn = GetModuleHandleW(L"unarc.dll");
    // GetModuleHandleW adds no reference, and a null module gives the host program's own path.
    wchar_t* candidates[] = {BesideFile(ModulePath(ThisModule())), hostsOwn != nullptr ? ModulePath(hostsOwn) : nullptr,
                             BesideFile(ModulePath(nullptr)), InSystemFolder()};
    wchar_t* found = nullptr;
    char* tried = nullptr;
    // The first candidate that exists and is not a folder wins. Later ones are skipped but still
    // freed below.
    for (wchar_t*& candidate : candidates) {
        if (candidate == nullptr || found != nullptr) continue;
        const DWORD attributes = GetFileAttributesW(candidate);
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            found = candidate;
            candidate = nullptr;
            continue;
        }
        // A folder found at a candidate's path is reported as ERROR_DIRECTORY.
        const DWORD error = attributes == INVALID_FILE_ATTRIBUTES ? GetLastError() : ERROR_DIRECTORY;
        // The list builds up as "path: reason; path: reason" for each candidate that failed.
        if (tried != nullptr) AppendText(tried, "; ");
        AppendWide(tried, candidate);
        AppendText(tried, ": ");
        char* reason = PlatformDescribeError(error);
        AppendText(tried, reason != nullptr ? reason : "?");
        std::free(reason);
    }
    for (wchar_t* candidate : candidates) std::free(candidate);
    // The caller gets the list only when nothing was found, and must free it; otherwise failure is
    // left untouched.
    if (found == nullptr && failure != nullptr) *failure = tried;
    else std::free(tried);
    return found;
}

MapResult MapLibrary(const wchar_t* path, char** failure) {
    BYTE* data = nullptr;
    std::size_t size = 0;
    // A file that cannot be read is reported as NotALibrary, and nothing is mapped yet.
    if (!ReadWholeFile(path, data, size, failure)) return MapResult::NotALibrary;
    const MapResult mapped = LayOut({data, size}, failure);
    // The copy holds all it needs by now, so the file's bytes are freed whatever the result.
    std::free(data);
    // Any failed layout releases the partial copy and clears the job's fields.
    if (mapped != MapResult::Mapped) UnmapLibrary();
    return mapped;
}

// The function can be called twice: the second call finds a null image and only clears fields.
void UnmapLibrary() {
    if (Job.image != nullptr) VirtualFree(Job.image, 0, MEM_RELEASE);
    Job.image = nullptr;
    Job.imageSize = 0;
    Job.codeStart = Job.codeEnd = 0;
    Job.entry = nullptr;
    Job.tlsCallbacks = nullptr;
    Job.extract = nullptr;
}

namespace {

// TLS callbacks run before the entry point, the order used for attaching.
void Notify(DWORD reason) {
    for (PIMAGE_TLS_CALLBACK* at = Job.tlsCallbacks; at != nullptr && *at != nullptr; ++at)
        (*at)(Job.image, reason, nullptr);
    if (Job.entry != nullptr) Job.entry(reinterpret_cast<HINSTANCE>(Job.image), reason, nullptr);
}

// StartBody writes started only when it finishes. A library with no entry point counts as started;
// otherwise the entry point's result decides.
void StartBody(void* started) {
    for (PIMAGE_TLS_CALLBACK* at = Job.tlsCallbacks; at != nullptr && *at != nullptr; ++at)
        (*at)(Job.image, DLL_PROCESS_ATTACH, nullptr);
    *static_cast<bool*>(started) =
        Job.entry == nullptr || Job.entry(reinterpret_cast<HINSTANCE>(Job.image), DLL_PROCESS_ATTACH, nullptr) != 0;
}

// The entry point runs before the TLS callbacks, the reverse of StartBody's order.
void EndBody(void*) {
    if (Job.entry != nullptr) Job.entry(reinterpret_cast<HINSTANCE>(Job.image), DLL_PROCESS_DETACH, nullptr);
    for (PIMAGE_TLS_CALLBACK* at = Job.tlsCallbacks; at != nullptr && *at != nullptr; ++at)
        (*at)(Job.image, DLL_PROCESS_DETACH, nullptr);
}

}  // namespace

bool RunLibraryStart() {
    bool started = false;
    // The start succeeds only when the guarded run completes and the library reports success.
    return PlatformRunGuarded(StartBody, &started) && started;
}

void RunLibraryEnd() { PlatformRunGuarded(EndBody, nullptr); }

// Attach runs callbacks then entry point; every other reason runs entry point then callbacks.
void NotifyLibraryThread(DWORD reason) {
    if (reason == DLL_THREAD_ATTACH) {
        Notify(reason);
        return;
    }
    if (Job.entry != nullptr) Job.entry(reinterpret_cast<HINSTANCE>(Job.image), reason, nullptr);
    for (PIMAGE_TLS_CALLBACK* at = Job.tlsCallbacks; at != nullptr && *at != nullptr; ++at)
        (*at)(Job.image, reason, nullptr);
}

// The lock is not taken, and each slot is reset to null so SystemModule would load it again.
void ReleaseSystemModules() {
    for (HMODULE& module : SystemModules) {
        if (module != nullptr) FreeLibrary(module);
        module = nullptr;
    }
}
