// The module frame: definition, create and execute steps, the namespace, method records,
// argument binding, module-global lookup and traceback entries.
//
// The module loads once per process and into one interpreter only: its values are plain
// process-wide globals, and a second interpreter or a second module object is refused rather
// than given a copy that would share them.
#include "tarnwell.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace tarnwell {

Process process;
Constants k;

Ref lookup_builtin(PyObject* name) noexcept {
    Ref builtin = Ref::steal(PyObject_GetAttr(process.builtins, name));
    if (!builtin && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    }
    return builtin;
}

Ref module_attribute(PyObject* owner, PyObject* name) noexcept {
    // Generic attribute lookup on a module looks in its type first, and then in its dict; where
    // the type has nothing of that name, a value in the dict is the attribute. What the dict
    // lacks takes the full lookup, which also asks the module's __getattr__.
    // A module without a dict (made by ModuleType.__new__ alone, before 3.11) takes the full
    // lookup too, for its own error.
    if (process.module_type_lacks_names && PyModule_CheckExact(owner)) {
        PyObject* dict = module_dict(owner);
        if (dict != nullptr) {
            Ref value = Ref::steal(module_dict_item(dict, name));
            if (value || PyErr_Occurred()) {
                return value;
            }
        }
    }
    return Ref::steal(PyObject_GetAttr(owner, name));
}

namespace {

// The globals of a traceback entry's frame: a dict with the module's name and the builtins
// module kept at load, as the interpreter gives its own C-level entries. Not the namespace: while
// it makes a frame the interpreter holds the globals' `__builtins__` value borrowed and can run
// Python code (key comparisons, a collection), and a caller can put anything in the namespace,
// or rebind `__builtins__` there and free the dict being held. A frame also shows its globals
// to whoever walks the traceback, and whoever has them can change them, so each entry gets a
// dict of its own, which nobody has had the chance to change: a copy of one made at load, which
// is handed to no frame, or before that exists (a load failing that early), one made here.
Ref frame_globals() {
    if (process.entry_globals != nullptr) {
        return Ref::steal(PyDict_Copy(process.entry_globals));
    }
    Ref globals = Ref::steal(PyDict_New());
    if (!globals || PyDict_SetItem(globals.get(), k.dunder_name, k.module_name) < 0 ||
        // GCOVR_EXCL_BR_START: a new dict takes a second item without growing
        (process.builtins != nullptr &&
         PyDict_SetItem(globals.get(), k.dunder_builtins, process.builtins) < 0)) {
        // GCOVR_EXCL_BR_STOP
        return {};
    }
    return globals;
}

// The code objects of the traceback entries, one per place that adds one (its function's name
// and line), made the first time that place fails and kept for the life of the process. A code
// object is immutable and holds nothing of a caller's, so all entries from one place can share
// it; only the frame and its globals have to be new for each. The table is read and filled
// under its lock; the object is made outside it. A place that finds the table full (it has
// room for more than twice the module's 46 places) gets a code object of its own each time.
struct EntryCode {
    const char* name;
    const char* file;
    int line;
    PyObject* code;
};
constexpr std::size_t entry_code_slots = 128;  // a power of two
EntryCode entry_codes[entry_code_slots];
ProcessLock entry_codes_lock;

// The slot holding the code of this place, or the empty one where it belongs; null when the
// table holds neither.
EntryCode* find_entry_code(const char* name, const char* file, int line) {
    std::size_t slot =
        (reinterpret_cast<std::uintptr_t>(name) / 8 + static_cast<std::size_t>(line)) %
        entry_code_slots;
    // GCOVR_EXCL_BR_START: the table never fills; whether two places of one line meet in a
    // probe sequence is the linker's layout; a name belongs to one file
    for (std::size_t probes = 0; probes < entry_code_slots; ++probes) {
        EntryCode& entry = entry_codes[slot];
        if (entry.code == nullptr ||
            (entry.line == line && entry.name == name && entry.file == file)) {
            return &entry;
        }
        slot = (slot + 1) % entry_code_slots;
    }
    // GCOVR_EXCL_BR_STOP
    return nullptr;  // GCOVR_EXCL_LINE: the table never fills
}

Ref entry_code(const char* name, const char* file, int line) {
    {
        Locked reading(entry_codes_lock);
        const EntryCode* found = find_entry_code(name, file, line);
        if (found != nullptr && found->code != nullptr) {  // GCOVR_EXCL_BR_LINE: never full
            return Ref::new_ref(found->code);
        }
    }
    Ref code = Ref::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty(file, name, line)));
    if (!code) {
        return {};
    }
    Locked filling(entry_codes_lock);
    EntryCode* slot = find_entry_code(name, file, line);
    // GCOVR_EXCL_START: the table never fills, and with the GIL nothing between the two looks
    // runs Python code; only another thread without it fills the slot meanwhile
    if (slot == nullptr) {
        return code;
    }
    if (slot->code == nullptr) {  // not made by another thread meanwhile
        // GCOVR_EXCL_STOP
        make_immortal(code.get());
        *slot = EntryCode{name, file, line, Ref::new_ref(code.get()).release()};
    }
    return Ref::new_ref(slot->code);
}

}  // namespace

