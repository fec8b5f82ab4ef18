// The module frame: definition, create and execute steps, the namespace, method records,
// argument binding, module-global lookup and traceback entries.
//
// The module loads once per process and into one interpreter only: its values are plain
// process-wide globals, and a second interpreter or a second module object is refused rather
// than given a copy that would share them.
#include "tarnwell.h"

namespace tarnwell {

Process process;
Constants k;

const Signature display_time_signature{"display_time", 2, 1, {&k.seconds, &k.granularity}};
const Signature gen_auth_token_signature{"gen_auth_token", 3, 3, {&k.token_data, &k.key, &k.iv}};
const Signature decrypt_auth_token_signature{"decrypt_auth_token", 3, 3, {&k.data, &k.key, &k.iv}};

namespace {

// Values found by name in a dict, each kept with the dict's stamp, so that the lookups every
// call repeats cost a comparison while the dict is unchanged. The values are borrowed: the dict
// holds them for as long as its stamp stays. Names are the interned constants, each with one
// entry, placed by its address and found again by probing onwards from there.
class Found {
  public:
    PyObject* get(PyObject* name, PyObject* dict) noexcept {
        Entry* entry = find(name);
        return entry != nullptr && entry->dict == dict && entry->stamp == dict_stamp(dict)
                   ? entry->value
                   : nullptr;
    }
    void keep(PyObject* name, PyObject* dict, PyObject* value) noexcept {
        Entry* entry = find(name);
        if (entry != nullptr && watch_dict(dict)) {
            *entry = Entry{name, dict, dict_stamp(dict), value};
        }
    }

  private:
    struct Entry {
        PyObject* name;
        PyObject* dict;
        std::uint64_t stamp;
        PyObject* value;
    };
    // The name's entry, claimed if it has none yet; null only when every entry is taken.
    Entry* find(PyObject* name) noexcept {
        const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(name) >> 4;
        for (std::uintptr_t i = 0; i < capacity; ++i) {
            Entry& entry = entries_[(start + i) % capacity];
            if (entry.name == name) {
                return &entry;
            }
            if (entry.name == nullptr) {
                entry = Entry{name, nullptr, 0, nullptr};
                return &entry;
            }
        }
        return nullptr;
    }

    static constexpr std::uintptr_t capacity = 32;
    Entry entries_[capacity] = {};
};
Found globals_found;
Found attributes_found;

}  // namespace

Ref lookup_global(PyObject* name) noexcept {
    PyObject* value = globals_found.get(name, process.ns);
    if (value != nullptr) {
        return Ref::new_ref(value);
    }
    value = PyDict_GetItemWithError(process.ns, name);
    if (value != nullptr) {
        globals_found.keep(name, process.ns, value);
        return Ref::new_ref(value);
    }
    if (PyErr_Occurred()) {
        return {};
    }
    Ref builtin = Ref::steal(PyObject_GetAttr(process.builtins, name));
    if (!builtin && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    }
    return builtin;
}

Ref attribute_of(PyObject* owner, PyObject* name) noexcept {
    // For an exact module and a name that neither the module type nor object defines (both
    // are immutable), generic attribute lookup returns what the module's dict holds, so a value
    // found there is the attribute; anything else takes the full lookup, __getattr__ included.
    if (PyModule_CheckExact(owner)) {
        PyObject* dict = PyModule_GetDict(owner);
        PyObject* value = attributes_found.get(name, dict);
        if (value != nullptr) {
            return Ref::new_ref(value);
        }
        if (_PyType_Lookup(&PyModule_Type, name) == nullptr) {
            value = PyDict_GetItemWithError(dict, name);
            if (value != nullptr) {
                attributes_found.keep(name, dict, value);
                return Ref::new_ref(value);
            }
            if (PyErr_Occurred()) {
                return {};
            }
        }
    }
    return Ref::steal(PyObject_GetAttr(owner, name));
}

void add_traceback(const char* name, const char* file, int line) noexcept {
    if (process.ns == nullptr) {
        return;  // a frame needs globals; before the namespace is taken there is no entry to add
    }
    // Set the exception aside while the code and frame objects are made, so that neither
    // sees it; should making them fail, the original exception is still the one reported.
    SavedException raised;
    PyCodeObject* code = PyCode_NewEmpty(file, name, line);
    if (code == nullptr) {
        return;
    }
    PyFrameObject* frame = PyFrame_New(PyThreadState_Get(), code, process.ns, nullptr);
    Py_DECREF(code);
    if (frame == nullptr) {
        return;
    }
    raised.restore();
    PyTraceBack_Here(frame);
    Py_DECREF(frame);
}

namespace {

int raise_count_error(const Signature& sig, Py_ssize_t given, bool too_many) {
    const bool exact = sig.required == sig.count;
    const Py_ssize_t expected = too_many ? sig.count : sig.required;
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 sig.function,
                 exact      ? "exactly"
                 : too_many ? "at most"
                            : "at least",
                 expected, expected == 1 ? "" : "s", given);
    return -1;
}

// Index of the parameter a keyword names, or -1. Interned names make identity the usual hit.
Py_ssize_t parameter_index(const Signature& sig, PyObject* keyword) {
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

}  // namespace

int bind_arguments(const Signature& sig, PyObject* args, PyObject* kwargs,
                   PyObject** values) noexcept {
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    if (nargs > sig.count) {
        return raise_count_error(sig, nargs, true);
    }
    for (Py_ssize_t i = 0; i < sig.count; ++i) {
        values[i] = i < nargs ? PyTuple_GET_ITEM(args, i) : nullptr;
    }
    const Py_ssize_t nkwargs = kwargs == nullptr ? 0 : PyDict_GET_SIZE(kwargs);
    if (nkwargs == 0) {
        return nargs < sig.required ? raise_count_error(sig, nargs, false) : 0;
    }

    // Missing required parameters are reported before any stray keyword is looked at.
    Py_ssize_t found = 0;
    for (Py_ssize_t i = nargs; i < sig.count; ++i) {
        values[i] = PyDict_GetItemWithError(kwargs, *sig.names[i]);
        if (values[i] != nullptr) {
            ++found;
        } else if (PyErr_Occurred()) {
            return -1;
        } else if (i < sig.required) {
            return raise_count_error(sig, i, false);
        }
    }
    if (found == nkwargs) {
        return 0;
    }

    // Some keyword is left over: the first offending one, in the dict's order, decides.
    Py_ssize_t pos = 0;
    PyObject* keyword;
    PyObject* value;
    while (PyDict_Next(kwargs, &pos, &keyword, &value)) {
        if (!PyUnicode_Check(keyword)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", sig.function);
            return -1;
        }
        const Py_ssize_t index = parameter_index(sig, keyword);
        if (index >= nargs) {
            // A name matched by text but missed by the hashed lookup (a str subclass key).
            values[index] = value;
        } else if (index >= 0) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                         sig.function, keyword);
            return -1;
        } else {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                         sig.function, keyword);
            return -1;
        }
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

