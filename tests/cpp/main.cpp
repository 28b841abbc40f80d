/*
 * Runs the registered tests, or only those whose name contains the first argument, and exits with
 * 1 if one of them failed.
 */
#include <cstring>

#include "check.hpp"

int main(int argc, char **argv) {
    using namespace morvane::testing;
    int failed = 0, ran = 0;
    for (const auto &t : registry()) {
        if (argc > 1 && t.name.find(argv[1]) == std::string::npos)
            continue;
        ++ran;
        try {
            t.body();
        } catch (const CheckFailed &e) {
            ++failed;
            std::cerr << "FAIL " << t.name << "\n  " << e.message << "\n";
        } catch (const std::exception &e) {
            // An unexpected exception counts as a failure too, so the remaining tests still run.
            ++failed;
            std::cerr << "FAIL " << t.name << "\n  unexpected exception: " << e.what() << "\n";
        }
    }
    std::cout << ran - failed << "/" << ran << " native tests passed\n";
    return failed ? 1 : 0;
}
