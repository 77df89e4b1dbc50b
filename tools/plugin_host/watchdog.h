// --timeout: ends plugin-host with exit code 3 once the time is up, wherever
// the run stands (a box nobody closes, a job that never ends).
#pragma once

#include <atomic>
#include <cstdint>

void StartWatchdog(std::uint32_t seconds, const std::atomic<std::uint32_t>& received);
