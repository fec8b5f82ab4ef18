// display_time: an amount of seconds as text naming its largest non-zero units.
//
// The loop is the one a Python function would run, in the same order: for each pair of
// `intervals`, floor division, a truth test, the product and the in-place subtraction, then the
// comparison with one, rstrip and str.format. Each step goes through the interpreter unless its
// operands are of types whose operations no Python code can change (exact int, float and str);
// for those the step runs in C with the same result. A part whose value and name are both of
// such types is not formatted at once: its text could not differ whenever it was made, so it
// is written only if the granularity keeps it, straight into the returned text.
#include "tarnwell.h"

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

namespace tarnwell {
namespace {

constexpr Trace trace{"tarnwell.display_time", __FILE__};

// A number as the loop holds it: the running `seconds` or one `value`. An exact int within a
// long long and an exact float are kept as C values too, and steps on them run in C; `object`
// is the number as Python code would hold it (the caller's, or what an operation returned),
// null after a step in C until a step through the interpreter needs it.
struct Number {
    enum Kind { integer, real, other };
    Kind kind = other;
    long long integer_value = 0;
    double real_value = 0.0;
    Ref object;

    void assign(Ref number) noexcept {
        PyObject* p = number.get();
        if (PyLong_CheckExact(p) && small_int_value(p, integer_value)) {
            kind = integer;
        } else if (PyFloat_CheckExact(p)) {
            kind = real;
            real_value = PyFloat_AS_DOUBLE(p);
        } else {
            kind = other;
        }
        object = std::move(number);
    }
    void assign(long long value) noexcept {
        kind = integer;
        integer_value = value;
        if (object) {
            object = Ref();
        }
    }
    void assign(double value) noexcept {
        kind = real;
        real_value = value;
        if (object) {
            object = Ref();
        }
    }
    // The number as an object; null with the exception set when it cannot be made.
    PyObject* get() noexcept {
        if (!object) {
            object = Ref::steal(kind == integer ? PyLong_FromLongLong(integer_value)
                                                : PyFloat_FromDouble(real_value));
        }
        return object.get();
    }
};

// --- the walk over `intervals` ----------------------------------------------------------------

// One pair of the table, with what the C steps may assume about it. name and count stay alive
// until the next pair is asked for: Pairs owns them, or the module's own table does.
struct Pair {
    PyObject* name;
    PyObject* count;
    const char* ascii;  // name's bytes, when it is an exact ASCII str
    Py_ssize_t ascii_size;
    Py_ssize_t singular_size;  // ascii_size less the trailing "s" that rstrip("s") drops
    bool small_count;          // count is an exact int within a long long, count_value
    long long count_value;

    // An exact str and an exact int are immutable, and their rstrip, text and arithmetic are
    // the interpreter's own, so their bytes and value stand for them.
    static Pair of(PyObject* name, PyObject* count) noexcept {
        Pair pair{name, count, nullptr, 0, 0, false, 0};
        pair.small_count = PyLong_CheckExact(count) && small_int_value(count, pair.count_value);
        if (PyUnicode_CheckExact(name) && PyUnicode_IS_READY(name) && PyUnicode_IS_ASCII(name)) {
            pair.ascii = reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(name));
            pair.ascii_size = PyUnicode_GET_LENGTH(name);
            pair.singular_size = pair.ascii_size;
            while (pair.singular_size > 0 && pair.ascii[pair.singular_size - 1] == 's') {
                --pair.singular_size;
            }
        }
        return pair;
    }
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
        // Both are owned before anything else runs: a list item can be replaced by any code.
        PyObject** items = PySequence_Fast_ITEMS(item);
        name = Ref::new_ref(items[0]);
        count = Ref::new_ref(items[1]);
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

// The module's own table, made at load and kept for the life of the process, is an exact tuple
// of exact tuples of interned str and exact int: nothing can change it, so what Pair::of finds
// about it is found once and its objects may be borrowed from it at any time.
class ModuleTable {
  public:
    const Pair* pairs() noexcept {
        if (size_ == unknown) {
            size_ = unusable;
            PyObject* table = k.intervals_table;
            const Py_ssize_t size = PyTuple_GET_SIZE(table);
            for (Py_ssize_t i = 0; i < size; ++i) {
                PyObject* pair = PyTuple_GET_ITEM(table, i);
                if (i == capacity || !PyTuple_CheckExact(pair) || PyTuple_GET_SIZE(pair) != 2) {
                    return nullptr;
                }
                pairs_[i] = Pair::of(PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1));
            }
            size_ = size;
        }
        return size_ == unusable ? nullptr : pairs_;
    }

