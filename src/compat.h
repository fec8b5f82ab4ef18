// Differences between the CPython C APIs that tarnwell builds against (3.7 to 3.15).
// One gate per difference; each says which release changed what. Nothing else in the
// sources tests PY_VERSION_HEX.
#ifndef TARNWELL_COMPAT_H
#define TARNWELL_COMPAT_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <frameobject.h>

#include <cstdint>

namespace tarnwell {

// 3.9 made PyInterpreterState_Get() public; before, the thread state's interp field was the way.
inline PyInterpreterState* current_interpreter() noexcept {
#if PY_VERSION_HEX >= 0x03090000
    return PyInterpreterState_Get();
#else
    return PyThreadState_Get()->interp;
#endif
}

// 3.8 introduced vectorcall as _PyObject_Vectorcall, 3.9 published it as PyObject_Vectorcall
// together with the "args[-1] is writable" offset flag for 3.8 onwards; 3.7 only has
// _PyObject_FastCallKeywords, which takes the same stack and keyword names but a plain count.
#if PY_VERSION_HEX >= 0x03080000
constexpr size_t vectorcall_offset = PY_VECTORCALL_ARGUMENTS_OFFSET;
#else
constexpr size_t vectorcall_offset = 0;
#endif

inline PyObject* vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                            PyObject* kwnames) noexcept {
#if PY_VERSION_HEX >= 0x03090000
    return PyObject_Vectorcall(callable, args, nargsf, kwnames);
#elif PY_VERSION_HEX >= 0x03080000
    return _PyObject_Vectorcall(callable, args, nargsf, kwnames);
#else
    return _PyObject_FastCallKeywords(callable, args, static_cast<Py_ssize_t>(nargsf), kwnames);
#endif
}

// 3.9 added PyObject_VectorcallMethod, which skips making a bound method; earlier versions
// fetch the attribute and call it.
inline PyObject* vectorcall_method(PyObject* name, PyObject* const* args, size_t nargs) noexcept {
#if PY_VERSION_HEX >= 0x03090000
    return PyObject_VectorcallMethod(name, args, nargs, nullptr);
#else
    PyObject* method = PyObject_GetAttr(args[0], name);
    if (method == nullptr) {
        return nullptr;
    }
    PyObject* result = vectorcall(method, args + 1, nargs - 1, nullptr);
    Py_DECREF(method);
    return result;
#endif
}

// Frees the state block of a module that a create step is about to hand back. The interpreter
// sets the state pointer of whatever module a create step returns to null, and its execute step
// then allocates a fresh block, so the old one would leak at every re-import of the loaded
// module. Only that reset makes the free safe, and it was checked to happen in CPython 3.7 to
// 3.15; for any later version the block is left alone (a small leak, never a double free)
// until the reset is checked there too.
inline void release_module_state(PyObject* module) noexcept {
#if PY_VERSION_HEX < 0x03100000
    PyMem_Free(PyModule_GetState(module));
#else
    (void)module;
#endif
}

// The value of an exact int, when it fits a long long. From 3.12 an int of one internal digit
// says so through PyUnstable_Long_IsCompact and gives its value with _CompactValue, inline,
// which is what the interpreter's own arithmetic reads first; other ints, and every int before
// 3.12, take the conversion call.
inline bool small_int_value(PyObject* exact_int, long long& value) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    PyLongObject* number = reinterpret_cast<PyLongObject*>(exact_int);
    if (PyUnstable_Long_IsCompact(number)) {
        value = PyUnstable_Long_CompactValue(number);
        return true;
    }
#endif
    int overflow;
    value = PyLong_AsLongLongAndOverflow(exact_int, &overflow);
    return overflow == 0;
}

// 3.12 stores the raised exception as one object and deprecated PyErr_Fetch/PyErr_Restore.
class SavedException {
  public:
    SavedException() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
        exc_ = PyErr_GetRaisedException();
#else
        PyErr_Fetch(&type_, &exc_, &tb_);
#endif
    }
    SavedException(const SavedException&) = delete;
    SavedException& operator=(const SavedException&) = delete;
    // Puts the exception back as the current one, replacing any raised meanwhile.
    void restore() noexcept {
        if (!held_) {
            return;
        }
        held_ = false;
#if PY_VERSION_HEX >= 0x030C0000
        PyErr_SetRaisedException(exc_);
#else
        PyErr_Restore(type_, exc_, tb_);
        type_ = tb_ = nullptr;
#endif
        exc_ = nullptr;
    }
    // Drops the exception, leaving whatever is raised now as the current one.
    void discard() noexcept {
        if (!held_) {
            return;
        }
        held_ = false;
#if PY_VERSION_HEX < 0x030C0000
        Py_CLEAR(type_);
        Py_CLEAR(tb_);
#endif
        Py_CLEAR(exc_);
    }
    ~SavedException() {
        restore();
    }

  private:
#if PY_VERSION_HEX < 0x030C0000
    PyObject* type_ = nullptr;
    PyObject* tb_ = nullptr;
#endif
    PyObject* exc_ = nullptr;
    bool held_ = true;
};

}  // namespace tarnwell

// Before 3.9, PyMODINIT_FUNC carried no visibility attribute, so under -fvisibility=hidden the
// entry point would be hidden too; 3.9 added Py_EXPORTED_SYMBOL to it.
#if PY_VERSION_HEX < 0x03090000 && !defined(_WIN32) && defined(__GNUC__)
#define TARNWELL_MODINIT_FUNC extern "C" __attribute__((visibility("default"))) PyObject*
#else
#define TARNWELL_MODINIT_FUNC PyMODINIT_FUNC
#endif

#endif  // TARNWELL_COMPAT_H
