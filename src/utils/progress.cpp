/*
 * Turns step counts into progress reports: a bar announces itself on construction, reports after
 * each advance and closes with one final state, either from finish or from the destructor.
 */
#include "utils/progress.hpp"

#include <algorithm>

namespace morvane {

Progress &Progress::none() {
    static Progress sink;
    return sink;
}

ProgressBar::ProgressBar(Progress &progress, uint64_t len) : progress_(progress), len_(len) {
    progress_.bar(0, len_, Progress::BarState::Running);
}

ProgressBar::~ProgressBar() {
    if (finished_)
        return;
    // Already unwinding from a failure: a failure to report the abandoned bar must not end the process.
    try {
        progress_.bar(pos_, len_, Progress::BarState::Abandoned);
    } catch (...) {
    }
}

void ProgressBar::inc(uint64_t delta) {
    // Clamped so the position stays within len_: at 8 of 10, an advance of 5 reports 10.
    pos_ = std::min(len_, pos_ + delta);
    progress_.bar(pos_, len_, Progress::BarState::Running);
}

void ProgressBar::finish() {
    if (finished_)
        return;
    // Set before reporting, so if the report throws, the destructor does not send a second closing
    // state.
    finished_ = true;
    progress_.bar(pos_, len_, Progress::BarState::Finished);
}

std::string ProgressBar::render(uint64_t pos, uint64_t len, size_t width) {
    std::string counter = " ";
    counter += std::to_string(pos);
    counter += '/';
    counter += std::to_string(len);
    // Width 20 with " 5/10" leaves 20 - 5 - 1 = 14 cells, 7 of them filled.
    size_t bar = width > counter.size() + 1 ? width - counter.size() - 1 : 1;
    size_t filled = len == 0 ? bar : size_t(double(bar) * double(pos) / double(len));
    return std::string(filled, '#') + std::string(bar - filled, '-') + counter;
}

}  // namespace morvane