  private:
    static constexpr Py_ssize_t capacity = 8;
    static constexpr Py_ssize_t unknown = -1;
    static constexpr Py_ssize_t unusable = -2;
    Pair pairs_[capacity];
    Py_ssize_t size_ = unknown;
};
ModuleTable module_table;

// `for name, count in intervals`: an exact tuple or list by index, its length read again at
// every step, anything else through its iterator.
class Pairs {
  public:
    int start(Ref table) noexcept {
        if (table.get() == k.intervals_table) {
            known_ = module_table.pairs();
            known_size_ = PyTuple_GET_SIZE(table.get());
        }
        if (known_ == nullptr && !PyTuple_CheckExact(table.get()) &&
            !PyList_CheckExact(table.get())) {
            iterator_ = Ref::steal(PyObject_GetIter(table.get()));
            if (!iterator_) {
                return -1;
            }
        }
        table_ = std::move(table);
        return 0;
    }
    // The next pair; null at the end (no exception set) or on error (exception set).
    const Pair* next() noexcept {
        if (known_ != nullptr) {
            return index_ < known_size_ ? &known_[index_++] : nullptr;
        }
        Ref item = next_item();
        if (!item || unpack_pair(item.get(), name_, count_) < 0) {
            return nullptr;
        }
        current_ = Pair::of(name_.get(), count_.get());
        return &current_;
    }

  private:
    // The next item, owned; null at the end (no exception set) or on error (exception set).
    Ref next_item() noexcept {
        if (iterator_) {
            return Ref::steal(PyIter_Next(iterator_.get()));
        }
        PyObject* table = table_.get();
        if (index_ >= Py_SIZE(table)) {
            return {};
        }
        return Ref::new_ref(PySequence_Fast_ITEMS(table)[index_++]);
    }

