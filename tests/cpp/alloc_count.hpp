#pragma once

#include <cstddef>

namespace morvane::testing {

/// Number of global operator new calls made so far by this process (the test binary replaces operator new).
size_t allocation_count();

}  // namespace morvane::testing
