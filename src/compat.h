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

// A module's dict. 3.11 made ModuleType.__new__ give every module one; before, a module made by
// __new__ alone has none, PyModule_GetDict returns null for it (and asserts in debug builds),
// and only the generic attribute lookup knows what to raise.
inline PyObject* module_dict(PyObject* exact_module) noexcept {
#if PY_VERSION_HEX >= 0x030B0000
    return PyModule_GetDict(exact_module);
#else
    return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(exact_module) +
                                         PyModule_Type.tp_dictoffset);
#endif
}

// dict[key] as a new reference, or null: with an exception set when the lookup raised one.
// Free-threaded builds (3.13) must take the reference inside the lookup, as another thread may
// replace the value and drop the last reference to it the moment the lookup returns.
inline PyObject* dict_item(PyObject* dict, PyObject* key) noexcept {
#if defined(Py_GIL_DISABLED)
    PyObject* value;
    PyDict_GetItemRef(dict, key, &value);
    return value;
#else
    PyObject* value = PyDict_GetItemWithError(dict, key);
    Py_XINCREF(value);
    return value;
#endif
}

// A module's dict[key] as the generic attribute lookup of the running version reads it. 3.8
// made that lookup pass on errors raised while comparing keys; 3.7's swallows them and goes on
// as if the key were missing (to AttributeError, or to the module's __getattr__), so here a
// failed 3.7 lookup reads as a miss, which the full lookup then repeats and settles.
inline PyObject* module_dict_item(PyObject* dict, PyObject* key) noexcept {
#if PY_VERSION_HEX >= 0x03080000
    return dict_item(dict, key);
#else
    PyObject* value = PyDict_GetItem(dict, key);
    Py_XINCREF(value);
    return value;
#endif
}

// Holds an object's per-object lock for a scope, where free-threaded builds (3.13) need one to
// read a container that other threads may change. With the GIL, the GIL is that lock, and this
// compiles to nothing. No Python code may run inside: the interpreter may suspend the section
// then.
class CriticalSection {
  public:
#if defined(Py_GIL_DISABLED)
    // A null object holds nothing, for a container that only one thread can see.
    explicit CriticalSection(PyObject* object) noexcept : held_(object != nullptr) {
        if (held_) {
            PyCriticalSection_Begin(&section_, object);
        }
    }
    ~CriticalSection() {
        if (held_) {
            PyCriticalSection_End(&section_);
        }
    }
#else
    explicit CriticalSection(PyObject*) noexcept {}
#endif
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

  private:
#if defined(Py_GIL_DISABLED)
    bool held_;
    PyCriticalSection section_;
#endif
};

// A lock of the module's own, for a process-wide table that calls in several threads read and
// fill. Free-threaded builds (3.13) take a PyMutex, which waits with the thread detached, as the
// interpreter's own locks do; with the GIL, the GIL is that lock and this is nothing. No Python
// code may run while it is held.
class ProcessLock {
  public:
#if defined(Py_GIL_DISABLED)
    void lock() noexcept {
        PyMutex_Lock(&mutex_);
    }
    void unlock() noexcept {
        PyMutex_Unlock(&mutex_);
    }

  private:
    PyMutex mutex_{};
#else
    void lock() noexcept {}
    void unlock() noexcept {}
#endif
};

// Holds a ProcessLock for a scope.
class Locked {
  public:
    explicit Locked(ProcessLock& lock) noexcept : lock_(lock) { lock_.lock(); }
    ~Locked() { lock_.unlock(); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

  private:
    ProcessLock& lock_;
};

// list[index] as a new reference, or null past the end (no exception). Without the GIL another
// thread may resize the list or replace the item between the length check and the reference,
// so free-threaded builds read both inside the list's critical section.
inline PyObject* list_item(PyObject* list, Py_ssize_t index) noexcept {
    CriticalSection reading(list);
    if (index >= PyList_GET_SIZE(list)) {
        return nullptr;
    }
    PyObject* item = PyList_GET_ITEM(list, index);
    Py_INCREF(item);
    return item;
}

// Free-threaded builds count the references of an object that several threads use in one
// shared atomic word, and a call that takes and drops such a reference (the function object
// around every call, the `intervals` table at every lookup) makes every core wait for that cache
// line. Objects made at load that live for the process anyway are made immortal there, so their
// counts are never written again; with the GIL this does nothing.
// CPython internals, the one place they are used: 3.15 has PyUnstable_SetImmortal; 3.13 and
// 3.14 have no call for it, but Py_SET_REFCNT given a count past 32 bits by the thread that owns
// the object (its maker, at load) makes it immortal in exactly the way the runtime's own
// objects are, which is what this relies on. Checked on 3.13.15t; 3.14t and 3.15t are only
// compiled here. What it buys on 3.13t: `display_time(3661)` from 8 threads at 5-6x its
// one-thread rate, against 1.1x with the counts left shared.
inline void make_immortal(PyObject* object) noexcept {
#if defined(Py_GIL_DISABLED) && PY_VERSION_HEX >= 0x030F0000
    PyUnstable_SetImmortal(object);
#elif defined(Py_GIL_DISABLED) && SIZEOF_VOID_P > 4
    Py_SET_REFCNT(object, static_cast<Py_ssize_t>(UINT32_MAX) + 1);
#else
    (void)object;
#endif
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
        // GCOVR_EXCL_START: the one caller discards once, what it holds
        if (!held_) {
            return;
        }
        // GCOVR_EXCL_STOP
        held_ = false;
        // Py_CLEAR's tests, for what the one caller holds: an exception that bytearray() raised
        // from C, with a type and a value and before any traceback.
#if PY_VERSION_HEX < 0x030C0000
        Py_CLEAR(type_);  // GCOVR_EXCL_BR_LINE: a type, which outlives its exception
        Py_CLEAR(tb_);    // GCOVR_EXCL_BR_LINE: no traceback yet
#endif
        Py_CLEAR(exc_);  // GCOVR_EXCL_BR_LINE: never null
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

// 3.13 lets a module say whether it needs the GIL; a free-threaded build turns the GIL back
// on for the whole process when a module that does not say so is imported. GIL builds ignore
// the slot and keep only the two that every version has.
#if defined(Py_GIL_DISABLED)
#define TARNWELL_NO_GIL_SLOT {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#else
#define TARNWELL_NO_GIL_SLOT
#endif

// Before 3.9, PyMODINIT_FUNC carried no visibility attribute, so under -fvisibility=hidden the
// entry point would be hidden too; 3.9 added Py_EXPORTED_SYMBOL to it.
#if PY_VERSION_HEX < 0x03090000 && !defined(_WIN32) && defined(__GNUC__)
#define TARNWELL_MODINIT_FUNC extern "C" __attribute__((visibility("default"))) PyObject*
#else
#define TARNWELL_MODINIT_FUNC PyMODINIT_FUNC
#endif

#endif  // TARNWELL_COMPAT_H