    const Pair* known_ = nullptr;
    Py_ssize_t known_size_ = 0;
    Pair current_;
    Ref table_;
    Ref iterator_;
    Ref name_;
    Ref count_;
    Py_ssize_t index_ = 0;
};

// --- value = seconds // count; if value: seconds -= value * count -------------------------------

// Python's int floor division: the quotient rounds towards minus infinity, and the remainder,
// which is what `seconds - value * count` leaves, takes the divisor's sign. The remainder is
// worked out directly because the product can overflow where the remainder cannot. False
// where C cannot follow: a zero divisor, whose error the interpreter words, and LLONG_MIN // -1.
bool floor_divide(long long s, long long c, long long& quotient, long long& remainder) {
    if (static_cast<unsigned long long>(s) <= UINT32_MAX &&
        static_cast<unsigned long long>(c) - 1 < UINT32_MAX) {
        // The usual case, 0 <= s and 0 < c within 32 bits, needs no sign fix and a 32-bit
        // division, several times faster than a 64-bit one; an amount below the unit needs none.
        const auto a = static_cast<std::uint32_t>(s);
        const auto b = static_cast<std::uint32_t>(c);
        if (a < b) {
            quotient = 0;
            return true;
        }
        quotient = a / b;
        remainder = a % b;
        return true;
    }
    if (c == 0 || (c == -1 && s == LLONG_MIN)) {
        return false;
    }
    quotient = s / c;
    remainder = s % c;
    if (remainder != 0 && ((remainder < 0) != (c < 0))) {
        --quotient;
        remainder += c;
    }
    return true;
}

// Python's float floor division, step for step as the interpreter does it (fmod, then the
// quotient corrected for the remainder's sign and snapped to an integral value), so that inf,
// nan and signed zeros come out alike. False for a zero divisor: its message differs between
// CPython versions, so the interpreter raises it.
bool floor_divide(double vx, double wx, double& floordiv) {
    if (wx == 0.0) {
        return false;
    }
    const double mod = std::fmod(vx, wx);
    double div = (vx - mod) / wx;
    if (mod != 0.0 && (wx < 0) != (mod < 0)) {
        div -= 1.0;
    }
    if (div != 0.0) {
        floordiv = std::floor(div);
        if (div - floordiv > 0.5) {
            floordiv += 1.0;
        }
    } else {
        floordiv = std::copysign(0.0, vx / wx);
    }
    return true;
}

// seconds - value * count, rounded twice as the interpreter's separate multiplication and
// subtraction are; `volatile` keeps the compiler from fusing them into one multiply-add.
double remaining(double seconds, double value, double count) {
    volatile double taken = value * count;
    return seconds - taken;
}

// Where doubles are worked out in wider registers (x87 without SSE maths, FLT_EVAL_METHOD 2,
// as on i386 Linux), the C steps above would round at other points than the interpreter's
// float operations do and could differ from them at the edges (a product that overflows to inf
// there stays finite here), so float steps are left to the interpreter on such targets.
#if defined(FLT_EVAL_METHOD) && FLT_EVAL_METHOD != 0
constexpr bool double_steps_in_c = false;
#else
constexpr bool double_steps_in_c = true;
#endif

// A count that `float // count` and `value * count` turn into this same double: an exact
// float, or an exact int that converts without loss.
bool exact_double(const Pair& pair, double& out) {
    if (PyFloat_CheckExact(pair.count)) {
        out = PyFloat_AS_DOUBLE(pair.count);
        return true;
    }
    constexpr long long exact_limit = 1LL << 53;
    if (pair.small_count && pair.count_value >= -exact_limit && pair.count_value <= exact_limit) {
        out = static_cast<double>(pair.count_value);
        return true;
    }
    return false;
}

// The step through the interpreter, each operation as Python code makes it.
int take_generic(Number& seconds, PyObject* count, Number& value) {
    PyObject* amount = seconds.get();
    if (amount == nullptr) {
        return -1;
    }
    Ref quotient = Ref::steal(PyNumber_FloorDivide(amount, count));
    if (!quotient) {
        return -1;
    }
    const int nonzero = PyObject_IsTrue(quotient.get());
    if (nonzero <= 0) {
        return nonzero;
    }
    Ref taken = Ref::steal(PyNumber_Multiply(quotient.get(), count));
    if (!taken) {
        return -1;
    }
    // `amount` is still owned by `seconds`, whatever the calls above ran.
    Ref rest = Ref::steal(PyNumber_InPlaceSubtract(amount, taken.get()));
    if (!rest) {
        return -1;
    }
    seconds.assign(std::move(rest));
    value.assign(std::move(quotient));
    return 1;
}

// 1 with `value` set when it is true, 0 when it is false (seconds is then unchanged), -1 with
// the exception set.
int take_units(Number& seconds, const Pair& pair, Number& value) {
    if (seconds.kind == Number::integer && pair.small_count) {
        long long quotient;
        long long rest;
        if (floor_divide(seconds.integer_value, pair.count_value, quotient, rest)) {
            if (quotient == 0) {
                return 0;
            }
            seconds.assign(rest);
            value.assign(quotient);
            return 1;
        }
    }
    double size;
    double quotient;
    if (double_steps_in_c && seconds.kind == Number::real && exact_double(pair, size) &&
        floor_divide(seconds.real_value, size, quotient)) {
        if (quotient == 0.0) {  // nan is true, as for the interpreter
            return 0;
        }
        seconds.assign(remaining(seconds.real_value, quotient, size));
        value.assign(quotient);
        return 1;
    }
    // Exact ints beyond a long long: divmod gives the quotient and what the subtraction leaves
    // in one long division, and neither runs Python code.
    if ((seconds.kind == Number::integer ||
         (seconds.kind == Number::other && PyLong_CheckExact(seconds.object.get()))) &&
        PyLong_CheckExact(pair.count) && PyObject_IsTrue(pair.count)) {
        PyObject* amount = seconds.get();
        Ref both = Ref::steal(amount != nullptr ? PyNumber_Divmod(amount, pair.count) : nullptr);
        if (!both) {
            return -1;
        }
        Ref quotient_object = Ref::new_ref(PyTuple_GET_ITEM(both.get(), 0));
        if (!PyObject_IsTrue(quotient_object.get())) {
            return 0;
        }
        seconds.assign(Ref::new_ref(PyTuple_GET_ITEM(both.get(), 1)));
        value.assign(std::move(quotient_object));
        return 1;
    }
    return take_generic(seconds, pair.count, value);
}

// --- the text --------------------------------------------------------------------------------

// Whether "{}" of this float is its integer digits and ".0", or inf, -inf or nan. float's text
// is its shortest repr, and for an integral double below 1e16 in magnitude that is the
// integer's own digits: the doubles there are at most 2 apart, so no other string of as few
// digits rounds to it (an integer ending in zeros is even and would be a double of its own).
// Floor division only ever gives such values, or ones of 1e16 and more.
bool plain_float(double value) {
    return std::isnan(value) || std::isinf(value) ||
           (std::fabs(value) < 1e16 && value == std::floor(value));
}

// The digits of a magnitude, written backwards to end at `end`.
void write_digits(unsigned long long magnitude, char* end) {
    do {
        *--end = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
}

Py_ssize_t digit_count(unsigned long long magnitude) {
    Py_ssize_t count = 1;
    for (unsigned long long bound = 10; magnitude >= bound && count < 20; bound *= 10) {
        ++count;
    }
    return count;
}

// An item of `result`. `text` is the part as the interpreter made it; when it is null, the
// part is value's text, one space and the first name_size bytes of the exact ASCII str `name`.
// That form is kept only for an exact int within a long long or a plain float value: "{}"
// writes str() of those, which is what size() and write() give, and nothing that runs later
// can change it.
struct Part {
    Ref text;
    Number value;
    Ref name;
    Py_ssize_t name_size = 0;

    // The value's text is its sign, then its digits and, for a float, ".0"; or a fixed word.
    // The magnitude is taken unsigned, so that LLONG_MIN has one too.
    const char* word() const noexcept {
        if (value.kind == Number::integer || std::isfinite(value.real_value)) {
            return nullptr;
        }
        return std::isnan(value.real_value) ? "nan" : value.real_value < 0 ? "-inf" : "inf";
    }
    bool negative() const noexcept {
        return value.kind == Number::integer ? value.integer_value < 0
                                             : std::signbit(value.real_value) != 0;
    }
    unsigned long long magnitude() const noexcept {
        if (value.kind == Number::integer) {
            const auto bits = static_cast<unsigned long long>(value.integer_value);
            return value.integer_value < 0 ? 0 - bits : bits;
        }
        return static_cast<unsigned long long>(std::fabs(value.real_value));
    }

    Py_ssize_t size() const noexcept {
        const char* fixed = word();
        if (fixed != nullptr) {
            return static_cast<Py_ssize_t>(std::strlen(fixed)) + 1 + name_size;
        }
        const Py_ssize_t point = value.kind == Number::real ? 2 : 0;
        return negative() + digit_count(magnitude()) + point + 1 + name_size;
    }
    // Writes the part at `out`; returns the end.
    char* write(char* out) const noexcept {
        if (const char* fixed = word()) {
            while (*fixed != '\0') {
                *out++ = *fixed++;
            }
        } else {
            *out = '-';
            out += negative();
            const unsigned long long digits = magnitude();
            out += digit_count(digits);
            write_digits(digits, out);
            if (value.kind == Number::real) {
                *out++ = '.';
                *out++ = '0';
            }
        }
        *out++ = ' ';
        std::memcpy(out, PyUnicode_1BYTE_DATA(name.get()), static_cast<size_t>(name_size));
        return out + name_size;
    }
    // The part as a str of its own.
    Ref make_text() const noexcept {
        if (text) {
            return Ref::new_ref(text.get());
        }
        Ref made = Ref::steal(PyUnicode_New(size(), 127));
        if (made) {
            write(reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(made.get())));
        }
        return made;
    }
};

// `result`. The latest parts are kept inline; when more come than fit, the inline ones move
// into a list of str, as in Python, which then holds the earlier parts.
class Parts {
  public:
    Parts() noexcept {}  // the inline parts are made one by one, by add()
    Parts(const Parts&) = delete;
    Parts& operator=(const Parts&) = delete;
    ~Parts() { clear_inline(); }

