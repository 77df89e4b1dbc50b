/*
 * Keeps what the host has set in file-scope variables: the window as an atomic word, the path and
 * the file history as the plug-in's own heap copies made by CopyText, and the data history as
 * plain integers. Readers get texts through TextBytes, so they never see a null pointer.
 * ReleaseText frees a text and leaves null in its place, which lets ReleaseHostTexts and
 * ResetHostState clear every slot.
 */
#include "host_state.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

// A single word, written and read whole without a lock.
constinit std::atomic<std::uintptr_t> HostWindow{0};
constinit char* HostPath = nullptr;
constinit char* FileHistory[HistorySlots] = {};
constinit std::int32_t DataHistory[HistorySlots] = {};

}  // namespace

void SetHostWindow(std::uintptr_t window) { HostWindow.store(window, std::memory_order_relaxed); }
std::uintptr_t CurrentHostWindow() { return HostWindow.load(std::memory_order_relaxed); }

void SetHostPath(const char* text) {
    // The copy is made before the old text is freed, so passing HostPath's own bytes back in still
    // works.
    char* fresh = CopyText(text);
    ReleaseText(HostPath);
    HostPath = fresh;
}

const char* HostPathText() { return TextBytes(HostPath); }

char* CopyText(const char* text) {
    // Null and empty both give null, which every reader takes as the empty text.
    if (text == nullptr || text[0] == '\0') return nullptr;
    const std::size_t size = std::strlen(text) + 1;
    char* copy = static_cast<char*>(std::malloc(size));
    if (copy != nullptr) std::memcpy(copy, text, size);
    return copy;
}

const char* TextBytes(const char* text) { return text != nullptr ? text : ""; }

void ReleaseText(char*& text) {
    std::free(text);
    text = nullptr;
}

void PushFileHistory(const char* text) {
    char* fresh = CopyText(text);
    // The oldest slot is freed first, because the shift below overwrites its pointer; after six
    // pushes the first push is gone.
    ReleaseText(FileHistory[HistorySlots - 1]);
    for (int slot = HistorySlots - 1; slot > 0; --slot) FileHistory[slot] = FileHistory[slot - 1];
    FileHistory[0] = fresh;
}

void PushDataHistory(std::int32_t value) {
    for (int slot = HistorySlots - 1; slot > 0; --slot) DataHistory[slot] = DataHistory[slot - 1];
    DataHistory[0] = value;
}

// The slot must lie in 0..HistorySlots-1; it is not checked.
const char* FileHistorySlot(int slot) { return TextBytes(FileHistory[slot]); }
std::int32_t DataHistorySlot(int slot) { return DataHistory[slot]; }

void ResetHostState() {
    ReleaseHostTexts();
    SetHostWindow(0);
    for (std::int32_t& slot : DataHistory) slot = 0;
}

void ReleaseHostTexts() {
    ReleaseText(HostPath);
    for (char*& slot : FileHistory) ReleaseText(slot);
}
