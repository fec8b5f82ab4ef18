// What the module frame and the function units share: the owning reference, the values made
// at load, module-global lookup, argument binding and traceback entries.
#ifndef TARNWELL_H
#define TARNWELL_H

#include "compat.h"

#include <cstdint>
#include <initializer_list>

namespace tarnwell {

// Ref: the one owner of a strong reference (or of none).
//
// Rules of use:
//  - A PyObject* that a C API call returns as a new reference goes straight into Ref::steal();
//    a null result stays null, with the interpreter's exception already set.
//  - A borrowed pointer (an argument, a container item, a dict lookup) becomes owned only through
//    Ref::new_ref(), which adds the reference. Borrowed pointers stay raw and are not kept past
//    the call, or past whatever they were borrowed from.
//  - release() hands the reference on: to the interpreter as a return value, or to a call that
//    steals it. get() lends the pointer and keeps ownership.
//  - Refs move and never copy, so each reference has one owner, and every early return, on
//    success or failure, drops what the function made without cleanup code of its own.
class Ref {
  public:
    Ref() noexcept = default;
    static Ref steal(PyObject* p) noexcept { return Ref(p); }
    static Ref new_ref(PyObject* p) noexcept {
        Py_XINCREF(p);
        return Ref(p);
    }
    Ref(Ref&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            // Decref last: the old object's destructor may run arbitrary code.
            PyObject* old = p_;
            p_ = other.p_;
            other.p_ = nullptr;
            Py_XDECREF(old);
        }
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { Py_XDECREF(p_); }

    PyObject* get() const noexcept { return p_; }
    PyObject* release() noexcept {
        PyObject* p = p_;
        p_ = nullptr;
        return p;
    }
    explicit operator bool() const noexcept { return p_ != nullptr; }

  private:
    explicit Ref(PyObject* p) noexcept : p_(p) {}
    PyObject* p_ = nullptr;
};

// Process-wide values, written only while the module loads (under the GIL) and kept for the
// life of the process. The module object is the one exception: a load that fails after storing
// it clears it again so that the next import can start over.
struct Process {
    std::int64_t interpreter_id = -1;
    PyObject* module = nullptr;
    PyObject* ns = nullptr;  // the module's namespace
    PyObject* builtins = nullptr;
    PyObject* empty_text = nullptr;
};
extern Process process;

// Interned names, literals and constant tuples, made once at load.
struct Constants {
    // parameter names
    PyObject* seconds;
    PyObject* granularity;
    PyObject* token_data;
    PyObject* data;
    PyObject* key;
    PyObject* iv;
    // module globals and the modules they come from
    PyObject* module_name;  // "tarnwell"
    PyObject* json;
    PyObject* default_backend;
    PyObject* hashes;
    PyObject* Cipher;
    PyObject* algorithms;
    PyObject* modes;
    PyObject* backend_global;  // "_backend"
    PyObject* intervals;
    PyObject* test;  // "__test__"
    PyObject* backends_module;
    PyObject* primitives_module;
    PyObject* ciphers_module;
    // attributes and methods
    PyObject* rstrip;
    PyObject* format;
    PyObject* Hash;
    PyObject* SHA256;
    PyObject* update;
    PyObject* finalize;
    PyObject* hex;
    PyObject* AES;
    PyObject* CBC;
    PyObject* encryptor;
    PyObject* decryptor;
    PyObject* dumps;
    PyObject* encode;
    // literals
    PyObject* s;            // "s"
    PyObject* pair_format;  // "{} {}"
    PyObject* comma_space;  // ", "
    PyObject* utf_8;        // "utf-8"
    PyObject* utf8;         // "utf8"
    PyObject* space_byte;   // b" "
    PyObject* one;          // 1
    PyObject* two;          // 2, the default granularity
    // keyword-name tuples for vectorcall
    PyObject* backend_kwnames;       // ("backend",)
    PyObject* ensure_ascii_kwnames;  // ("ensure_ascii",)
    PyObject* intervals_table;       // the unit table stored as `intervals`
};
extern Constants k;

// Calls through the fastest protocol the running CPython has. args holds the positional
// arguments followed by the values of kwnames, if any.
inline Ref call(PyObject* callable, std::initializer_list<PyObject*> args,
                PyObject* kwnames = nullptr) noexcept {
    size_t nargs = args.size();
    if (kwnames != nullptr) {
        nargs -= static_cast<size_t>(PyTuple_GET_SIZE(kwnames));
    }
    return Ref::steal(vectorcall(callable, args.begin(), nargs, kwnames));
}

// The function that args[0].name would bind, when binding it is all that attribute lookup
// would do: the object's type looks attributes up the generic way, its instances have no dict
// that could hold the name, and the type's attribute is a built-in method descriptor. Calling
// that with the object first is what calling the bound method does; the interpreter's own
// method calls take the same shortcut. Null (no exception set) otherwise.
inline Ref plain_method(PyObject* self, PyObject* name) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    if (type->tp_getattro != PyObject_GenericGetAttr || type->tp_dictoffset != 0) {
        return {};
    }
    PyObject* found = _PyType_Lookup(type, name);
    if (found == nullptr || Py_TYPE(found) != &PyMethodDescr_Type) {
        return {};
    }
    return Ref::new_ref(found);  // held for the call: the call may change the type
}

// Calls the method `name` of args[0] with the rest of args.
inline Ref call_method(PyObject* name, std::initializer_list<PyObject*> args) noexcept {
    Ref method = plain_method(*args.begin(), name);
    if (method) {
        return call(method.get(), args);
    }
    return Ref::steal(vectorcall_method(name, args.begin(), args.size()));
}

// Finds a module global the way Python code in the module would: the namespace, then the
// builtins module kept at load. Raises NameError when neither has it.
Ref lookup_global(PyObject* name) noexcept;

// owner.name for a module global `owner`, as attribute lookup finds it.
Ref attribute_of(PyObject* owner, PyObject* name) noexcept;

// Adds one entry named `name` to the traceback of the exception being raised.
void add_traceback(const char* name, const char* file, int line) noexcept;

// Names the traceback entry that a failing call adds; fail() adds it and returns the null
// result, so a step that fails reads `return trace.fail(__LINE__);`.
class Trace {
  public:
    constexpr Trace(const char* name, const char* file) noexcept : name_(name), file_(file) {}
    PyObject* fail(int line) const noexcept {
        add_traceback(name_, file_, line);
        return nullptr;
    }

  private:
    const char* name_;
    const char* file_;
};

// The parameters of a function that binds its own positional and keyword arguments. The
// required ones come first; `names` point into k and are filled at load.
struct Signature {
    const char* function;
    Py_ssize_t count;
    Py_ssize_t required;
    PyObject* const* names[3];
};
extern const Signature display_time_signature;
extern const Signature gen_auth_token_signature;
extern const Signature decrypt_auth_token_signature;

// Fills values[0 .. sig.count) with borrowed pointers to the arguments, nullptr for an optional
// parameter given neither way. Returns -1 with TypeError set when the arguments do not fit.
int bind_arguments(const Signature& sig, PyObject* args, PyObject* kwargs,
                   PyObject** values) noexcept;

// The functions the module publishes.
PyObject* display_time(PyObject* self, PyObject* args, PyObject* kwargs) noexcept;
PyObject* get_password_hash(PyObject* self, PyObject* password) noexcept;
PyObject* gen_auth_token(PyObject* self, PyObject* args, PyObject* kwargs) noexcept;
PyObject* decrypt_auth_token(PyObject* self, PyObject* args, PyObject* kwargs) noexcept;

}  // namespace tarnwell

#endif  // TARNWELL_H
