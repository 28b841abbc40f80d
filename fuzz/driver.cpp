// libFuzzer entry points around an embedded Python interpreter: each input goes to one function of
// fuzz/targets.py, which loads it through the morvane module and runs on what loaded the operations a user would.
// The target handles the exceptions the API documents; any other exception escaping it, like a sanitizer report or
// a crash, is a finding. The target is named by the MORVANE_FUZZ_TARGET environment variable (see fuzz/run).

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

namespace {

PyObject *TARGET = nullptr;
/// A copy of the original standard error: libFuzzer's -close_fd_mask silences the targets' own output, not the
/// reports of their failures.
int REPORT_FD = 2;

[[noreturn]] void fail_with_python_error(const char *what) {
    dprintf(REPORT_FD, "morvane fuzz driver: %s\n", what);
    if (PyErr_Occurred()) {
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        std::string redirect =
            "import os, sys\nsys.stderr = os.fdopen(" + std::to_string(REPORT_FD) + ", 'w', closefd=False)\n";
        PyRun_SimpleString(redirect.c_str());
        PyErr_Restore(type, value, traceback);
        PyErr_Print();
        PyRun_SimpleString("import sys\nsys.stderr.flush()\n");
    }
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    const char *name = std::getenv("MORVANE_FUZZ_TARGET");
    if (!name || !*name) {
        std::fprintf(stderr, "morvane fuzz driver: set MORVANE_FUZZ_TARGET to a function of fuzz/targets.py\n");
        std::exit(2);
    }
    REPORT_FD = dup(2);
    Py_InitializeEx(0);
    PyObject *module = PyImport_ImportModule("targets");
    if (!module)
        fail_with_python_error("cannot import the fuzz targets");
    TARGET = PyObject_GetAttrString(module, name);
    Py_DECREF(module);
    if (!TARGET || !PyCallable_Check(TARGET))
        fail_with_python_error("no such fuzz target");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    PyObject *input = PyBytes_FromStringAndSize(reinterpret_cast<const char *>(data), Py_ssize_t(size));
    if (!input)
        fail_with_python_error("cannot make the input bytes");
    PyObject *result = PyObject_CallOneArg(TARGET, input);
    Py_DECREF(input);
    if (!result)
        fail_with_python_error("the target raised an exception that the API does not document");
    Py_DECREF(result);
    return 0;
}
