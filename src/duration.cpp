// display_time: an amount of seconds as text naming its largest non-zero units.
//
// The loop is the one a Python function would run, in the same order: for each pair of
// `intervals`, floor division, a truth test, the product and the in-place subtraction, then the
// comparison with one, rstrip and str.format, each through the interpreter, so that any number
// type and any table behave as in Python. The module's own table with an exact int or float
// amount is the exception: there every operation is the interpreter's own arithmetic and text
// on immutable values, which no Python code can change or observe, so the same loop runs in C
// and only the parts that the granularity keeps are written, straight into the returned text.
#include "tarnwell.h"

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <utility>

namespace tarnwell {
namespace {

constexpr Trace trace{"tarnwell.display_time", __FILE__};

// result[:granularity] keeps this many parts; None keeps them all. Converted only once every
// part is made, as the slice comes last.
inline Py_ssize_t parts_to_keep(PyObject* granularity, Py_ssize_t parts) {
    if (granularity == Py_None) {
        return parts;
    }
    long long small;
    Py_ssize_t keep;
    if (granularity == k.two) {
        keep = 2;  // the default, made at load
    } else if (PyLong_CheckExact(granularity) && small_int_value(granularity, small) &&
               small >= PY_SSIZE_T_MIN && small <= PY_SSIZE_T_MAX) {
        keep = static_cast<Py_ssize_t>(small);  // what the index conversion gives an exact int
    } else {
        keep = PyNumber_AsSsize_t(granularity, PyExc_OverflowError);
        if (keep == -1 && PyErr_Occurred()) {
            return -1;
        }
    }
    if (keep < 0) {
        keep += parts;
    }
    return keep < 0 ? 0 : keep > parts ? parts : keep;
}

// --- the loop through the interpreter -------------------------------------------------------

int raise_too_many() {
    PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", Py_ssize_t{2});
    return -1;
}

int raise_need_more(Py_ssize_t found) {
    PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", found,
                 found == 1 ? "" : "s");
    return -1;
}

// The size of an exact tuple or list, and its first two items owned when it has two. Both are
// owned before anything else runs: a list item can be replaced by any code, and without the
// GIL by another thread at any moment, so a list is read inside its critical section.
Py_ssize_t take_two(PyObject* sequence, Ref& first, Ref& second) {
    CriticalSection reading(PyList_CheckExact(sequence) ? sequence : nullptr);
    const Py_ssize_t size = Py_SIZE(sequence);
    if (size == 2) {
        PyObject** items = PySequence_Fast_ITEMS(sequence);
        first = Ref::new_ref(items[0]);
        second = Ref::new_ref(items[1]);
    }
    return size;
}

// name, count = item
int unpack_pair(PyObject* item, Ref& name, Ref& count) {
    if (PyTuple_CheckExact(item) || PyList_CheckExact(item)) {
        const Py_ssize_t size = take_two(item, name, count);
        if (size != 2) {
            return size > 2 ? raise_too_many() : raise_need_more(size);
        }
        return 0;
    }
    Ref iterator = Ref::steal(PyObject_GetIter(item));
    if (!iterator) {
        return -1;
    }
    name = Ref::steal(PyIter_Next(iterator.get()));
    if (!name) {
        return PyErr_Occurred() ? -1 : raise_need_more(0);
    }
    count = Ref::steal(PyIter_Next(iterator.get()));
    if (!count) {
        return PyErr_Occurred() ? -1 : raise_need_more(1);
    }
    Ref extra = Ref::steal(PyIter_Next(iterator.get()));
    if (extra) {
        return raise_too_many();
    }
    return PyErr_Occurred() ? -1 : 0;
}

// `for item in intervals`: an exact tuple or list by index, its length read again at every
// step, anything else through its iterator.
class Items {
  public:
    int start(Ref table) noexcept {
        if (!PyTuple_CheckExact(table.get()) && !PyList_CheckExact(table.get())) {
            iterator_ = Ref::steal(PyObject_GetIter(table.get()));
            if (!iterator_) {
                return -1;
            }
        }
        table_ = std::move(table);
        return 0;
    }
    // The next item, owned; null at the end (no exception set) or on error (exception set).
    Ref next() noexcept {
        if (iterator_) {
            return Ref::steal(PyIter_Next(iterator_.get()));
        }
        PyObject* table = table_.get();
        if (PyList_CheckExact(table)) {
            return Ref::steal(list_item(table, index_++));
        }
        if (index_ >= PyTuple_GET_SIZE(table)) {
            return {};
        }
        return Ref::new_ref(PyTuple_GET_ITEM(table, index_++));
    }

