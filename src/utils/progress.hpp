#pragma once

#include <cstdint>
#include <string>

namespace morvane {

// Progress of long work. The core never prints: it is handed a `Progress` and reports through it, and the
// embedder decides where text goes (the Python module writes to sys.stdout / sys.stderr under the interpreter lock,
// so redirection and notebooks see it). Report only from the calling thread, never from inside an OpenMP region's
// workers: gather counts there and report after the region, or from thread 0 between items.
//
// How a loop uses this:
//     void long_work(..., Progress &progress = Progress::none()) {
//         progress.write(Progress::Stream::Err, "Doing things\n");
//         ProgressBar bar(progress, items.size());
//         for (auto &item : items) {
//             poll();          // utils/interrupt.hpp: lets Ctrl-C stop the loop
//             bar.inc();
//             ...
//         }
//         bar.finish();        // left on screen in its final state; a bar destroyed unfinished is abandoned
//     }

/// Where long work reports. The default implementation discards everything.
class Progress {
  public:
    enum class Stream { Out, Err };
    enum class BarState {
        /// Still advancing: draw when convenient (a terminal redraws in place now and then, a log waits).
        Running,
        /// Done: draw the final state followed by a line break.
        Finished,
        /// Given up (a failure or an interrupt): end the line on a terminal, draw nothing elsewhere.
        Abandoned,
    };

    virtual ~Progress() = default;
    /// Text (usually whole lines) for the given stream.
    virtual void write(Stream, const std::string &) {}
    /// The state of the one bar on standard error: `pos` of `len` steps.
    virtual void bar(uint64_t /*pos*/, uint64_t /*len*/, BarState) {}

    /// A sink that discards everything: the default of every operation that reports.
    static Progress &none();
};

/// A progress bar reported through a Progress; see the example above.
class ProgressBar {
  public:
    ProgressBar(Progress &progress, uint64_t len);
    ~ProgressBar();
    ProgressBar(const ProgressBar &) = delete;
    ProgressBar &operator=(const ProgressBar &) = delete;

    void inc(uint64_t delta = 1);
    /// Reports the final state; later calls do nothing.
    void finish();

    /// The line drawn for `pos` of `len` in `width` columns, in the look "{wide_bar} {pos}/{len}" (the bar takes
    /// what the counter leaves, and one column stays free so that a terminal never wraps the line).
    static std::string render(uint64_t pos, uint64_t len, size_t width);

  private:
    Progress &progress_;
    uint64_t len_;
    uint64_t pos_ = 0;
    bool finished_ = false;
};

}  // namespace morvane
