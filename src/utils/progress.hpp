#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace morvane {

/// A progress bar on standard error in the look "{wide_bar} {pos}/{len}". On a terminal it is redrawn in place
/// as it advances; otherwise nothing is drawn until `finish`, which writes the final state once, so logs stay
/// readable.
class ProgressBar {
  public:
    explicit ProgressBar(uint64_t len);
    ~ProgressBar();
    ProgressBar(const ProgressBar &) = delete;
    ProgressBar &operator=(const ProgressBar &) = delete;

    void inc(uint64_t delta = 1);
    /// Draws the final state followed by a line break; later calls do nothing.
    void finish();

    /// The line drawn for `pos` of `len` in `width` columns (the bar takes what the counter leaves).
    static std::string render(uint64_t pos, uint64_t len, size_t width);

  private:
    void draw(bool final);

    uint64_t len_;
    uint64_t pos_ = 0;
    bool terminal_;
    bool finished_ = false;
    std::chrono::steady_clock::time_point last_draw_;
};

/// Writes text to standard error at once.
void write_stderr(const std::string &text);
/// Writes text to standard output at once.
void write_stdout(const std::string &text);

}  // namespace morvane
