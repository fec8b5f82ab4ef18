// display_time: an amount of seconds as text naming its largest non-zero units.
//
// Every step goes through the interpreter's own operations (floor division, in-place
// subtraction, str.format, rstrip) so that any number type, and any table rebound to
// `intervals`, behaves exactly as the same loop written in Python.
#include "tarnwell.h"

namespace tarnwell {
namespace {

constexpr Trace trace{"tarnwell.display_time", __FILE__};

// Yields the items of `intervals` as a for loop would: exact tuples and lists by index, with
// the length read again at every step, anything else through its iterator.
class Items {
  public:
    int start(PyObject* table) noexcept {
        if (PyTuple_CheckExact(table) || PyList_CheckExact(table)) {
            table_ = Ref::new_ref(table);
            return 0;
        }
        iterator_ = Ref::steal(PyObject_GetIter(table));
        return iterator_ ? 0 : -1;
    }
    // The next item; null at the end (no exception set) or on error (exception set).
    Ref next() noexcept {
        if (iterator_) {
            return Ref::steal(PyIter_Next(iterator_.get()));
        }
        PyObject* table = table_.get();
        if (PyTuple_CheckExact(table)) {
            return Ref::new_ref(index_ < PyTuple_GET_SIZE(table) ? PyTuple_GET_ITEM(table, index_++)
                                                                 : nullptr);
        }
        return Ref::new_ref(index_ < PyList_GET_SIZE(table) ? PyList_GET_ITEM(table, index_++)
                                                            : nullptr);
    }

  private:
    Ref table_;
    Ref iterator_;
    Py_ssize_t index_ = 0;
};

int raise_too_many() {
    PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", Py_ssize_t{2});
    return -1;
}

int raise_need_more(Py_ssize_t found) {
    PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", found,
                 found == 1 ? "" : "s");
    return -1;
}

// name, count = item
int unpack_pair(PyObject* item, Ref& name, Ref& count) {
    if (PyTuple_CheckExact(item) || PyList_CheckExact(item)) {
        const Py_ssize_t size = Py_SIZE(item);
        if (size != 2) {
            return size > 2 ? raise_too_many() : raise_need_more(size);
        }
        PyObject** items = PySequence_Fast_ITEMS(item);
        name = Ref::new_ref(items[0]);
        count = Ref::new_ref(items[1]);
        return 0;
    }
    Ref iterator = Ref::steal(PyObject_GetIter(item));
    if (!iterator) {
        return -1;
    }
    Ref* targets[] = {&name, &count};
    for (Py_ssize_t i = 0; i < 2; ++i) {
        *targets[i] = Ref::steal(PyIter_Next(iterator.get()));
        if (!*targets[i]) {
            return PyErr_Occurred() ? -1 : raise_need_more(i);
        }
    }
    Ref extra = Ref::steal(PyIter_Next(iterator.get()));
    if (extra) {
        return raise_too_many();
    }
    return PyErr_Occurred() ? -1 : 0;
}

// value == 1, with exact ints and floats decided without a comparison call.
int equals_one(PyObject* value) {
    if (PyLong_CheckExact(value)) {
        int overflow;
        return PyLong_AsLongAndOverflow(value, &overflow) == 1 && overflow == 0;
    }
    if (PyFloat_CheckExact(value)) {
        return PyFloat_AS_DOUBLE(value) == 1.0;
    }
    Ref equal = Ref::steal(PyObject_RichCompare(value, k.one, Py_EQ));
    return equal ? PyObject_IsTrue(equal.get()) : -1;
}

// result[:granularity], where None keeps everything.
Py_ssize_t parts_to_keep(PyObject* granularity, Py_ssize_t parts) {
    if (granularity == Py_None) {
        return parts;
    }
    Py_ssize_t keep = PyNumber_AsSsize_t(granularity, PyExc_OverflowError);
    if (keep == -1 && PyErr_Occurred()) {
        return -1;
    }
    if (keep < 0) {
        keep += parts;
    }
    return keep < 0 ? 0 : keep > parts ? parts : keep;
}

}  // namespace

PyObject* display_time(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
    constexpr int head = __LINE__;  // binding errors point at the function's head
    PyObject* arguments[2];
    if (bind_arguments(display_time_signature, args, kwargs, arguments) < 0) {
        return trace.fail(head);
    }
    Ref seconds = Ref::new_ref(arguments[0]);
    PyObject* granularity = arguments[1] != nullptr ? arguments[1] : k.two;

    Ref result = Ref::steal(PyList_New(0));
    if (!result) {
        return trace.fail(__LINE__);
    }
    Ref table = lookup_global(k.intervals);
    if (!table) {
        return trace.fail(__LINE__);
    }
    Items items;
    if (items.start(table.get()) < 0) {
        return trace.fail(__LINE__);
    }
    while (Ref item = items.next()) {
        Ref name, count;
        if (unpack_pair(item.get(), name, count) < 0) {
            return trace.fail(__LINE__);
        }
        Ref value = Ref::steal(PyNumber_FloorDivide(seconds.get(), count.get()));
        if (!value) {
            return trace.fail(__LINE__);
        }
        const int nonzero = PyObject_IsTrue(value.get());
        if (nonzero < 0) {
            return trace.fail(__LINE__);
        }
        if (nonzero == 0) {
            continue;
        }
        Ref taken = Ref::steal(PyNumber_Multiply(value.get(), count.get()));
        if (!taken) {
            return trace.fail(__LINE__);
        }
        seconds = Ref::steal(PyNumber_InPlaceSubtract(seconds.get(), taken.get()));
        if (!seconds) {
            return trace.fail(__LINE__);
        }
        const int one = equals_one(value.get());
        if (one < 0) {
            return trace.fail(__LINE__);
        }
        if (one) {
            name = call_method(k.rstrip, {name.get(), k.s});
            if (!name) {
                return trace.fail(__LINE__);
            }
        }
        Ref part = call_method(k.format, {k.pair_format, value.get(), name.get()});
        if (!part || PyList_Append(result.get(), part.get()) < 0) {
            return trace.fail(__LINE__);
        }
    }
    if (PyErr_Occurred()) {
        return trace.fail(__LINE__);
    }

    const Py_ssize_t keep = parts_to_keep(granularity, PyList_GET_SIZE(result.get()));
    if (keep < 0) {
        return trace.fail(__LINE__);
    }
    if (keep == 0) {
        return Ref::new_ref(process.empty_text).release();
    }
    if (keep < PyList_GET_SIZE(result.get())) {
        result = Ref::steal(PyList_GetSlice(result.get(), 0, keep));
        if (!result) {
            return trace.fail(__LINE__);
        }
    }
    Ref text = Ref::steal(PyUnicode_Join(k.comma_space, result.get()));
    return text ? text.release() : trace.fail(__LINE__);
}

}  // namespace tarnwell