void add_traceback(const char* name, const char* file, int line) noexcept {
    if (process.ns == nullptr) {
        return;  // a load that fails before the namespace is taken adds no entry
    }
    // Set the exception aside while the frame is made, so that nothing made for it sees it;
    // should making it fail, the original exception is still the one reported.
    SavedException raised;
    Ref code = entry_code(name, file, line);
    if (!code) {
        return;
    }
    Ref globals = frame_globals();
    if (!globals) {
        return;
    }
    Ref frame = Ref::steal(reinterpret_cast<PyObject*>(PyFrame_New(
        PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code.get()), globals.get(), nullptr)));
    if (!frame) {
        return;
    }
    raised.restore();
    PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
}

namespace {

// Writes text or a count into a message being made, and returns where it ends.
char* write_text(char* out, const char* text) {
    const std::size_t size = std::strlen(text);
    return std::copy(text, text + size, out);
}

char* write_count(char* out, Py_ssize_t count) {
    char digits[24];
    char* first = digits + sizeof digits;
    auto rest = static_cast<std::size_t>(count);
    do {
        *--first = static_cast<char>('0' + rest % 10);
        rest /= 10;
    } while (rest != 0);
    const auto size = static_cast<std::size_t>(digits + sizeof digits - first);
    std::memcpy(out, first, size);
    return out + size;
}

}  // namespace

// The message is put together here rather than by PyErr_Format, which spent more on it than the
// rest of a failing call does: its parts are the module's own short ASCII names and two counts.
int raise_count_error(const Signature& sig, Py_ssize_t given, bool too_many) noexcept {
    const bool exact = sig.required == sig.count;
    const Py_ssize_t expected = too_many ? sig.count : sig.required;
    char message[160];  // the longest function name is 18 characters
    char* out = write_text(message, sig.function);
    out = write_text(out, exact      ? "() takes exactly "
                          : too_many ? "() takes at most "
                                     : "() takes at least ");
    out = write_count(out, expected);
    out = write_text(out, expected == 1 ? " positional argument (" : " positional arguments (");
    out = write_count(out, given);
    out = write_text(out, " given)");
    const auto size = static_cast<Py_ssize_t>(out - message);
    Ref text = Ref::steal(PyUnicode_New(size, 127));
    if (text) {
        // GCOVR_EXCL_BR_START: 3.7's PyUnicode_1BYTE_DATA asks whether a text is a legacy one,
        // which PyUnicode_New never makes
        std::memcpy(PyUnicode_1BYTE_DATA(text.get()), message, static_cast<std::size_t>(size));
        // GCOVR_EXCL_BR_STOP
        PyErr_SetObject(PyExc_TypeError, text.get());
    }
    return -1;
}

