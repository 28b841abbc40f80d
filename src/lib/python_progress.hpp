#pragma once

// The Python side of the core's progress reports and interrupts: text goes to sys.stdout / sys.stderr, and Ctrl-C
// (any Python signal handler that raises) stops long native work.

#include <chrono>
#include <cstdint>
#include <string>

#include "lib/binding.hpp"
#include "utils/progress.hpp"

namespace morvane::pyb {

/// Writes progress through Python's sys.stdout and sys.stderr (whatever they are at the time: redirected, captured
/// or a notebook's). A bar is redrawn in place about every 50 ms when sys.stderr is a terminal; elsewhere only its
/// final state is written. Use on the thread that holds the interpreter lock.
class PythonProgress : public Progress {
  public:
    void write(Stream stream, const std::string &text) override;
    void bar(uint64_t pos, uint64_t len, BarState state) override;

  private:
    bool active_ = false;
    bool terminal_ = false;
    size_t width_ = 80;
    std::chrono::steady_clock::time_point last_draw_{};
};

/// Installs the interrupt hook (Python's signal checks) and the translation of an interrupted call into the
/// exception the signal handler raised (KeyboardInterrupt for Ctrl-C). Call once, at init.
void register_interrupts();

/// Sets the Python error that the interrupt of the running call raised (KeyboardInterrupt when none was kept), as
/// the translation of `Interrupted` does; for calls that finish their work before they report the interrupt.
void restore_interrupt_exception();

}  // namespace morvane::pyb
