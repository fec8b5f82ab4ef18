/* Marks for callgrind from Python code: zero() empties the counters and dump(label) writes them
 * out under that label. With them one process counts every case of a side, loop by loop, so the
 * interpreter starts and imports cryptography once a side instead of twice a case, which is
 * most of what valgrind spends. benchmarks/callgrind.sh builds this beside the control; outside
 * valgrind both calls do nothing. A measuring aid only, never installed. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <valgrind/callgrind.h>

static PyObject *
zero(PyObject *self, PyObject *unused)
{
    (void)self;
    (void)unused;
    CALLGRIND_ZERO_STATS;
    Py_RETURN_NONE;
}

static PyObject *
dump(PyObject *self, PyObject *label)
{
    (void)self;
    const char *text = PyUnicode_AsUTF8(label);
    if (text == NULL) {
        return NULL;
    }
    CALLGRIND_DUMP_STATS_AT(text);
    Py_RETURN_NONE;
}

static PyMethodDef methods[] = {
    {"zero", zero, METH_NOARGS, NULL},
    {"dump", dump, METH_O, NULL},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module = {
    PyModuleDef_HEAD_INIT, "callgrind_marks", NULL, -1, methods, NULL, NULL, NULL, NULL,
};

PyMODINIT_FUNC
PyInit_callgrind_marks(void)
{
    return PyModule_Create(&module);
}