namespace {

// Index of the parameter a str keyword names, or -1: by identity first, which interned names
// make the usual hit, then by text. Neither runs Python code, not even for a str subclass.
Py_ssize_t parameter_index(const Signature& sig, PyObject* keyword) noexcept {
    for (Py_ssize_t i = 0; i < sig.count; ++i) {
        if (keyword == *sig.names[i]) {
            return i;
        }
    }
    for (Py_ssize_t i = 0; i < sig.count; ++i) {
        if (PyUnicode_Compare(keyword, *sig.names[i]) == 0) {
            return i;
        }
    }
    return -1;
}

// The first keyword that binds nothing decides the error, but only once no required parameter
// is missing; this keeps what it would say. The keyword is owned: without the GIL another thread
// may take it out of a dict that a C caller shares.
struct Offence {
    Ref keyword;
    const char* format = nullptr;
    void note(PyObject* offending, const char* message) noexcept {
        if (!keyword) {
            keyword = Ref::new_ref(offending);
            format = message;
        }
    }
};

// The keywords are walked in the dict's order and matched by name without hashing them, so that
// no key's __hash__ or __eq__ runs while values are being taken from the dict; each value is
// owned as soon as it is taken. Without the GIL the walk holds the dict's critical section,
// which nothing in it can suspend.
void match_keywords(const Signature& sig, PyObject* kwargs, Arguments& bound, Offence& offence) {
    CriticalSection walking(kwargs);
    Py_ssize_t pos = 0;
    PyObject* keyword;
    PyObject* value;
    while (PyDict_Next(kwargs, &pos, &keyword, &value)) {
        if (!PyUnicode_Check(keyword)) {
            offence.note(keyword, "%.200s() keywords must be strings");
            continue;
        }
        const Py_ssize_t index = parameter_index(sig, keyword);
        if (index < 0) {
            offence.note(keyword, "%s() got an unexpected keyword argument '%U'");
        } else if (bound.values[index] != nullptr) {
            offence.note(keyword, "%s() got multiple values for keyword argument '%U'");
        } else {
            bound.held[index] = Ref::new_ref(value);
            bound.values[index] = value;
        }
    }
}

}  // namespace

int bind_keyword_arguments(const Signature& sig, PyObject* args, PyObject* kwargs,
                           Arguments& bound) noexcept {
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    if (nargs > sig.count) {
        return raise_count_error(sig, nargs, true);
    }
    for (Py_ssize_t i = 0; i < sig.count; ++i) {
        bound.values[i] = i < nargs ? PyTuple_GET_ITEM(args, i) : nullptr;
    }
    Offence offence;
    match_keywords(sig, kwargs, bound, offence);
    // Missing required parameters are reported before any stray keyword.
    for (Py_ssize_t i = nargs; i < sig.required; ++i) {
        if (bound.values[i] == nullptr) {
            return raise_count_error(sig, i, false);
        }
    }
    if (offence.keyword) {
        PyErr_Format(PyExc_TypeError, offence.format, sig.function, offence.keyword.get());
        return -1;
    }
    return 0;
}

namespace {

constexpr Trace load_trace{"init tarnwell", __FILE__};

// METH_KEYWORDS entries take three arguments while the record's field has the two-argument
// type; the interpreter calls through the right one by the flags. The detour through void(*)()
// is the portable way to say the cast is meant.
PyCFunction with_keywords(PyObject* (*f)(PyObject*, PyObject*, PyObject*) noexcept) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// The function objects are made from these in the execute step, not published through the
// module definition, so each gets the module's own name whatever name it was imported under.
PyMethodDef function_records[] = {
    {"display_time", with_keywords(display_time), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"get_password_hash", get_password_hash, METH_O, nullptr},
    {"gen_auth_token", with_keywords(gen_auth_token), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"decrypt_auth_token", with_keywords(decrypt_auth_token), METH_VARARGS | METH_KEYWORDS,
     nullptr},
};

extern PyModuleDef module_def;

// Without the GIL two create or execute steps can run at once (the file imported under two
// names from two threads). The load's process-wide values are read and written inside the
// critical section of the module definition, an object that lives as long as the process,
// and nothing in such a stretch runs Python code. With the GIL no such stretch can interleave
// with another, and the section is nothing.
class LoadSection {
  public:
    LoadSection() noexcept : section_(reinterpret_cast<PyObject*>(&module_def)) {}

