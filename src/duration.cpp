// display_time: an amount of seconds as text naming its largest non-zero units.
//
// The loop is the one a Python function would run: floor division, in-place subtraction,
// rstrip and str.format through the interpreter, so that any number type, and any table
// rebound to `intervals`, behaves exactly as the same loop written in Python. Where the operands
// are of types whose operations no Python code can change (exact int, float and str), the same
// steps run in C with the same results and the text is written straight into one buffer; any
// other operand, and every error, goes through the interpreter's own operations.
#include "tarnwell.h"

#include <cfloat>
#include <climits>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <utility>

namespace tarnwell {
namespace {

constexpr Trace trace{"tarnwell.display_time", __FILE__};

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

// What the fast paths may assume about one pair of the table.
struct Facts {
    bool small_count = false;  // count is an exact int within a long long, count_value
    long long count_value = 0;
    const char* ascii = nullptr;  // name is an exact ASCII str with these bytes
    size_t ascii_size = 0;

    // An exact str is immutable and its rstrip and "{}" text are str's own, so its bytes stand
    // for it; the same holds for an exact int and its value.
    static Facts of(PyObject* name, PyObject* count) noexcept {
        Facts facts;
        facts.small_count = PyLong_CheckExact(count) && small_int_value(count, facts.count_value);
        if (PyUnicode_CheckExact(name) && PyUnicode_IS_READY(name) && PyUnicode_IS_ASCII(name)) {
            facts.ascii = reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(name));
            facts.ascii_size = static_cast<size_t>(PyUnicode_GET_LENGTH(name));
        }
        return facts;
    }
};

// One pair of the table. name and count are borrowed: from the module's table, which holds
// them for the life of the process, or from the references unpacking made. The facts hold for
// them as unpacked.
struct Unit {
    Unit() noexcept = default;
    Unit(const Unit&) = delete;
    Unit& operator=(const Unit&) = delete;

    PyObject* name = nullptr;
    PyObject* count = nullptr;
    const Facts* facts = nullptr;
    Ref held_name;
    Ref held_count;
    Facts own_facts;
};

// The module's own table is a tuple of pairs of exact str and int, made at load and kept for
// the life of the process, none of which anything can change: its facts are found once.
class DefaultTable {
  public:
    const Facts* facts(PyObject* table) noexcept {
        if (table != k.intervals_table) {
            return nullptr;
        }
        if (size_ < 0) {
            const Py_ssize_t size = PyTuple_GET_SIZE(table);
            if (size > max_size) {
                return nullptr;
            }
            for (Py_ssize_t i = 0; i < size; ++i) {
                PyObject* pair = PyTuple_GET_ITEM(table, i);
                if (!PyTuple_CheckExact(pair) || PyTuple_GET_SIZE(pair) != 2) {
                    return nullptr;
                }
                facts_[i] = Facts::of(PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1));
            }
            size_ = size;
        }
        return facts_;
    }

  private:
    static constexpr Py_ssize_t max_size = 8;
    Facts facts_[max_size];
    Py_ssize_t size_ = -1;
};
DefaultTable default_table;

// Yields the pairs of `intervals` as `for name, count in intervals` would: exact tuples and
// lists by index, with the length read again at every step, anything else through its
// iterator; each item unpacked into exactly two values.
class Items {
  public:
    int start(PyObject* table) noexcept {
        known_ = default_table.facts(table);
        if (PyTuple_CheckExact(table) || PyList_CheckExact(table)) {
            table_ = Ref::new_ref(table);
            return 0;
        }
        iterator_ = Ref::steal(PyObject_GetIter(table));
        return iterator_ ? 0 : -1;
    }
    // 1 with the next pair in `unit`, 0 at the end, -1 with the exception set.
    int next(Unit& unit) noexcept {
        if (known_ != nullptr) {
            if (index_ == PyTuple_GET_SIZE(table_.get())) {
                return 0;
            }
            PyObject* pair = PyTuple_GET_ITEM(table_.get(), index_);
            unit.name = PyTuple_GET_ITEM(pair, 0);
            unit.count = PyTuple_GET_ITEM(pair, 1);
            unit.facts = &known_[index_++];
            return 1;
        }
        Ref item = next_item();
        if (!item) {
            return PyErr_Occurred() ? -1 : 0;
        }
        if (unpack_pair(item.get(), unit.held_name, unit.held_count) < 0) {
            return -1;
        }
        unit.name = unit.held_name.get();
        unit.count = unit.held_count.get();
        unit.own_facts = Facts::of(unit.name, unit.count);
        unit.facts = &unit.own_facts;
        return 1;
    }

