/*
 * Draws progress on Python's own streams and carries exceptions raised by Python signal handlers
 * through native code. A bar's first call examines sys.stderr and keeps the result until the bar
 * ends, while the stream itself is looked up again for each write. For interrupts, the installed
 * hook moves the handler's exception into the PENDING pointers, and the translator puts it back
 * once `Interrupted` reaches the binding boundary. Nothing here acquires the interpreter lock, so
 * callers must hold it.
 */
#include "lib/python_progress.hpp"

#include "utils/interrupt.hpp"

namespace morvane::pyb {

namespace {

constexpr auto REDRAW_INTERVAL = std::chrono::milliseconds(50);
constexpr size_t DEFAULT_WIDTH = 80;

/// sys.stdout or sys.stderr as it is now; None when the interpreter has none (pythonw, closed at exit).
py::object stream_object(Progress::Stream stream) {
    return py::module_::import("sys").attr(stream == Progress::Stream::Out ? "stdout" : "stderr");
}

void write_to(const py::object &file, const std::string &text) {
    if (file.is_none())
        return;
    file.attr("write")(py::str(text));
    // A running bar has no newline, so without the flush a buffered stream could hold it back.
    file.attr("flush")();
}

bool is_terminal(const py::object &file) {
    if (file.is_none() || !py::hasattr(file, "isatty"))
        return false;
    try {
        return file.attr("isatty")().cast<bool>();
    } catch (const py::error_already_set &) {
        return false;  // a closed or detached stream
    }
}

size_t terminal_width(const py::object &file) {
    // Streams without a real descriptor, such as a notebook's, raise from fileno() and get the
    // default width; so does a terminal that reports 0 columns.
    try {
        py::object size = py::module_::import("os").attr("get_terminal_size")(file.attr("fileno")());
        size_t columns = size.attr("columns").cast<size_t>();
        return columns > 0 ? columns : DEFAULT_WIDTH;
    } catch (const py::error_already_set &) {
        return DEFAULT_WIDTH;
    }
}

// The exception raised by the signal handler that stopped the running call, kept from the hook (where the core is
// still unwinding and must not run with a Python error set) until the call reaches the boundary.
PyObject *PENDING_TYPE = nullptr, *PENDING_VALUE = nullptr, *PENDING_TRACE = nullptr;

bool python_signals_pending() {
    if (PyErr_CheckSignals() == 0)
        return false;
    // Drops an exception kept earlier but never restored. PyErr_Fetch then hands over ownership of
    // the new one and clears Python's error state.
    Py_XDECREF(PENDING_TYPE);
    Py_XDECREF(PENDING_VALUE);
    Py_XDECREF(PENDING_TRACE);
    PyErr_Fetch(&PENDING_TYPE, &PENDING_VALUE, &PENDING_TRACE);
    return true;
}

}  // namespace

void PythonProgress::write(Stream stream, const std::string &text) { write_to(stream_object(stream), text); }

void PythonProgress::bar(uint64_t pos, uint64_t len, BarState state) {
    if (!active_) {
        py::object err = stream_object(Stream::Err);
        active_ = true;
        terminal_ = is_terminal(err);
        width_ = terminal_ ? terminal_width(err) : DEFAULT_WIDTH;
        // The clock's epoch lies far enough back that the first running call is not throttled.
        last_draw_ = {};
    }
    const auto now = std::chrono::steady_clock::now();
    std::string text;
    switch (state) {
        case BarState::Running:
            // Only real draws move last_draw_: after a draw at 0 ms, calls at 20 and 40 ms return
            // here and one at 60 ms draws.
            if (!terminal_ || now - last_draw_ < REDRAW_INTERVAL)
                return;
            text = "\r" + ProgressBar::render(pos, len, width_);
            break;
        case BarState::Finished:
            text = (terminal_ ? "\r" : "") + ProgressBar::render(pos, len, width_) + "\n";
            active_ = false;
            break;
        case BarState::Abandoned:
            active_ = false;
            if (!terminal_)
                return;
            text = "\n";
            break;
    }
    last_draw_ = now;
    write_to(stream_object(Stream::Err), text);
}

void register_interrupts() {
    set_interrupt_hook(&python_signals_pending);
    // Any other exception leaves the lambda through the rethrow, and pybind11 passes it on to the
    // next translator.
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p)
                std::rethrow_exception(p);
        } catch (const Interrupted &) {
            clear_interrupt();
            restore_interrupt_exception();
        }
    });
}

void restore_interrupt_exception() {
    if (PENDING_TYPE)
        PyErr_Restore(PENDING_TYPE, PENDING_VALUE, PENDING_TRACE);
    else
        PyErr_SetNone(PyExc_KeyboardInterrupt);
    // PyErr_Restore took over the references, so the pointers are cleared without a decref; left
    // set, the next interrupt would release them a second time.
    PENDING_TYPE = PENDING_VALUE = PENDING_TRACE = nullptr;
}

}  // namespace morvane::pyb