  private:
    CriticalSection section_;
};

// --- create step ---------------------------------------------------------------------------

int check_interpreter() {
    const std::int64_t current = PyInterpreterState_GetID(current_interpreter());
    if (process.interpreter_id == -1) {
        // GCOVR_EXCL_START: the running interpreter has an id
        if (current == -1) {
            return -1;
        }
        // GCOVR_EXCL_STOP
        process.interpreter_id = current;
        return 0;
    }
    if (current != process.interpreter_id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return -1;
    }
    return 0;
}

// Copies spec.<attribute> to module.<name>; a spec without the attribute is simply skipped.
int copy_spec_attribute(PyObject* spec, PyObject* module, const char* attribute, const char* name,
                        bool none_too) {
    Ref value = Ref::steal(PyObject_GetAttrString(spec, attribute));
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            return -1;
        }
        PyErr_Clear();
        return 0;
    }
    if (value.get() == Py_None && !none_too) {
        return 0;
    }
    return PyObject_SetAttrString(module, name, value.get());
}

// The stored module with a new reference, if there is one.
Ref stored_module() {
    LoadSection loading;
    if (process.module != nullptr) {
        release_module_state(process.module);
    }
    return Ref::new_ref(process.module);
}

PyObject* create_module(PyObject* spec, PyModuleDef*) noexcept {
    {
        LoadSection loading;
        if (check_interpreter() < 0) {
            return nullptr;
        }
    }
    if (Ref stored = stored_module()) {
        return stored.release();
    }
    Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
    if (!name) {
        return nullptr;
    }
    Ref module = Ref::steal(PyModule_NewObject(name.get()));
    if (!module) {
        return nullptr;
    }
    if (copy_spec_attribute(spec, module.get(), "loader", "__loader__", true) < 0 ||
        copy_spec_attribute(spec, module.get(), "origin", "__file__", true) < 0 ||
        copy_spec_attribute(spec, module.get(), "parent", "__package__", true) < 0 ||
        copy_spec_attribute(spec, module.get(), "submodule_search_locations", "__path__", false) <
            0) {
        return nullptr;
    }
    return module.release();
}

// --- execute step --------------------------------------------------------------------------

#ifndef TARNWELL_BUILT_FOR_MAJOR
#define TARNWELL_BUILT_FOR_MAJOR PY_MAJOR_VERSION
#endif
#ifndef TARNWELL_BUILT_FOR_MINOR
#define TARNWELL_BUILT_FOR_MINOR PY_MINOR_VERSION
#endif

// Only the major digit and the first digit of the minor version are compared, so 3.10 reads
// as 3.1; the warning is advisory unless the filters make it an error.
int check_version() {
    char built[4];
    PyOS_snprintf(built, sizeof built, "%d.%d", TARNWELL_BUILT_FOR_MAJOR, TARNWELL_BUILT_FOR_MINOR);
    char running[4];
    PyOS_snprintf(running, sizeof running, "%.3s", Py_GetVersion());
    if (built[0] == running[0] && built[2] == running[2]) {
        return 0;
    }
    return PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                            "compiletime version %s of module '%.100s' does not match runtime "
                            "version %s",
                            built, "tarnwell", running);
}

// Constants are made once: a load retried after a failure finds them already there.
int make_constant(PyObject*& slot, PyObject* (*make)()) {
    if (slot == nullptr) {
        slot = make();
    }
    return slot == nullptr ? -1 : 0;
}

int intern_text(PyObject*& slot, const char* text) {
    if (slot == nullptr) {
        slot = PyUnicode_InternFromString(text);
    }
    return slot == nullptr ? -1 : 0;
}

// The names a traceback entry's frame needs come first, so that every failure from here on
// gets its entry.
int keep_namespace(PyObject* module) {
    if (intern_text(k.dunder_name, "__name__") < 0 ||
        intern_text(k.dunder_builtins, "__builtins__") < 0 ||
        intern_text(k.module_name, "tarnwell") < 0) {
        return -1;
    }
    Py_XSETREF(process.ns, Ref::new_ref(PyModule_GetDict(module)).release());
    if (process.builtins == nullptr) {
        process.builtins = PyImport_ImportModule("builtins");
        if (process.builtins == nullptr) {
            return -1;
        }
    }
    if (process.entry_globals == nullptr) {
        process.entry_globals = frame_globals().release();
        if (process.entry_globals == nullptr) {
            return -1;
        }
    }
    return PyObject_SetAttr(module, k.dunder_builtins, process.builtins);
}