  private:
    // The next item; null at the end (no exception set) or on error (exception set).
    Ref next_item() noexcept {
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

    const Facts* known_ = nullptr;
    Ref table_;
    Ref iterator_;
    Py_ssize_t index_ = 0;
};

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

// --- the arithmetic ---------------------------------------------------------------------------

// A count that `float // count` and `float * count` turn into this same double: an exact float,
// or an exact int small enough that converting it loses nothing.
bool as_exact_double(const Unit& unit, double& out) {
    if (PyFloat_CheckExact(unit.count)) {
        out = PyFloat_AS_DOUBLE(unit.count);
        return true;
    }
    constexpr long long exact_limit = 1LL << 53;
    const long long integer = unit.facts->count_value;
    if (unit.facts->small_count && integer >= -exact_limit && integer <= exact_limit) {
        out = static_cast<double>(integer);
        return true;
    }
    return false;
}

// The running `seconds`. An exact int within a long long and an exact float are kept in C as
// well; the object is kept for as long as it is the one Python code would hold (the caller's,
// or one that an operation returned), and made again only when a generic step needs it.
class Amount {
  public:
    enum Kind { integer, big, real, other };  // big: an exact int beyond a long long

    explicit Amount(PyObject* seconds) noexcept { assign(Ref::new_ref(seconds)); }
    Kind kind() const noexcept { return kind_; }
    long long integer_value() const noexcept { return integer_; }
    double real_value() const noexcept { return real_; }

    void assign(Ref object) noexcept {
        object_ = std::move(object);
        PyObject* number = object_.get();
        if (PyLong_CheckExact(number)) {
            kind_ = small_int_value(number, integer_) ? integer : big;
        } else if (PyFloat_CheckExact(number)) {
            kind_ = real;
            real_ = PyFloat_AS_DOUBLE(number);
        } else {
            kind_ = other;
        }
    }
    void assign(long long value) noexcept {
        object_ = Ref();
        kind_ = integer;
        integer_ = value;
    }
    void assign(double value) noexcept {
        object_ = Ref();
        kind_ = real;
        real_ = value;
    }
    // The amount as an object; null with the exception set when it cannot be made.
    PyObject* object() noexcept {
        if (!object_) {
            object_ = Ref::steal(kind_ == integer ? PyLong_FromLongLong(integer_)
                                                  : PyFloat_FromDouble(real_));
        }
        return object_.get();
    }

  private:
    Ref object_;
    Kind kind_ = other;
    long long integer_ = 0;
    double real_ = 0.0;
};

// `value` of one step: in C when the step ran here, else the object an operation returned.
struct Units {
    Amount::Kind kind = Amount::other;
    long long integer = 0;
    double real = 0.0;
    Ref object;

