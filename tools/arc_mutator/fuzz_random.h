// The fuzzer's random numbers: the same sequence in every build and on every
// machine (the standard library's distributions differ between them), and a
// stream of its own for each job, so that any job of a run can be made again
// from the run's seed and the job's number alone.
#pragma once

#include <cstdint>
#include <vector>

namespace arc_mutator {

struct Random {
    std::uint64_t state = 0;
};

// SplitMix64: one multiply-xorshift step per number.
inline std::uint64_t Next(Random& random) {
    std::uint64_t z = (random.state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

inline Random JobRandom(std::uint64_t seed, std::uint64_t job) {
    Random mix{seed};
    Random random{Next(mix) ^ job};
    Next(random);
    return random;
}

// A number in [0, count); count > 0. The bias of the modulo is far below
// anything a fuzzer could notice.
inline std::uint64_t Below(Random& random, std::uint64_t count) { return Next(random) % count; }

inline bool Percent(Random& random, unsigned percent) { return Below(random, 100) < percent; }

template <typename T>
const T& PickFrom(Random& random, const std::vector<T>& items) {
    return items[Below(random, items.size())];
}

}  // namespace arc_mutator
