/*
 * Runs the registered benchmarks, or just those whose name equals the first argument; no match
 * still returns 0.
 */
#include <cstring>

#include "perf.hpp"

int main(int argc, char **argv) {
    for (const auto &b : morvane::bench::registry())
        if (argc < 2 || b.name == argv[1])
            b.body();
    return 0;
}
