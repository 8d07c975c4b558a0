// Python classes of the two detectors: SED over frame energies and NNPDetect over
// per-class probabilities.
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "detect/nnp_detect.hpp"
#include "py/numpy.hpp"
#include "module_parts.hpp"
#include "base/result_buffer.hpp"
#include "detect/sed.hpp"

namespace py {

namespace {

// NumPy's type number for bool, passed to accept_array for the eof flags.
constexpr int npy_bool = 0;  // NPY_BOOL

// Frame counts and hold lengths are signed 32-bit values.
std::int32_t to_i32(PyObject* o, const char* name) {
    // PyLong_Check also accepts bool, so True passes as 1. Floats and other non-integers get the
    // TypeError below.
    if (!PyLong_Check(o))
        raise(PyExc_TypeError, std::string("argument '") + name + "': '" + type_name(o) +
                                   "' object cannot be interpreted as an integer");
    int overflow = 0;
    // overflow is non-zero when the value does not fit in long long. In that case v is -1, but no
    // exception is set.
    const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    // -1 can be a real value, so an error counts only when Python has one pending.
    if (v == -1 && PyErr_Occurred()) throw Raised{};
    // Values that fit in long long but lie outside the int32 range are refused too. Example: 2**31
    // raises OverflowError.
    if (overflow != 0 || v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
        raise(PyExc_OverflowError, std::string("argument '") + name + "': value out of range for a 32-bit integer");
    return static_cast<std::int32_t>(v);
}

template <class T, class F>
Ref list_of(const std::vector<T>& values, F&& to_item) {
    Ref list = Ref::check(PyList_New(static_cast<Py_ssize_t>(values.size())));
    for (std::size_t i = 0; i < values.size(); ++i)
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), to_item(values[i]).release());
    return list;
}

Ref float_list(const std::vector<float>& v) {
    return list_of(v, [](float x) { return to_py(x); });
}
Ref int_list(const std::vector<std::int32_t>& v) {
    return list_of(v, [](std::int32_t x) { return to_py(static_cast<std::int64_t>(x)); });
}

// floats and ints32 turn a Python sequence into a vector, converting each item with to_f32 or
// to_i32 and naming the argument in errors.
std::vector<float> floats(PyObject* o, const char* name) { return to_vector(o, name, to_f32); }
std::vector<std::int32_t> ints32(PyObject* o, const char* name) { return to_vector(o, name, to_i32); }

// --- SED ------------------------------------------------------------------------------

constexpr Signature<5> sed_sig{
    "SED", {"thresholds=None", "index=None", "frame_size=64", "num_classes=1", "mutex=False"},
    "Sound event detector over per-frame energies.\n\n"
    "thresholds: the high, middle and low levels in dB (a sequence of three floats; None for the\n"
    "defaults); index: the one-based classes that receive the detection probability; frame_size:\n"
    "samples per frame; num_classes: length of every output row; mutex: whether the last class gets\n"
    "the complementary probability. A hangover counter carries over between calls until reset().\n"
    "Raises ValueError for an inconsistent configuration. Not picklable (running state)."};
constexpr Signature<1> sed_execute_sig{
    "execute", {"x"}, "Class probabilities for one frame energy x (a float): a new float32 array (num_classes,)."};
constexpr Signature<1> sed_execute_all_sig{
    "execute_all", {"x"},
    "Class probabilities for every frame energy of x (1-D float32): a new float32 array\n"
    "(len(x), num_classes)."};
constexpr Signature<0> sed_reset_sig{"reset", {}, "Return the hangover counter to its initial value."};

// Defaults for missing arguments match the Signature text: frame size 64, one class, no mutex.
// Thresholds and index stay empty optionals, so make_sed_config supplies their defaults.
std::unique_ptr<dz::Sed> make_sed(PyObject* args, PyObject* kwargs) {
    const auto a = sed_sig.bind(args, kwargs);
    auto thresholds = optional(a[0], [](PyObject* o) { return floats(o, "thresholds"); });
    auto index = optional(a[1], [](PyObject* o) { return to_vector(o, "index", to_u64); });
    const std::uint64_t frame_size = a[2] ? to_u64(a[2], "frame_size") : 64;
    const std::uint64_t num_classes = a[3] ? to_u64(a[3], "num_classes") : 1;
    const bool mutex = a[4] ? to_bool(a[4], "mutex") : false;
    // unwrap raises on a rejected configuration, so a Sed is built only from a config that passed
    // make_sed_config.
    return std::make_unique<dz::Sed>(
        unwrap(dz::make_sed_config(std::move(thresholds), std::move(index), frame_size, num_classes, mutex)));
}

Ref sed_execute(const dz::Sed& sed, const CallArgs& call) {
    const auto a = sed_execute_sig.bind(call);
    // x must be a single float. The result is a new array of num_classes values.
    return to_array(unwrap(sed.execute(to_f32(a[0], "x"))));
}

Ref sed_execute_all(const dz::Sed& sed, const CallArgs& call) {
    const auto a = sed_execute_all_sig.bind(call);
    ArrayArg hold;
    // hold keeps the array behind x alive while execute_all reads it.
    const auto x = array1<float>(a[0], "x", hold);
    // execute_all returns one flat vector. The shape (len(x), num_classes) lays it out as one row
    // per frame.
    return to_array(unwrap(run_unlocked(x.size(), [&] { return sed.execute_all(x); })),
                    {x.size(), static_cast<std::size_t>(sed.config().num_classes)});
}

Ref sed_reset(const dz::Sed& sed, const CallArgs& call) {
    sed_reset_sig.bind(call);
    // Errors from reset are raised through unwrap, and success returns None.
    unwrap(sed.reset());
    return none();
}

Ref sed_thresholds(const dz::Sed& sed) {
    const auto& t = sed.config().thresholds_db;
    // The fixed three-element array is copied into a vector so float_list can turn it into a list.
    return float_list(std::vector<float>(t.begin(), t.end()));
}
Ref sed_index(const dz::Sed& sed) {
    return list_of(sed.config().index, [](std::uint64_t k) { return to_py(k); });
}
Ref sed_frame_size(const dz::Sed& sed) { return to_py(sed.config().frame_size); }
Ref sed_num_classes(const dz::Sed& sed) { return to_py(sed.config().num_classes); }
Ref sed_mutex(const dz::Sed& sed) { return to_py_bool(sed.config().mutex); }

PyGetSetDef sed_getset[] = {
    DZ_GETTER("thresholds", getter<sed_thresholds>, "High, middle and low levels in decibels."),
    DZ_GETTER("index", getter<sed_index>, "One-based classes that receive the detection probability."),
    DZ_GETTER("frame_size", getter<sed_frame_size>, "Samples per frame."),
    DZ_GETTER("num_classes", getter<sed_num_classes>, "Length of every output row."),
    DZ_GETTER("mutex", getter<sed_mutex>, "Whether the last class receives the complementary probability."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Error text for pickling attempts on both detector classes, used by refuse_pickling_entry.
constexpr char stateful[] = "it holds running state (hangover or event counters); build a new one from its configuration";

// --- NNPDetect ------------------------------------------------------------------------

constexpr Signature<8> nnp_sig{
    "NNPDetect",
    {"channels=1", "classes=1", "risethresh=None", "fallthresh=None", "riseframes=None", "fallframes=None",
     "hold=None", "smoothf=None"},
    "Event detector over per-class probabilities of several channels.\n\n"
    "Each (channel, class) cell smooths its probability exponentially (smoothf), starts an event after\n"
    "riseframes frames above risethresh, ends it after fallframes frames below fallthresh, and keeps\n"
    "it at least hold frames. The per-class parameters are sequences (None for the defaults; one\n"
    "value applies to every class). State carries over between calls until reset().\n"
    "Raises ValueError for an inconsistent configuration. Not picklable (running state)."};
constexpr Signature<2> nnp_execute_sig{
    "execute", {"prob", "eof"},
    "0/1 event decisions for one frame: prob is 2-D float32 (channels, classes). Only a frame whose\n"
    "eof flag is True is processed; with False the decisions are 0 and the state stays as it is.\n"
    "Returns a new int32 array (channels, classes); ValueError for another shape."};
constexpr Signature<2> nnp_execute_all_sig{
    "execute_all", {"prob", "eof"},
    "0/1 event decisions for every frame: prob is 3-D float32 (channels, classes, frames), eof a\n"
    "1-D bool array with one flag per frame (see execute). Returns a new int32 array of prob's\n"
    "shape; ValueError for another shape or eof length."};
constexpr Signature<0> nnp_reset_sig{"reset", {}, "Return every cell to idle with zeroed state."};

std::unique_ptr<dz::NnpDetect> make_nnp(PyObject* args, PyObject* kwargs) {
    const auto a = nnp_sig.bind(args, kwargs);
    // Channels and classes default to 1. Each per-class list left as None stays an empty optional,
    // so make_nnp_config chooses its value.
    const std::uint64_t channels = a[0] ? to_u64(a[0], "channels") : 1;
    const std::uint64_t classes = a[1] ? to_u64(a[1], "classes") : 1;
    auto risethresh = optional(a[2], [](PyObject* o) { return floats(o, "risethresh"); });
    auto fallthresh = optional(a[3], [](PyObject* o) { return floats(o, "fallthresh"); });
    auto riseframes = optional(a[4], [](PyObject* o) { return ints32(o, "riseframes"); });
    auto fallframes = optional(a[5], [](PyObject* o) { return ints32(o, "fallframes"); });
    auto hold = optional(a[6], [](PyObject* o) { return ints32(o, "hold"); });
    auto smoothf = optional(a[7], [](PyObject* o) { return floats(o, "smoothf"); });
    return std::make_unique<dz::NnpDetect>(unwrap(dz::make_nnp_config(
        channels, classes, std::move(risethresh), std::move(fallthresh), std::move(riseframes), std::move(fallframes),
        std::move(hold), std::move(smoothf))));
}

Ref nnp_execute(const dz::NnpDetect& det, const CallArgs& call) {
    const auto a = nnp_execute_sig.bind(call);
    ArrayArg hold;
    // prob must be a 2-D float32 array. hold keeps it alive during execute.
    const auto prob = array2<float>(a[0], "prob", hold);
    const bool eof = to_bool(a[1], "eof");
    // The output has prob's own (rows, cols) shape. det.execute checks whether that shape matches
    // the configuration.
    return to_array(unwrap(det.execute(prob, eof)), {prob.rows(), prob.cols()});
}

Ref nnp_execute_all(const dz::NnpDetect& det, const CallArgs& call) {
    const auto a = nnp_execute_all_sig.bind(call);
    ArrayArg prob_hold, eof_hold;
    // prob must have exactly three dimensions, and prob_hold keeps its memory alive.
    const auto prob = array_nd<float>(a[0], "prob", prob_hold, 3);
    // eof must be a 1-D bool array, refused otherwise.
    eof_hold = accept_array(a[1], "eof", 1, npy_bool, "bool");
    // Each NumPy bool takes one byte, so the flags are read as uint8 with the array's own stride.
    const dz::Strided<std::uint8_t> eof(eof_hold.data, eof_hold.shape[0], eof_hold.strides[0]);
    // The decisions come back as a flat vector and are shaped like prob.
    return to_array(unwrap(run_unlocked(prob.size(), [&] { return det.execute_all(prob, eof); })), prob.shape);
}

Ref nnp_reset(const dz::NnpDetect& det, const CallArgs& call) {
    nnp_reset_sig.bind(call);
    unwrap(det.reset());
    return none();
}

Ref nnp_channels(const dz::NnpDetect& d) { return to_py(d.config().channels); }
Ref nnp_classes(const dz::NnpDetect& d) { return to_py(d.config().classes); }
Ref nnp_risethresh(const dz::NnpDetect& d) { return float_list(d.config().risethresh); }
Ref nnp_fallthresh(const dz::NnpDetect& d) { return float_list(d.config().fallthresh); }
Ref nnp_riseframes(const dz::NnpDetect& d) { return int_list(d.config().riseframes); }
Ref nnp_fallframes(const dz::NnpDetect& d) { return int_list(d.config().fallframes); }
Ref nnp_hold(const dz::NnpDetect& d) { return int_list(d.config().hold); }
Ref nnp_smoothf(const dz::NnpDetect& d) { return float_list(d.config().smoothf); }

PyGetSetDef nnp_getset[] = {
    DZ_GETTER("channels", getter<nnp_channels>, "Number of independent channels."),
    DZ_GETTER("classes", getter<nnp_classes>, "Number of classes."),
    DZ_GETTER("risethresh", getter<nnp_risethresh>, "Per-class level the smoothed value must exceed to rise."),
    DZ_GETTER("fallthresh", getter<nnp_fallthresh>, "Per-class level the smoothed value must fall below to end."),
    DZ_GETTER("riseframes", getter<nnp_riseframes>, "Per-class frames above the rise level before an event."),
    DZ_GETTER("fallframes", getter<nnp_fallframes>, "Per-class frames below the fall level before the end."),
    DZ_GETTER("hold", getter<nnp_hold>, "Per-class minimum event length in frames."),
    DZ_GETTER("smoothf", getter<nnp_smoothf>, "Per-class smoothing factor of the probabilities."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// Registers SED with its three methods, a refusing pickle hook and the read-only configuration
// getters. construct builds the C++ object through make_sed.
int add_sed(PyObject* module) {
    return guard([&]() -> int {
        static PyMethodDef methods[] = {
            method_entry<method<sed_execute>>(sed_execute_sig),
            method_entry<method<sed_execute_all>>(sed_execute_all_sig),
            method_entry<method<sed_reset>>(sed_reset_sig),
            refuse_pickling_entry<stateful>(),
            {nullptr, nullptr, 0, nullptr},
        };
        return add_class<dz::Sed>(module, sed_sig, &construct<dz::Sed, make_sed>, methods, sed_getset);
    });
}

// Registers NNPDetect the same way as SED, with make_nnp building the object from the arguments.
int add_nnp_detect(PyObject* module) {
    return guard([&]() -> int {
        static PyMethodDef methods[] = {
            method_entry<method<nnp_execute>>(nnp_execute_sig),
            method_entry<method<nnp_execute_all>>(nnp_execute_all_sig),
            method_entry<method<nnp_reset>>(nnp_reset_sig),
            refuse_pickling_entry<stateful>(),
            {nullptr, nullptr, 0, nullptr},
        };
        return add_class<dz::NnpDetect>(module, nnp_sig, &construct<dz::NnpDetect, make_nnp>, methods, nnp_getset);
    });
}

}  // namespace py