int make_constants() {
    struct Text {
        PyObject** slot;
        const char* text;
    };
    const Text texts[] = {
        {&k.seconds, "seconds"},
        {&k.granularity, "granularity"},
        {&k.token_data, "token_data"},
        {&k.data, "data"},
        {&k.key, "key"},
        {&k.iv, "iv"},
        {&k.json, "json"},
        {&k.default_backend, "default_backend"},
        {&k.hashes, "hashes"},
        {&k.Cipher, "Cipher"},
        {&k.algorithms, "algorithms"},
        {&k.modes, "modes"},
        {&k.backend_global, "_backend"},
        {&k.intervals, "intervals"},
        {&k.test, "__test__"},
        {&k.backends_module, "cryptography.hazmat.backends"},
        {&k.primitives_module, "cryptography.hazmat.primitives"},
        {&k.ciphers_module, "cryptography.hazmat.primitives.ciphers"},
        {&k.rstrip, "rstrip"},
        {&k.format, "format"},
        {&k.Hash, "Hash"},
        {&k.SHA256, "SHA256"},
        {&k.update, "update"},
        {&k.finalize, "finalize"},
        {&k.hex, "hex"},
        {&k.AES, "AES"},
        {&k.CBC, "CBC"},
        {&k.encryptor, "encryptor"},
        {&k.decryptor, "decryptor"},
        {&k.dumps, "dumps"},
        {&k.encode, "encode"},
        {&k.s, "s"},
        {&k.pair_format, "{} {}"},
        {&k.comma_space, ", "},
        {&k.utf_8, "utf-8"},
        {&k.utf8, "utf8"},
    };
    for (const Text& t : texts) {
        if (intern_text(*t.slot, t.text) < 0) {
            return -1;
        }
    }
    // The type is asked through its own attribute lookup, which also sees the metatype's
    // attributes: a name found there only turns the shortcut off.
    process.module_type_lacks_names = true;
    for (PyObject* name : {k.Hash, k.SHA256, k.AES, k.CBC, k.dumps}) {
        Ref found = Ref::steal(PyObject_GetAttr(reinterpret_cast<PyObject*>(&PyModule_Type), name));
        if (found) {
            process.module_type_lacks_names = false;
        } else if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
        } else {
            return -1;
        }
    }
    // GCOVR_EXCL_START: small ints and one-byte bytes are the interpreter's own cached objects,
    // so making them allocates nothing that could fail
    if (make_constant(k.space_byte, [] { return PyBytes_FromStringAndSize(" ", 1); }) < 0 ||
        make_constant(k.one, [] { return PyLong_FromLong(1); }) < 0 ||
        make_constant(k.two, [] { return PyLong_FromLong(2); }) < 0) {
        return -1;
    }
    // GCOVR_EXCL_STOP
    return 0;
}

// Whether this load added the module to sys.modules under its own name, so that a failed load
// takes out what it put there and nothing else.
bool registered_here = false;

int register_in_sys_modules(PyObject* module) {
    Ref registered = Ref::steal(PyImport_GetModule(k.module_name));
    if (registered) {
        return 0;
    }
    if (PyErr_Occurred() || PyObject_SetItem(PyImport_GetModuleDict(), k.module_name, module) < 0) {
        return -1;
    }
    registered_here = true;
    return 0;
}

// Removes the entry this load added, if it still holds this module: an import under a package
// name removes only that name when the load fails, and a later load would otherwise find the
// half-made module registered and keep it. Any failure here gives way to the load's own error.
void unregister_failed_module(PyObject* module) {
    if (!registered_here) {
        return;
    }
    registered_here = false;
    SavedException raised;
    // The entry is read from the dict itself: PyImport_GetModule also asks the module's spec
    // whether it is still initialising, which can fail (its _initializing raising, from 3.13;
    // an allocation failing) and would leave the half-made module registered.
    PyObject* modules = PyImport_GetModuleDict();
    Ref registered = Ref::steal(dict_item(modules, k.module_name));
    if (registered.get() == module) {
        PyObject_DelItem(modules, k.module_name);
    }
}