// --- create step ---------------------------------------------------------------------------

int check_interpreter() {
    const std::int64_t current = PyInterpreterState_GetID(current_interpreter());
    if (process.interpreter_id == -1) {
        if (current == -1) {
            return -1;
        }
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

PyObject* create_module(PyObject* spec, PyModuleDef*) noexcept {
    if (check_interpreter() < 0) {
        return nullptr;
    }
    if (process.module != nullptr) {
        // The interpreter forgets the state pointer of whatever module a create step returns
        // (it sets it to null) and its execute step then allocates a fresh one, so handing back
        // the loaded module would leak one block per re-import. Nothing that could fail comes
        // between here and that reset, so the old block can go now.
        PyMem_Free(PyModule_GetState(process.module));
        return Ref::new_ref(process.module).release();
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

int keep_namespace(PyObject* module) {
    Py_XSETREF(process.ns, Ref::new_ref(PyModule_GetDict(module)).release());
    if (process.builtins == nullptr) {
        process.builtins = PyImport_ImportModule("builtins");
        if (process.builtins == nullptr) {
            return -1;
        }
    }
    return PyObject_SetAttrString(module, "__builtins__", process.builtins);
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
        {&k.module_name, "tarnwell"},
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
        if (*t.slot == nullptr && (*t.slot = PyUnicode_InternFromString(t.text)) == nullptr) {
            return -1;
        }
    }
    if (make_constant(k.space_byte, [] { return PyBytes_FromStringAndSize(" ", 1); }) < 0 ||
        make_constant(k.one, [] { return PyLong_FromLong(1); }) < 0 ||
        make_constant(k.two, [] { return PyLong_FromLong(2); }) < 0) {
        return -1;
    }
    return 0;
}

int register_in_sys_modules(PyObject* module) {
    Ref registered = Ref::steal(PyImport_GetModule(k.module_name));
    if (registered) {
        return 0;
    }
    if (PyErr_Occurred()) {
        return -1;
    }
    return PyObject_SetItem(PyImport_GetModuleDict(), k.module_name, module);
}

Ref make_pair(const char* name, long seconds) {
    Ref text = Ref::steal(PyUnicode_InternFromString(name));
    Ref count = Ref::steal(PyLong_FromLong(seconds));
    if (!text || !count) {
        return {};
    }
    return Ref::steal(PyTuple_Pack(2, text.get(), count.get()));
}

Ref make_intervals() {
    Ref pairs[] = {make_pair("weeks", 604800), make_pair("days", 86400), make_pair("hours", 3600),
                   make_pair("minutes", 60), make_pair("seconds", 1)};
    for (const Ref& pair : pairs) {
        if (!pair) {
            return {};
        }
    }
    return Ref::steal(PyTuple_Pack(5, pairs[0].get(), pairs[1].get(), pairs[2].get(),
                                   pairs[3].get(), pairs[4].get()));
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
        if (!function || PyDict_SetItemString(process.ns, record.ml_name, function.get()) < 0) {
            return -1;
        }
    }
    return 0;
}

int fail_load(int line) {
    load_trace.fail(line);
    Py_CLEAR(process.module);
    return -1;
}

int execute_module(PyObject* module) noexcept {
    if (process.module != nullptr) {
        if (process.module == module) {
            return 0;
        }
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'tarnwell' has already been imported. Re-initialisation is not "
                        "supported.");
        return -1;
    }
    if (check_version() < 0 ||
        make_constant(process.empty_text, [] { return PyUnicode_FromStringAndSize("", 0); }) < 0) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_ImportError, "init tarnwell");
        }
        return -1;
    }

    // From here on this is the module; a failure drops it again so that an import can retry.
    process.module = Ref::new_ref(module).release();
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
    if (!test || store(k.test, test.get()) < 0) {
        return fail_load(__LINE__);
    }
    return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create_module)},
    {Py_mod_exec, reinterpret_cast<void*>(execute_module)},
    {0, nullptr},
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
