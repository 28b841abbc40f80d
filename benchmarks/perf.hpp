/*
 * Registers benchmarks during static initialisation and gives their bodies the means to time a
 * callable and print the result. Each BENCHMARK use creates a static Registrar that adds its
 * function to one shared list, which is complete by the time main walks it.
 */
#pragma once

// Native benchmarks: BENCHMARK(name) { ... report("figure", value, "unit"); }. Each prints one line per figure.

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace morvane::bench {

struct Benchmark {
    std::string name;
    std::function<void()> body;
};

inline std::vector<Benchmark> &registry() {
    // Built on first use, so registrars in different source files can run in any order.
    static std::vector<Benchmark> benches;
    return benches;
}

struct Registrar {
    Registrar(std::string name, std::function<void()> body) { registry().push_back({std::move(name), body}); }
};

inline void report(const std::string &figure, double value, const char *unit) {
    std::printf("%-60s %14.4g %s\n", figure.c_str(), value, unit);
    std::fflush(stdout);
}

/// Runs f repeatedly for at least min_seconds; returns calls per second.
template <class F>
double rate(F &&f, double min_seconds = 0.5) {
    using clock = std::chrono::steady_clock;
    auto start = clock::now();
    size_t calls = 0;
    double elapsed = 0;
    do {
        // Reading the clock once per 64 calls spreads its cost, but a slow f overshoots
        // min_seconds: at 0.1 s per call the first batch takes 6.4 s.
        for (int i = 0; i < 64; ++i)
            f();
        calls += 64;
        elapsed = std::chrono::duration<double>(clock::now() - start).count();
    } while (elapsed < min_seconds);
    return double(calls) / elapsed;
}

}  // namespace morvane::bench

#define MORVANE_BENCH_CAT2(a, b) a##b
// The extra level makes __LINE__ expand to its number before ## pastes it.
#define MORVANE_BENCH_CAT(a, b) MORVANE_BENCH_CAT2(a, b)
#define BENCHMARK(name)                                                                                              \
    static void bench_##name();                                                                                      \
    static ::morvane::bench::Registrar MORVANE_BENCH_CAT(bench_registrar_, __LINE__)(#name, bench_##name);           \
    static void bench_##name()
