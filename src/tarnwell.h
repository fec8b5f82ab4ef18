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
//    Ref::new_ref(), which adds the reference.
//  - No borrowed pointer is held across anything that can run Python code, unless its owner
//    provably outlives the use. Python code runs in every call, in rich comparison and hashing,
//    in a dict lookup whose keys are not all exact str, in dict-watcher callbacks, in iteration,
//    in number and sequence operations on other than exact built-in types, and in any decref
//    that may free an object (its finaliser, or a weakref callback). Such code can drop the last
//    reference to whatever the pointer was borrowed from: a list item, a dict value, the
//    caller's keyword dict. Owners that do outlive a call: the argument tuple (immutable, held by
//    the caller for the call), the objects made at load (held for the life of the process), and
//    a Ref of the function's own.
//  - Without the GIL (free-threaded builds) another thread can change a container at any moment,
//    so an item of a dict or list that others can reach is read only as a new reference taken
//    inside the read (dict_item, list_item), or inside the container's CriticalSection.
//  - What the module hands the interpreter to hold borrowed while it may run Python code is the
//    module's own as well: traceback frames get private globals, never the module's namespace,
//    which any caller can change.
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
        if (this != &other) {  // GCOVR_EXCL_BR_LINE: nothing moves a Ref into itself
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
    // What each traceback entry's globals are copied from (see frame_globals); never handed out.
    PyObject* entry_globals = nullptr;
    PyObject* empty_text = nullptr;
    // Whether the module type and its bases (immutable built-in types) lack every attribute name
    // that module_attribute is given.
    bool module_type_lacks_names = false;
};
extern Process process;

// The module's own `intervals` table, largest unit first. It is made from this at load, so
// code that finds that very tuple bound to `intervals` may read it from here.
struct Unit {
    const char* name;
    long seconds;
};
inline constexpr Unit units[] = {
    {"weeks", 604800}, {"days", 86400}, {"hours", 3600}, {"minutes", 60}, {"seconds", 1},
};
inline constexpr Py_ssize_t unit_count = sizeof units / sizeof units[0];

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
    PyObject* module_name;      // "tarnwell"
    PyObject* dunder_name;      // "__name__"
    PyObject* dunder_builtins;  // "__builtins__"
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

// Calls the method `name` of args[0] with the rest of args.
inline Ref call_method(PyObject* name, std::initializer_list<PyObject*> args) noexcept {
    return Ref::steal(vectorcall_method(name, args.begin(), args.size()));
}

// The builtin `name`, or NameError for it.
Ref lookup_builtin(PyObject* name) noexcept;

// Finds a module global the way Python code in the module would: the namespace, then the
// builtins module kept at load. Raises NameError when neither has it.
inline Ref lookup_global(PyObject* name) noexcept {
    Ref value = Ref::steal(dict_item(process.ns, name));
    if (value || PyErr_Occurred()) {
        return value;
    }
    return lookup_builtin(name);
}

// owner.name, for a module global such as `hashes` and one of the attribute names made at load.
Ref module_attribute(PyObject* owner, PyObject* name) noexcept;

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

// The most parameters of a function that binds its own arguments: what a Signature names and
// what Arguments holds.
inline constexpr Py_ssize_t max_parameters = 3;

// The parameters of a function that binds its own positional and keyword arguments. The
// required ones come first; `names` point into k and are filled at load.
struct Signature {
    const char* function;
    Py_ssize_t count;
    Py_ssize_t required;
    PyObject* const* names[max_parameters];
};
// Known where the functions bind, so that binding a call without keywords compiles to a few
// moves.
inline constexpr Signature display_time_signature{
    "display_time", 2, 1, {&k.seconds, &k.granularity, nullptr}};
inline constexpr Signature gen_auth_token_signature{
    "gen_auth_token", 3, 3, {&k.token_data, &k.key, &k.iv}};
inline constexpr Signature decrypt_auth_token_signature{
    "decrypt_auth_token", 3, 3, {&k.data, &k.key, &k.iv}};

// Binding indexes the names and the bound values by parameter up to a signature's count, with
// no check of its own: a signature with more parameters than those arrays hold would write
// past them.
constexpr bool fits_arguments(const Signature& sig) {
    return 0 <= sig.required && sig.required <= sig.count && sig.count <= max_parameters;
}
static_assert(fits_arguments(display_time_signature) && fits_arguments(gen_auth_token_signature) &&
                  fits_arguments(decrypt_auth_token_signature),
              "a signature has more parameters than Signature and Arguments hold");

// The arguments of one call, by parameter: null for an optional parameter given neither way.
// Positional values are borrowed from the argument tuple, which the caller holds for the call;
// keyword values are owned here, because the keyword dict may be the caller's own (f(**d)
// passes it on before 3.9, and any C caller may pass one), which Python code run by the call
// can empty.
struct Arguments {
    PyObject* values[max_parameters];
    Ref held[max_parameters];
    PyObject* operator[](Py_ssize_t i) const noexcept { return values[i]; }
};

int bind_keyword_arguments(const Signature& sig, PyObject* args, PyObject* kwargs,
                           Arguments& bound) noexcept;
int raise_count_error(const Signature& sig, Py_ssize_t given, bool too_many) noexcept;

// Fills `bound` from the arguments of a call. Returns -1 with TypeError set when the arguments
// do not fit. Calls without keywords, the usual ones, are bound here without a call.
inline int bind_arguments(const Signature& sig, PyObject* args, PyObject* kwargs,
                          Arguments& bound) noexcept {
    if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) != 0) {
        return bind_keyword_arguments(sig, args, kwargs, bound);
    }
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    if (nargs > sig.count || nargs < sig.required) {
        return raise_count_error(sig, nargs, nargs > sig.count);
    }
    for (Py_ssize_t i = 0; i < sig.count; ++i) {
        bound.values[i] = i < nargs ? PyTuple_GET_ITEM(args, i) : nullptr;
    }
    return 0;
}

// The functions the module publishes.
PyObject* display_time(PyObject* self, PyObject* args, PyObject* kwargs) noexcept;
PyObject* get_password_hash(PyObject* self, PyObject* password) noexcept;
PyObject* gen_auth_token(PyObject* self, PyObject* args, PyObject* kwargs) noexcept;
PyObject* decrypt_auth_token(PyObject* self, PyObject* args, PyObject* kwargs) noexcept;

}  // namespace tarnwell

#endif  // TARNWELL_H
