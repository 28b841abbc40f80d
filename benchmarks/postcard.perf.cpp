/*
 * Measures postcard encoding and decoding of a million instructions, in memory and through a
 * temporary file. Calls per second times the encoded size gives MB/s, with 1e6 bytes to the
 * megabyte: 50 calls per second on 2,000,000 bytes are 100 MB/s.
 */
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "circ/instr.hpp"
#include "perf.hpp"
#include "utils/postcard.hpp"

using namespace morvane;

namespace {

/// A million instructions over the built-in gates: about the shape of a large ECC set's instruction stream.
std::vector<Instr32> sample_instrs() {
    std::vector<Instr32> v;
    // 23 and 3 share no factor, so the stream repeats after 69 gate and qubit pairs.
    for (uint32_t i = 0; i < 1000000; ++i)
        v.emplace_back(Gate16(uint16_t(i % 23)), QArgs16(uint8_t(i % 3), QArgs16::NONE));
    return v;
}

}  // namespace

BENCHMARK(postcard_memory) {
    auto v = sample_instrs();
    size_t bytes = to_postcard_bytes(v).size();
    double enc = bench::rate([&] { (void)to_postcard_bytes(v); }, 0.5);
    // Encoded beforehand, so the decode figure holds no encoding time.
    auto b = to_postcard_bytes(v);
    double dec = bench::rate([&] { (void)from_postcard_bytes<std::vector<Instr32>>(b); }, 0.5);
    bench::report("postcard encode to memory (goal > 100)", enc * double(bytes) / 1e6, "MB/s");
    bench::report("postcard decode from memory (goal > 50)", dec * double(bytes) / 1e6, "MB/s");
}

BENCHMARK(postcard_file) {
    auto v = sample_instrs();
    // The process id keeps benchmarks running at the same time off each other's file.
    std::string path = "/tmp/morvane-bench-" + std::to_string(::getpid()) + ".bin";
    size_t bytes = to_postcard_bytes(v).size();
    double save = bench::rate([&] { dump_postcard(path, v); }, 0.5);
    // Reads the file left by the last save, so it must run after the save loop and before the
    // removal.
    double load = bench::rate([&] { (void)from_postcard<std::vector<Instr32>>(path); }, 0.5);
    std::remove(path.c_str());
    bench::report("postcard save with fsync and rename (goal > 50)", save * double(bytes) / 1e6, "MB/s");
    bench::report("postcard load (goal > 50)", load * double(bytes) / 1e6, "MB/s");
}