// The table lives for the process and every call reads it, so it is made immortal with all it
// holds (see make_immortal).
Ref make_pair(const Unit& unit) {
    Ref text = Ref::steal(PyUnicode_InternFromString(unit.name));
    Ref count = Ref::steal(PyLong_FromLong(unit.seconds));
    if (!text || !count) {
        return {};
    }
    make_immortal(count.get());  // the text is interned, and interned texts are immortal there
    Ref pair = Ref::steal(PyTuple_Pack(2, text.get(), count.get()));
    if (pair) {
        make_immortal(pair.get());
    }
    return pair;
}

Ref make_intervals() {
    Ref table = Ref::steal(PyTuple_New(unit_count));
    if (!table) {
        return {};
    }
    for (Py_ssize_t i = 0; i < unit_count; ++i) {
        Ref pair = make_pair(units[i]);
        if (!pair) {
            return {};
        }
        PyTuple_SET_ITEM(table.get(), i, pair.release());
    }
    make_immortal(table.get());
    return table;
}

Ref make_kwnames(const char* name) {
    Ref text = Ref::steal(PyUnicode_InternFromString(name));
    return text ? Ref::steal(PyTuple_Pack(1, text.get())) : Ref();
}

int make_constant_tuples() {
    if (make_constant(k.intervals_table, [] { return make_intervals().release(); }) < 0 ||
        make_constant(k.backend_kwnames, [] { return make_kwnames("backend").release(); }) < 0 ||
        make_constant(k.ensure_ascii_kwnames,
                      [] { return make_kwnames("ensure_ascii").release(); }) < 0) {
        return -1;
    }
    return 0;
}

int store(PyObject* name, PyObject* value) {
    return PyDict_SetItem(process.ns, name, value);
}

// `import name` or `from name import names...`, absolute, with the namespace as globals and a
// fresh dict as locals, each imported name stored as soon as it is read.
int import_names(PyObject* name, std::initializer_list<PyObject*> names) {
    Ref locals = Ref::steal(PyDict_New());
    Ref fromlist = Ref::steal(PyList_New(static_cast<Py_ssize_t>(names.size())));
    if (!locals || !fromlist) {
        return -1;
    }
    Py_ssize_t i = 0;
    for (PyObject* n : names) {
        PyList_SET_ITEM(fromlist.get(), i++, Ref::new_ref(n).release());
    }
    Ref module = Ref::steal(
        PyImport_ImportModuleLevelObject(name, process.ns, locals.get(), fromlist.get(), 0));
    if (!module) {
        return -1;
    }
    if (names.size() == 0) {
        return store(name, module.get());
    }
    for (PyObject* n : names) {
        Ref value = Ref::steal(PyObject_GetAttr(module.get(), n));
        if (!value) {
            if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
                PyErr_Format(PyExc_ImportError, "cannot import name %S", n);
            }
            return -1;
        }
        if (store(n, value.get()) < 0) {
            return -1;
        }
    }
    return 0;
}

int make_backend() {
    Ref factory = lookup_global(k.default_backend);
    if (!factory) {
        return -1;
    }
    Ref backend = call(factory.get(), {});
    return backend ? store(k.backend_global, backend.get()) : -1;
}

int make_functions() {
    for (PyMethodDef& record : function_records) {
        Ref function = Ref::steal(PyCFunction_NewEx(&record, nullptr, k.module_name));
        if (!function) {
            return -1;
        }
        // Every call of a function takes a reference to it; see make_immortal.
        make_immortal(function.get());
        if (PyDict_SetItemString(process.ns, record.ml_name, function.get()) < 0) {
            return -1;
        }
    }
    return 0;
}

int fail_load(int line) {
    load_trace.fail(line);
    unregister_failed_module(process.module);
    Ref dropped;
    {
        LoadSection loading;
        dropped = Ref::steal(process.module);
        process.module = nullptr;
    }
    return -1;
}

