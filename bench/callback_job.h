// What the callback's two benchmarks share (callback_benchmark natively,
// callback-figures in the 32-bit code under Wine): the names they send, and
// the job in its stride that the events land in, on the fake seam.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "extraction/progress_callback.h"
#include "host_interface/plugin_api.h"
#include "support/fake_platform.h"

// A file name of the given length, like the ones an archive holds.
inline std::string BenchFileName(std::size_t length) {
    std::string name = "photos\\2023\\holiday\\";
    while (name.size() < length) name += "IMG_" + std::to_string(name.size()) + ".jpg\\";
    name.resize(length);
    return name;
}

// A window, the sink in place of the host, a total.
inline void StartBenchJob(void (*sink)(std::uintptr_t window, std::uintptr_t wParam, const char* statement)) {
    ResetFakeAndPlugin();
    SetParentWindow(FakeHostWindow);
    Fake().sendHook = sink;
    ArchiveCallback("total_files", 250000, 0, nullptr);
}