    int is_one() const {
        switch (kind) {
            case Amount::integer:
                return integer == 1;
            case Amount::real:
                return real == 1.0;
            default:
                return equals_one(object.get());
        }
    }
    Ref make_object() const {
        switch (kind) {
            case Amount::integer:
                return Ref::steal(PyLong_FromLongLong(integer));
            case Amount::real:
                return Ref::steal(PyFloat_FromDouble(real));
            default:
                return Ref::new_ref(object.get());
        }
    }
};

// Python's int floor division: the quotient rounds towards minus infinity, and the remainder,
// which is what `seconds - value * count` leaves, takes the divisor's sign. The remainder is
// worked out directly because the product can overflow where the remainder cannot. False
// where C cannot follow: a zero divisor, whose error the interpreter words, and LLONG_MIN // -1.
bool floor_divide(long long s, long long c, long long& quotient, long long& remainder) {
    if (s >= 0 && c > 0 && s <= UINT32_MAX && c <= UINT32_MAX) {
        // The usual case needs no sign fix and a 32-bit division, several times faster than a
        // 64-bit one; an amount below the unit needs none at all.
        const auto a = static_cast<std::uint32_t>(s);
        const auto b = static_cast<std::uint32_t>(c);
        quotient = a < b ? 0 : a / b;
        remainder = a < b ? a : a % b;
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

// value = seconds // count, then `if value: seconds -= value * count`, through the interpreter.
int take_generic(Amount& seconds, PyObject* count, Units& value) {
    PyObject* amount = seconds.object();
    if (amount == nullptr) {
        return -1;
    }
    value.object = Ref::steal(PyNumber_FloorDivide(amount, count));
    if (!value.object) {
        return -1;
    }
    const int nonzero = PyObject_IsTrue(value.object.get());
    if (nonzero <= 0) {
        return nonzero;
    }
    Ref taken = Ref::steal(PyNumber_Multiply(value.object.get(), count));
    if (!taken) {
        return -1;
    }
    Ref rest = Ref::steal(PyNumber_InPlaceSubtract(amount, taken.get()));
    if (!rest) {
        return -1;
    }
    seconds.assign(std::move(rest));
    return 1;
}

// The same step for exact ints of any size: divmod gives the quotient and what the subtraction
// leaves in one long division.
int take_big(Amount& seconds, PyObject* count, Units& value) {
    PyObject* amount = seconds.object();
    if (amount == nullptr) {
        return -1;
    }
    Ref pair = Ref::steal(PyNumber_Divmod(amount, count));
    if (!pair) {
        return -1;
    }
    value.object = Ref::new_ref(PyTuple_GET_ITEM(pair.get(), 0));
    const int nonzero = PyObject_IsTrue(value.object.get());
    if (nonzero <= 0) {
        return nonzero;
    }
    seconds.assign(Ref::new_ref(PyTuple_GET_ITEM(pair.get(), 1)));
    return 1;
}

// One step of the loop: 1 with `value` set when it is true, 0 when it is false (seconds is then
// unchanged), -1 with the exception set.
int take_units(Amount& seconds, const Unit& unit, Units& value) {
    if (seconds.kind() == Amount::integer && unit.facts->small_count) {
        long long rest;
        if (floor_divide(seconds.integer_value(), unit.facts->count_value, value.integer, rest)) {
            if (value.integer == 0) {
                return 0;
            }
            value.kind = Amount::integer;
            seconds.assign(rest);
            return 1;
        }
    }
    double size;
    if (double_steps_in_c && seconds.kind() == Amount::real && as_exact_double(unit, size) &&
        floor_divide(seconds.real_value(), size, value.real)) {
        if (value.real == 0.0) {  // nan is true, as for the interpreter
            return 0;
        }
        value.kind = Amount::real;
        seconds.assign(remaining(seconds.real_value(), value.real, size));
        return 1;
    }
    PyObject* count = unit.count;
    if ((seconds.kind() == Amount::integer || seconds.kind() == Amount::big) &&
        PyLong_CheckExact(count) && PyObject_IsTrue(count)) {
        return take_big(seconds, count, value);
    }
    return take_generic(seconds, count, value);
}

// --- the text --------------------------------------------------------------------------------

// A new str holding these ASCII bytes, one run after the other.
Ref ascii_text(std::initializer_list<std::pair<const char*, size_t>> runs) {
    size_t size = 0;
    for (const auto& run : runs) {
        size += run.second;
    }
    Ref text = Ref::steal(PyUnicode_New(static_cast<Py_ssize_t>(size), 127));
    if (!text) {
        return {};
    }
    char* out = reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(text.get()));
    for (const auto& run : runs) {
        std::memcpy(out, run.first, run.second);
        out += run.second;
    }
    return text;
}

// The text that "{}" gives for `value`, when it is an exact int or float: for them str.format
// writes what str() writes, and float's str() is PyOS_double_to_string in its repr mode.
class ValueText {
  public:
    ValueText() noexcept = default;
    ValueText(const ValueText&) = delete;
    ValueText& operator=(const ValueText&) = delete;
    ~ValueText() {
        if (owned_ != nullptr) {
            PyMem_Free(owned_);
        }
    }

    // 1 when the text was made, 0 for a value of another type, -1 with the exception set.
    int make(const Units& value) noexcept {
        switch (value.kind) {
            case Amount::integer:
                data_ = write_integer(value.integer);
                size_ = static_cast<size_t>(digits_ + sizeof digits_ - data_);
                return 1;
            case Amount::real:
                owned_ = PyOS_double_to_string(value.real, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
                if (owned_ == nullptr) {
                    PyErr_NoMemory();
                    return -1;
                }
                data_ = owned_;
                size_ = std::strlen(owned_);
                return 1;
            default:
                if (!PyLong_CheckExact(value.object.get())) {
                    return 0;
                }
                text_ = Ref::steal(PyObject_Str(value.object.get()));
                if (!text_) {
                    return -1;
                }
                data_ = reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(text_.get()));
                size_ = static_cast<size_t>(PyUnicode_GET_LENGTH(text_.get()));
                return 1;
        }
    }
    const char* data() const noexcept { return data_; }
    size_t size() const noexcept { return size_; }

  private:
    // Written backwards from the end of digits_; the magnitude is taken unsigned so that
    // LLONG_MIN has one too.
    const char* write_integer(long long integer) noexcept {
        unsigned long long magnitude = static_cast<unsigned long long>(integer);
        if (integer < 0) {
            magnitude = 0 - magnitude;
        }
        char* out = digits_ + sizeof digits_;
        do {
            *--out = static_cast<char>('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude != 0);
        if (integer < 0) {
            *--out = '-';
        }
        return out;
    }

    char digits_[24];
    const char* data_ = nullptr;
    size_t size_ = 0;
    char* owned_ = nullptr;
    Ref text_;
};

// `result`. While every part is ASCII text made here, the parts are written into one buffer,
// already joined by ", ", so that the returned text is the only object made. A part that
// str.format made, or one that does not fit, moves them all into a list of str, as in Python.
class Parts {
  public:
    Py_ssize_t size() const noexcept { return list_ ? PyList_GET_SIZE(list_.get()) : count_; }

    // result.append(value + " " + name)
    int add(const char* value, size_t value_size, const char* name, size_t name_size) noexcept {
        const size_t separator = count_ == 0 ? 0 : 2;
        const size_t needed = separator + value_size + 1 + name_size;
        if (!list_ && count_ < max_parts && needed <= sizeof text_ - used_) {
            char* out = text_ + used_;
            std::memcpy(out, ", ", separator);
            out += separator;
            std::memcpy(out, value, value_size);
            out += value_size;
            *out++ = ' ';
            std::memcpy(out, name, name_size);
            used_ += needed;
            ends_[count_++] = used_;
            return 0;
        }
        Ref part = ascii_text({{value, value_size}, {" ", 1}, {name, name_size}});
        return part ? add(part.get()) : -1;
    }
    // result.append(part)
    int add(PyObject* part) noexcept {
        if (!list_ && spill() < 0) {
            return -1;
        }
        return PyList_Append(list_.get(), part);
    }
    // ", ".join(result[:keep]), for 0 < keep <= size()
    PyObject* join(Py_ssize_t keep) noexcept {
        if (!list_) {
            return ascii_text({{text_, ends_[keep - 1]}}).release();
        }
        Ref kept = keep < PyList_GET_SIZE(list_.get())
                       ? Ref::steal(PyList_GetSlice(list_.get(), 0, keep))
                       : Ref::new_ref(list_.get());
        return kept ? PyUnicode_Join(k.comma_space, kept.get()) : nullptr;
    }

  private:
    int spill() noexcept {
        list_ = Ref::steal(PyList_New(count_));
        if (!list_) {
            return -1;
        }
        size_t start = 0;
        for (Py_ssize_t i = 0; i < count_; ++i) {
            Ref part = ascii_text({{text_ + start, ends_[i] - start}});
            if (!part) {
                return -1;
            }
            PyList_SET_ITEM(list_.get(), i, part.release());
            start = ends_[i] + 2;
        }
        return 0;
    }

    static constexpr Py_ssize_t max_parts = 8;
    Ref list_;
    Py_ssize_t count_ = 0;
    size_t used_ = 0;
    size_t ends_[max_parts];
    char text_[256];
};

// if value == 1: name = name.rstrip("s"); result.append("{} {}".format(value, name))
int add_part(Parts& result, const Units& value, const Unit& unit) {
    const int one = value.is_one();
    if (one < 0) {
        return -1;
    }
    const Facts& facts = *unit.facts;
    if (facts.ascii != nullptr) {
        ValueText text;
        const int made = text.make(value);
        if (made != 0) {
            size_t size = facts.ascii_size;
            while (one && size > 0 && facts.ascii[size - 1] == 's') {
                --size;  // rstrip("s")
            }
            return made < 0 ? -1 : result.add(text.data(), text.size(), facts.ascii, size);
        }
    }
    Ref name = Ref::new_ref(unit.name);
    if (one) {
        name = call_method(k.rstrip, {name.get(), k.s});
        if (!name) {
            return -1;
        }
    }
    Ref number = value.make_object();
    if (!number) {
        return -1;
    }
    Ref part = call_method(k.format, {k.pair_format, number.get(), name.get()});
    return part ? result.add(part.get()) : -1;
}

}  // namespace

PyObject* display_time(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
    constexpr int head = __LINE__;  // binding errors point at the function's head
    Arguments arguments;
    if (bind_arguments(display_time_signature, args, kwargs, arguments) < 0) {
        return trace.fail(head);
    }
    Amount seconds(arguments[0]);
    PyObject* granularity = arguments[1] != nullptr ? arguments[1] : k.two;

    Parts result;
    Ref table = lookup_global(k.intervals);
    if (!table) {
        return trace.fail(__LINE__);
    }
    Items items;
    if (items.start(table.get()) < 0) {
        return trace.fail(__LINE__);
    }
    for (;;) {
        Unit unit;
        const int found = items.next(unit);
        if (found < 0) {
            return trace.fail(__LINE__);
        }
        if (found == 0) {
            break;
        }
        Units value;
        const int taken = take_units(seconds, unit, value);
        if (taken < 0) {
            return trace.fail(__LINE__);
        }
        if (taken > 0 && add_part(result, value, unit) < 0) {
            return trace.fail(__LINE__);
        }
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
