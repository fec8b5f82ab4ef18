/* Marks for callgrind from Python code: zero() empties the counters and dump(label) writes them
 * out under that label. With them one process counts every case of a side, loop by loop, so the
 * interpreter starts and imports cryptography once a side instead of twice a case, which is
 * most of what valgrind spends. benchmarks/callgrind.sh builds this beside the control; outside
 * valgrind zero() and dump() do nothing. A measuring aid only, never installed.
 *
 * settle() is for the allocator. A loop that makes and frees one small object a call (the
 * range's int from 257 on, a result's text) costs some 15 instructions more a call when the
 * object is alone in its pool of pymalloc's, which then goes empty and is set up again every
 * time. Whether it is alone depends on where everything before the loop was put, so an edit to
 * the harness's own source moved a figure by 3 %. settle() leaves every size class's pools
 * that a loop will use with a block in use and the rest free, so that short-lived objects come
 * and go without changing any pool's state. */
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

/* pymalloc's blocks go up to 512 bytes, in classes 8 bytes apart up to 3.7 and 16 from 3.8 on,
 * and its pools are 4 KiB, or 16 KiB from 3.10 on; one block a 4 KiB page is kept in either. */
#define LARGEST_SMALL_BLOCK 512
#define PAGE 4096
#define BYTES_A_CLASS (4 * 16384)

static PyObject *
settle(PyObject *self, PyObject *unused)
{
    (void)self;
    (void)unused;
    static void *blocks[BYTES_A_CLASS / 8];
    /* the pages of the blocks already made, and those a class may find partly used */
    static uintptr_t kept[BYTES_A_CLASS / PAGE + 64];
    for (size_t size = 8; size <= LARGEST_SMALL_BLOCK; size += 8) {
        size_t count = BYTES_A_CLASS / size;
        for (size_t i = 0; i < count; i++) {
            blocks[i] = PyObject_Malloc(size);
            if (blocks[i] == NULL) {
                while (i > 0) {
                    PyObject_Free(blocks[--i]);
                }
                return PyErr_NoMemory();
            }
        }
        /* A page's first block stays allocated for good, so that none of these pools goes
         * empty, and the others are freed, so that none of them is full. */
        size_t pages = 0;
        for (size_t i = 0; i < count; i++) {
            uintptr_t page = (uintptr_t)blocks[i] / PAGE;
            size_t k = 0;
            while (k < pages && kept[k] != page) {
                k++;
            }
            if (k == pages && pages < sizeof kept / sizeof kept[0]) {
                kept[pages++] = page;
            } else {
                PyObject_Free(blocks[i]);
            }
        }
    }
    Py_RETURN_NONE;
}

static PyMethodDef methods[] = {
    {"settle", settle, METH_NOARGS, NULL},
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