  private:
    Ref table_;
    Ref iterator_;
    Py_ssize_t index_ = 0;
};

// value == 1: an exact int or float is equal only to exactly one; anything else is asked.
int equals_one(PyObject* value) {
    if (PyLong_CheckExact(value)) {
        int overflow;
        return PyLong_AsLongAndOverflow(value, &overflow) == 1;
    }
    if (PyFloat_CheckExact(value)) {
        return PyFloat_AS_DOUBLE(value) == 1.0;
    }
    Ref equal = Ref::steal(PyObject_RichCompare(value, k.one, Py_EQ));
    return equal ? PyObject_IsTrue(equal.get()) : -1;
}

// value = seconds // count
// if value:
//     seconds -= value * count
//     if value == 1: name = name.rstrip("s")
//     result.append("{} {}".format(value, name))
int add_part(PyObject* result, Ref& seconds, PyObject* unit_name, PyObject* count) {
    Ref value = Ref::steal(PyNumber_FloorDivide(seconds.get(), count));
    if (!value) {
        return -1;
    }
    const int nonzero = PyObject_IsTrue(value.get());
    if (nonzero <= 0) {
        return nonzero;
    }
    Ref taken = Ref::steal(PyNumber_Multiply(value.get(), count));
    if (!taken) {
        return -1;
    }
    Ref rest = Ref::steal(PyNumber_InPlaceSubtract(seconds.get(), taken.get()));
    if (!rest) {
        return -1;
    }
    seconds = std::move(rest);
    const int one = equals_one(value.get());
    if (one < 0) {
        return -1;
    }
    Ref name = Ref::new_ref(unit_name);
    if (one) {
        name = call_method(k.rstrip, {name.get(), k.s});
        if (!name) {
            return -1;
        }
    }
    Ref part = call_method(k.format, {k.pair_format, value.get(), name.get()});
    return part ? PyList_Append(result, part.get()) : -1;
}

// ", ".join(result[:keep]), for 0 < keep <= len(result)
PyObject* join_parts(PyObject* result, Py_ssize_t keep) {
    Ref kept = keep < PyList_GET_SIZE(result) ? Ref::steal(PyList_GetSlice(result, 0, keep))
                                              : Ref::new_ref(result);
    return kept ? PyUnicode_Join(k.comma_space, kept.get()) : nullptr;
}

// Rows between two checks for pending signals. On 3.11 a row of exact ints costs some 270
// instructions and a check about 50, so checking every row would make a long table a fifth
// slower; every 64th adds about 3 a row, the count included, and an interrupt waits a few
// microseconds.
constexpr Py_ssize_t signal_stride = 64;

PyObject* display_time_through_interpreter(PyObject* amount, PyObject* granularity, Ref table) {
    Ref result = Ref::steal(PyList_New(0));
    if (!result) {
        return trace.fail(__LINE__);
    }
    Items items;
    if (items.start(std::move(table)) < 0) {
        return trace.fail(__LINE__);
    }
    Ref seconds = Ref::new_ref(amount);
    Py_ssize_t rows_to_check = signal_stride;
    while (Ref item = items.next()) {
        // Rows of exact numbers run no Python code, so the interpreter would hold a signal back
        // until a long table ends; its handlers get their turn here, as in the interpreter's own
        // loops. Nothing borrowed is held across them.
        if (--rows_to_check == 0) {
            rows_to_check = signal_stride;
            if (PyErr_CheckSignals() < 0) {
                return trace.fail(__LINE__);
            }
        }
        Ref name;
        Ref count;
        if (unpack_pair(item.get(), name, count) < 0) {
            return trace.fail(__LINE__);
        }
        if (add_part(result.get(), seconds, name.get(), count.get()) < 0) {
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
    PyObject* text = join_parts(result.get(), keep);
    return text != nullptr ? text : trace.fail(__LINE__);
}

// --- the same loop in C, for the module's own table -----------------------------------------

// Where doubles are worked out in wider registers (x87 without SSE maths, FLT_EVAL_METHOD 2,
// as on i386 Linux), C would round at other points than the interpreter's float operations do
// and could differ from them at the edges (a product that overflows to inf there stays finite
// here), so float amounts take the interpreter's loop on such targets.
#if defined(FLT_EVAL_METHOD) && FLT_EVAL_METHOD != 0
constexpr bool double_steps_in_c = false;
#else
constexpr bool double_steps_in_c = true;
#endif

// An exact int or float as the C loop holds it, the running amount or a value: an int within a
// long long or a float as its C value; a larger int is `big`, its object held beside it.
struct Number {
    enum Kind { integer, real, big };
    Kind kind;
    long long integer_value;
    double real_value;
};

// The number of an exact int or float (with its object in `held` when it is big); false for
// any other type.
// Every field of a number read is set, whatever its kind: the running amount changes kind (a
// big int becomes a small one), which the compiler cannot follow.
bool read_number(PyObject* object, Number& number, Ref& held) {
    if (PyLong_CheckExact(object)) {
        number.real_value = 0.0;
        if (small_int_value(object, number.integer_value)) {
            number.kind = Number::integer;
        } else {
            number.kind = Number::big;
            held = Ref::new_ref(object);
        }
        return true;
    }
    if (double_steps_in_c && PyFloat_CheckExact(object)) {
        number = Number{Number::real, 0, PyFloat_AS_DOUBLE(object)};
        return true;
    }
    return false;
}

// Python's float floor division, step for step as the interpreter does it (fmod, then the
// quotient corrected for the remainder's sign and snapped to an integral value), so that inf,
// nan and signed zeros come out alike. The divisor is a unit size, positive. An amount from
// zero up to below it has itself as the remainder, so those steps give a zero quotient.
double floor_divide(double vx, double wx) {
    if (vx >= 0.0 && vx < wx) {
        return std::copysign(0.0, vx);
    }
    const double mod = std::fmod(vx, wx);
    double div = (vx - mod) / wx;
    if (mod != 0.0 && (wx < 0) != (mod < 0)) {
        div -= 1.0;
    }
    // GCOVR_EXCL_START: with a positive divisor only an amount from zero up to below it gives
    // a zero quotient, and that one returned above
    if (div == 0.0) {
        return std::copysign(0.0, vx / wx);
    }
    // GCOVR_EXCL_STOP
    double floordiv = std::floor(div);
    if (div - floordiv > 0.5) {
        floordiv += 1.0;
    }
    return floordiv;
}

// seconds - value * count, rounded twice as the interpreter's separate multiplication and
// subtraction are; `volatile` keeps the compiler from fusing them into one multiply-add.
double remaining(double seconds, double value, double count) {
    volatile double taken = value * count;
    return seconds - taken;
}

// The text of a float too large for the plain form: its repr, as str.format writes it.
Ref float_text(double value) {
    char* text = PyOS_double_to_string(value, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (text == nullptr) {
        return Ref::steal(PyErr_NoMemory());
    }
    Ref made = Ref::steal(PyUnicode_FromString(text));
    PyMem_Free(text);
    return made;
}

// value = seconds // count; if value: seconds -= value * count. For an exact int the
// remainder is what the subtraction leaves, worked out directly because the product can
// overflow where the remainder cannot; for a float both roundings are the interpreter's. A
// value's text is made here only where making it can fail (str() of a huge int is refused
// past the interpreter's digit limit, and that error belongs to this step) or needs the
// interpreter's float repr; every other value is written when the parts are joined. Returns
// 1 with `value` set, 0 when it is false (seconds unchanged), -1 with the exception set.
int take_units(Number& seconds, Ref& big_seconds, Py_ssize_t index, Number& value, Ref& text) {
    const long long count = units[index].seconds;
    if (seconds.kind == Number::integer) {
        long long quotient = seconds.integer_value / count;
        long long rest = seconds.integer_value % count;
        if (rest < 0) {
            --quotient;
            rest += count;
        }
        if (quotient == 0) {
            return 0;
        }
        value.kind = Number::integer;
        value.integer_value = quotient;
        seconds.integer_value = rest;
        return 1;
    }
    if (seconds.kind == Number::real) {
        const auto size = static_cast<double>(count);
        const double quotient = floor_divide(seconds.real_value, size);
        if (quotient == 0.0) {  // nan is true, as for the interpreter
            return 0;
        }
        value.kind = Number::real;
        value.real_value = quotient;
        seconds.real_value = remaining(seconds.real_value, quotient, size);
        if (std::isfinite(quotient) && !(std::fabs(quotient) < 1e16)) {
            text = float_text(quotient);
            return text ? 1 : -1;
        }
        return 1;
    }
    // An exact int beyond a long long: divmod gives the quotient and what the subtraction
    // leaves in one long division. The count is the module table's own int object. A quotient
    // of such an amount by a unit is never zero.
    PyObject* pair = PyTuple_GET_ITEM(k.intervals_table, index);
    Ref both = Ref::steal(PyNumber_Divmod(big_seconds.get(), PyTuple_GET_ITEM(pair, 1)));
    if (!both) {
        return -1;
    }
    Ref big_value;
    read_number(PyTuple_GET_ITEM(both.get(), 0), value, big_value);
    if (big_value) {
        text = Ref::steal(PyObject_Str(big_value.get()));
        if (!text) {
            return -1;
        }
    }
    read_number(PyTuple_GET_ITEM(both.get(), 1), seconds, big_seconds);
    return 1;
}

// Sizes of the unit names, and of them after rstrip("s"), for a value equal to one.
constexpr Py_ssize_t name_size(const char* name, bool singular) {
    Py_ssize_t size = 0;
    while (name[size] != '\0') {
        ++size;
    }
    while (singular && size > 0 && name[size - 1] == 's') {
        --size;
    }
    return size;
}

struct NameSizes {
    Py_ssize_t plural[unit_count];
    Py_ssize_t singular[unit_count];
};

constexpr NameSizes name_sizes() {
    NameSizes sizes{};
    for (Py_ssize_t i = 0; i < unit_count; ++i) {
        sizes.plural[i] = name_size(units[i].name, false);
        sizes.singular[i] = name_size(units[i].name, true);
    }
    return sizes;
}

constexpr NameSizes unit_name_sizes = name_sizes();

// The text that "{} {}".format(value, name) writes for a part whose text was not made at once.
// For an int within a long long, str() is its digits with the sign; for an integral float below
// 1e16 in magnitude, the float's shortest repr is those digits and ".0", as the doubles there
// are at most 2 apart and no shorter string rounds to it (floor division gives only such
// floats, inf, nan, and larger ones whose text was made).
struct ValueText {
    const char* word;  // inf, -inf or nan
    bool negative;
    bool point;
    unsigned long long magnitude;
    Py_ssize_t digits;
    Py_ssize_t size;

    ValueText() noexcept = default;  // left unset: an array of them is filled as it is used
    explicit ValueText(const Number& value) noexcept
        : word(nullptr), negative(false), point(false), magnitude(0), digits(0), size(0) {
        if (value.kind == Number::real && !std::isfinite(value.real_value)) {
            // GCOVR_EXCL_BR_START: floor division by a unit gives no infinity (inf // n is nan)
            word = std::isnan(value.real_value) ? "nan" : value.real_value < 0 ? "-inf" : "inf";
            size = word[0] == '-' ? 4 : 3;
            // GCOVR_EXCL_BR_STOP
            return;
        }
        if (value.kind == Number::integer) {
            negative = value.integer_value < 0;
            const auto bits = static_cast<unsigned long long>(value.integer_value);
            magnitude = negative ? 0 - bits : bits;
        } else {
            negative = std::signbit(value.real_value) != 0;
            magnitude = static_cast<unsigned long long>(std::fabs(value.real_value));
            point = true;
        }
        digits = 1;
        // GCOVR_EXCL_BR_START: no value has 20 digits (a long long has 19, the floats here 16);
        // the bound stops where 10^20 would overflow
        for (unsigned long long bound = 10; magnitude >= bound && digits < 20; bound *= 10) {
            ++digits;
        }
        // GCOVR_EXCL_BR_STOP
        size = negative + digits + (point ? 2 : 0);
    }

    char* write(char* out) const noexcept {
        if (word != nullptr) {
            std::memcpy(out, word, static_cast<size_t>(size));
            return out + size;
        }
        *out = '-';
        out += negative;
        unsigned long long rest = magnitude;
        for (char* digit = out + digits; digit != out;) {
            *--digit = static_cast<char>('0' + rest % 10);
            rest /= 10;
        }
        out += digits;
        if (point) {
            *out++ = '.';
            *out++ = '0';
        }
        return out;
    }
};

bool is_one(const Number& value) {
    return value.kind == Number::integer ? value.integer_value == 1
                                         : value.kind == Number::real && value.real_value == 1.0;
}

PyObject* display_time_in_c(Number& seconds, Ref& big_seconds, PyObject* granularity) {
    // The values first: each unit's, and the unit it belongs to.
    Number values[unit_count];
    Ref texts[unit_count];
    Py_ssize_t unit_of[unit_count];
    Py_ssize_t found = 0;
    for (Py_ssize_t i = 0; i < unit_count; ++i) {
        const int taken = take_units(seconds, big_seconds, i, values[found], texts[found]);
        if (taken < 0) {
            return trace.fail(__LINE__);
        }
        unit_of[found] = i;
        found += taken;
    }
    const Py_ssize_t keep = parts_to_keep(granularity, found);
    if (keep < 0) {
        return trace.fail(__LINE__);
    }
    if (keep == 0) {
        return Ref::new_ref(process.empty_text).release();
    }

    // Then the kept parts, joined by ", " into one text of the size they add up to.
    Py_ssize_t size = 2 * (keep - 1);
    Py_ssize_t name_sizes[unit_count];
    ValueText value_texts[unit_count];
    for (Py_ssize_t j = 0; j < keep; ++j) {
        const Py_ssize_t unit = unit_of[j];
        name_sizes[j] =
            is_one(values[j]) ? unit_name_sizes.singular[unit] : unit_name_sizes.plural[unit];
        if (texts[j]) {
            size += PyUnicode_GET_LENGTH(texts[j].get());
        } else {
            value_texts[j] = ValueText(values[j]);
            size += value_texts[j].size;
        }
        size += 1 + name_sizes[j];
    }
    Ref joined = Ref::steal(PyUnicode_New(size, 127));
    if (!joined) {
        return trace.fail(__LINE__);
    }
    // GCOVR_EXCL_BR_START: 3.7's PyUnicode_1BYTE_DATA asks whether a text is a legacy one,
    // which PyUnicode_New never makes
    char* out = reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(joined.get()));
    // GCOVR_EXCL_BR_STOP
    for (Py_ssize_t j = 0; j < keep; ++j) {
        if (j > 0) {
            *out++ = ',';
            *out++ = ' ';
        }
        if (texts[j]) {
            const Py_ssize_t length = PyUnicode_GET_LENGTH(texts[j].get());
            // GCOVR_EXCL_BR_START: as above, for a text made by str() or PyUnicode_FromString
            std::memcpy(out, PyUnicode_1BYTE_DATA(texts[j].get()), static_cast<size_t>(length));
            // GCOVR_EXCL_BR_STOP
            out += length;
        } else {
            out = value_texts[j].write(out);
        }
        *out++ = ' ';
        std::memcpy(out, units[unit_of[j]].name, static_cast<size_t>(name_sizes[j]));
        out += name_sizes[j];
    }
    return joined.release();
}

}  // namespace

PyObject* display_time(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
    constexpr int head = __LINE__;  // binding errors point at the function's head
    Arguments arguments;
    if (bind_arguments(display_time_signature, args, kwargs, arguments) < 0) {
        return trace.fail(head);
    }
    PyObject* granularity = arguments[1] != nullptr ? arguments[1] : k.two;
    Ref table = lookup_global(k.intervals);
    if (!table) {
        return trace.fail(__LINE__);
    }
    Number seconds;
    Ref big_seconds;
    if (table.get() == k.intervals_table && read_number(arguments[0], seconds, big_seconds)) {
        return display_time_in_c(seconds, big_seconds, granularity);
    }
    return display_time_through_interpreter(arguments[0], granularity, std::move(table));
}

}  // namespace tarnwell