    Py_ssize_t size() const noexcept {
        return (list_ ? PyList_GET_SIZE(list_.get()) : 0) + inline_size_;
    }

    // result.append(...): a new, empty part to fill in; null with the exception set. The part
    // counts at once, so that whatever it is given is released with the others.
    Part* add() noexcept {
        if (inline_size_ == capacity && move_to_list() < 0) {
            return nullptr;
        }
        return new (&parts_[inline_size_++]) Part;
    }

    // ", ".join(result[:keep]), for 0 < keep <= size()
    PyObject* join(Py_ssize_t keep) noexcept {
        if (!list_) {
            if (keep == 1 && parts_[0].text) {
                return Ref::new_ref(parts_[0].text.get()).release();
            }
            Py_ssize_t size = 2 * (keep - 1);
            bool ascii = true;
            for (Py_ssize_t i = 0; i < keep; ++i) {
                const Part& part = parts_[i];
                if (part.text) {
                    ascii = ascii && PyUnicode_IS_ASCII(part.text.get());
                    size += PyUnicode_GET_LENGTH(part.text.get());
                } else {
                    size += part.size();
                }
            }
            if (ascii) {
                return join_ascii(keep, size);
            }
        }
        if (move_to_list() < 0) {
            return nullptr;
        }
        Ref kept = keep < PyList_GET_SIZE(list_.get())
                       ? Ref::steal(PyList_GetSlice(list_.get(), 0, keep))
                       : Ref::new_ref(list_.get());
        return kept ? PyUnicode_Join(k.comma_space, kept.get()) : nullptr;
    }

