/* The fixed cost of a call into an extension: functions of the module's calling conventions
 * whose bodies do nothing. benchmarks/callgrind.sh builds this beside its counts, so that each
 * figure of tarnwell's can be read against what the interpreter spends before and after the
 * body runs. It is a measuring aid only and is never installed. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

static PyObject *
with_keywords(PyObject *self, PyObject *args, PyObject *kwargs)
{
    (void)self;
    (void)args;
    (void)kwargs;
    Py_RETURN_NONE;
}

static PyObject *
one_argument(PyObject *self, PyObject *arg)
{
    (void)self;
    (void)arg;
    Py_RETURN_NONE;
}

/* The detour through void (*)(void) says that the cast to the two-argument type is meant. */
#define WITH_KEYWORDS(name) \
    {name, (PyCFunction)(void (*)(void))with_keywords, METH_VARARGS | METH_KEYWORDS, NULL}

static PyMethodDef methods[] = {
    WITH_KEYWORDS("display_time"),
    {"get_password_hash", one_argument, METH_O, NULL},
    WITH_KEYWORDS("gen_auth_token"),
    WITH_KEYWORDS("decrypt_auth_token"),
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module = {
    PyModuleDef_HEAD_INIT, "empty_calls", NULL, -1, methods, NULL, NULL, NULL, NULL,
};

PyMODINIT_FUNC
PyInit_empty_calls(void)
{
    return PyModule_Create(&module);
}