// A successful execute step happens once per process: step one, and again after anything
// before the module is stored that can run Python code (the version warning can: a filter or a
// replaced showwarning may load the module meanwhile). 1: this module is the stored one; 0:
// none is stored; -1: another is (RuntimeError set).
int refuse_second_module(PyObject* module) {
    if (process.module == nullptr) {
        return 0;
    }
    if (process.module == module) {
        return 1;
    }
    PyErr_SetString(PyExc_RuntimeError,
                    "Module 'tarnwell' has already been imported. Re-initialisation is not "
                    "supported.");
    return -1;
}

// Steps 3 and 4 in one stretch, so that of two loads that got this far only one stores its
// module: 0 when this call stored it, otherwise as refuse_second_module, or -1 on failure.
int store_module(PyObject* module) {
    LoadSection loading;
    // GCOVR_EXCL_START: the empty text is the interpreter's singleton; nothing is allocated
    if (make_constant(process.empty_text, [] { return PyUnicode_FromStringAndSize("", 0); }) < 0) {
        return -1;
    }
    // GCOVR_EXCL_STOP
    const int stored = refuse_second_module(module);
    if (stored == 0) {
        process.module = Ref::new_ref(module).release();
    }
    return stored;
}

// Steps 4 to 8, once this module is stored: a failure drops it again so that an import can
// retry.
int run_module_statements(PyObject* module) {
    if (keep_namespace(module) < 0) {
        return fail_load(__LINE__);
    }
    if (make_constants() < 0) {
        return fail_load(__LINE__);
    }
    if (register_in_sys_modules(module) < 0) {
        return fail_load(__LINE__);
    }
    if (make_constant_tuples() < 0) {
        return fail_load(__LINE__);
    }
    if (import_names(k.json, {}) < 0) {
        return fail_load(__LINE__);
    }
    if (import_names(k.backends_module, {k.default_backend}) < 0) {
        return fail_load(__LINE__);
    }
    if (import_names(k.primitives_module, {k.hashes}) < 0) {
        return fail_load(__LINE__);
    }
    if (import_names(k.ciphers_module, {k.Cipher, k.algorithms, k.modes}) < 0) {
        return fail_load(__LINE__);
    }
    if (make_backend() < 0) {
        return fail_load(__LINE__);
    }
    if (store(k.intervals, k.intervals_table) < 0) {
        return fail_load(__LINE__);
    }
    if (make_functions() < 0) {
        return fail_load(__LINE__);
    }
    Ref test = Ref::steal(PyDict_New());
    // GCOVR_EXCL_BR_START: the dict comes from the free list, which the load's own imports
    // refill (each drops the locals dict it was given) after any sweep has emptied it
    if (!test || store(k.test, test.get()) < 0) {
        // GCOVR_EXCL_BR_STOP
        return fail_load(__LINE__);
    }
    return 0;
}

int execute_module(PyObject* module) noexcept {
    int stored;
    {
        LoadSection loading;
        stored = refuse_second_module(module);
    }
    if (stored == 0) {
        stored = check_version() < 0 ? -1 : store_module(module);
        if (stored == 0) {
            return run_module_statements(module);
        }
    }
    if (stored > 0) {
        return 0;
    }
    // GCOVR_EXCL_START: every step that fails here has set its exception
    if (!PyErr_Occurred()) {
        PyErr_SetString(PyExc_ImportError, "init tarnwell");
    }
    // GCOVR_EXCL_STOP
    return -1;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create_module)},
    {Py_mod_exec, reinterpret_cast<void*>(execute_module)},
    TARNWELL_NO_GIL_SLOT{0, nullptr},
};

PyMethodDef no_methods[] = {{nullptr, nullptr, 0, nullptr}};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "tarnwell", nullptr, 0,       no_methods,
    module_slots,          nullptr,    nullptr, nullptr,
};

}  // namespace
}  // namespace tarnwell

TARNWELL_MODINIT_FUNC PyInit_tarnwell() {
    return PyModuleDef_Init(&tarnwell::module_def);
}