  private:
    PyObject* join_ascii(Py_ssize_t keep, Py_ssize_t size) noexcept {
        Ref joined = Ref::steal(PyUnicode_New(size, 127));
        if (!joined) {
            return nullptr;
        }
        char* out = reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(joined.get()));
        for (Py_ssize_t i = 0; i < keep; ++i) {
            if (i > 0) {
                *out++ = ',';
                *out++ = ' ';
            }
            const Part& part = parts_[i];
            if (part.text) {
                const Py_ssize_t length = PyUnicode_GET_LENGTH(part.text.get());
                std::memcpy(out, PyUnicode_1BYTE_DATA(part.text.get()),
                            static_cast<size_t>(length));
                out += length;
            } else {
                out = part.write(out);
            }
        }
        return joined.release();
    }

    // Appends the inline parts to the list, each as a str.
    int move_to_list() noexcept {
        if (!list_) {
            list_ = Ref::steal(PyList_New(0));
            if (!list_) {
                return -1;
            }
        }
        for (Py_ssize_t i = 0; i < inline_size_; ++i) {
            Ref text = parts_[i].make_text();
            if (!text || PyList_Append(list_.get(), text.get()) < 0) {
                return -1;
            }
        }
        clear_inline();
        return 0;
    }

    void clear_inline() noexcept {
        for (Py_ssize_t i = 0; i < inline_size_; ++i) {
            parts_[i].~Part();
        }
        inline_size_ = 0;
    }

    static constexpr Py_ssize_t capacity = 8;
    union {
        Part parts_[capacity];
    };
    Py_ssize_t inline_size_ = 0;
    Ref list_;
};

// value == 1, asked of the value itself when it is not an exact int or float.
int equals_one(const Number& value) {
    switch (value.kind) {
        case Number::integer:
            return value.integer_value == 1;
        case Number::real:
            return value.real_value == 1.0;
        default:
            if (PyLong_CheckExact(value.object.get())) {
                return 0;  // an exact int beyond a long long
            }
            break;
    }
    Ref equal = Ref::steal(PyObject_RichCompare(value.object.get(), k.one, Py_EQ));
    return equal ? PyObject_IsTrue(equal.get()) : -1;
}

