#include "utils/progress.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace morvane {

namespace {

constexpr size_t DEFAULT_WIDTH = 80;
constexpr auto REDRAW_INTERVAL = std::chrono::milliseconds(50);

size_t terminal_width() {
    winsize ws{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
        return ws.ws_col;
    return DEFAULT_WIDTH;
}

}  // namespace

void write_stderr(const std::string &text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

void write_stdout(const std::string &text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

ProgressBar::ProgressBar(uint64_t len) : len_(len), terminal_(isatty(STDERR_FILENO) == 1) {
    if (terminal_)
        draw(false);
}

ProgressBar::~ProgressBar() {
    // Abandoned early (a failure): leave the terminal on a fresh line, and a log untouched.
    if (!finished_ && terminal_)
        write_stderr("\n");
}

void ProgressBar::inc(uint64_t delta) {
    pos_ = std::min(len_, pos_ + delta);
    if (terminal_ && std::chrono::steady_clock::now() - last_draw_ >= REDRAW_INTERVAL)
        draw(false);
}

void ProgressBar::finish() {
    if (finished_)
        return;
    finished_ = true;
    draw(true);
}

std::string ProgressBar::render(uint64_t pos, uint64_t len, size_t width) {
    std::string counter = " ";
    counter += std::to_string(pos);
    counter += '/';
    counter += std::to_string(len);
    // One column is left free so that the line never wraps on a terminal.
    size_t bar = width > counter.size() + 1 ? width - counter.size() - 1 : 1;
    size_t filled = len == 0 ? bar : size_t(double(bar) * double(pos) / double(len));
    return std::string(filled, '#') + std::string(bar - filled, '-') + counter;
}

void ProgressBar::draw(bool final) {
    last_draw_ = std::chrono::steady_clock::now();
    std::string line = render(pos_, len_, terminal_ ? terminal_width() : DEFAULT_WIDTH);
    if (terminal_)
        line = "\r" + line;
    write_stderr(final ? line + "\n" : line);
}

}  // namespace morvane