// "{} {}".format(value, name) for an exact int beyond a long long and an exact ASCII str name:
// "{}" writes str() of an exact int, which is ASCII. It is made now rather than when the parts
// are joined, because str() of a large enough int fails (sys.set_int_max_str_digits) and that
// error belongs to this step.
Ref big_int_part(PyObject* value, const Pair& pair) {
    Ref digits = Ref::steal(PyObject_Str(value));
    if (!digits) {
        return {};
    }
    const Py_ssize_t length = PyUnicode_GET_LENGTH(digits.get());
    Ref text = Ref::steal(PyUnicode_New(length + 1 + pair.ascii_size, 127));
    if (text) {
        char* out = reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(text.get()));
        std::memcpy(out, PyUnicode_1BYTE_DATA(digits.get()), static_cast<size_t>(length));
        out[length] = ' ';
        std::memcpy(out + length + 1, pair.ascii, static_cast<size_t>(pair.ascii_size));
    }
    return text;
}

// if value == 1: name = name.rstrip("s")
// result.append("{} {}".format(value, name))
int add_part(Parts& result, Number& value, const Pair& pair) {
    const int one = equals_one(value);
    if (one < 0) {
        return -1;
    }
    Part* part = result.add();
    if (part == nullptr) {
        return -1;
    }
    if (pair.ascii != nullptr) {
        if (value.kind == Number::integer ||
            (value.kind == Number::real && plain_float(value.real_value))) {
            // rstrip("s") of an exact str drops its trailing "s"; nothing else can differ.
            const Py_ssize_t size = one ? pair.singular_size : pair.ascii_size;
            part->value.kind = value.kind;
            part->value.integer_value = value.integer_value;
            part->value.real_value = value.real_value;
            part->name = Ref::new_ref(pair.name);
            part->name_size = size;
            return 0;
        }
        if (value.kind == Number::other && PyLong_CheckExact(value.object.get())) {
            part->text = big_int_part(value.object.get(), pair);
            return part->text ? 0 : -1;
        }
    }
    Ref name = Ref::new_ref(pair.name);
    if (one) {
        name = call_method(k.rstrip, {name.get(), k.s});
        if (!name) {
            return -1;
        }
    }
    PyObject* number = value.get();
    if (number == nullptr) {
        return -1;
    }
    part->text = call_method(k.format, {k.pair_format, number, name.get()});
    return part->text ? 0 : -1;
}

// result[:granularity] keeps this many parts; None keeps them all.
Py_ssize_t parts_to_keep(PyObject* granularity, Py_ssize_t parts) {
    if (granularity == Py_None) {
        return parts;
    }
    long long small;
    Py_ssize_t keep;
    if (PyLong_CheckExact(granularity) && small_int_value(granularity, small) &&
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

}  // namespace

PyObject* display_time(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
    constexpr int head = __LINE__;  // binding errors point at the function's head
    Arguments arguments;
    if (bind_arguments(display_time_signature, args, kwargs, arguments) < 0) {
        return trace.fail(head);
    }
    Number seconds;
    seconds.assign(Ref::new_ref(arguments[0]));
    PyObject* granularity = arguments[1] != nullptr ? arguments[1] : k.two;

    Parts result;
    Ref table = lookup_global(k.intervals);
    if (!table) {
        return trace.fail(__LINE__);
    }
    Pairs pairs;
    if (pairs.start(std::move(table)) < 0) {
        return trace.fail(__LINE__);
    }
    Number value;
    while (const Pair* pair = pairs.next()) {
        const int taken = take_units(seconds, *pair, value);
        if (taken < 0) {
            return trace.fail(__LINE__);
        }
        if (taken > 0 && add_part(result, value, *pair) < 0) {
            return trace.fail(__LINE__);
        }
    }
    if (PyErr_Occurred()) {
        return trace.fail(__LINE__);
    }

    const Py_ssize_t keep = parts_to_keep(granularity, result.size());
    if (keep < 0) {
        return trace.fail(__LINE__);
    }
    if (keep == 0) {
        return Ref::new_ref(process.empty_text).release();
    }
    PyObject* text = result.join(keep);
    return text != nullptr ? text : trace.fail(__LINE__);
}

}  // namespace tarnwell
