// InverseTransform: the Python face of the stateful inverse transform.
#include "dsp/inverse_transform.hpp"

#include "module_parts.hpp"
#include "py/numpy.hpp"
#include "base/result_buffer.hpp"
#include "transform_args.hpp"

namespace py {
namespace {

using Inv = dz::InverseTransform;
using Spectrum = std::complex<float>;

// Seven parameters, two more than the forward transform's five: the gain and trim the docstring
// describes.
constexpr Signature<7> constructor_sig{
    "InverseTransform", inverse_config_params,
    "A stateful inverse short-time transform: complex64 spectra in, float32 samples out.\n\n"
    "length is the frame length N, overlap the hop H (N/2 for the TDAC types), bin_start..bin_end\n"
    "the inclusive range of frequency bins kept, ttype a TransformType or its text form.\n"
    "gain scales the synthesis window; trim drops the leading output that precedes the first\n"
    "frame, for the types that pad frames internally.\n"
    "Every call continues one stream (overlap memory) until reset().\n"
    "Raises ValueError for a configuration the type cannot use. Not picklable (running state)."};

constexpr Signature<0> window_sig{
    "window", {}, "A new float32 copy of the gain-scaled synthesis window (N values), or None for TDAC."};
constexpr Signature<0> reset_sig{"reset", {}, "Forget the overlap memory: the next call starts a new stream."};
constexpr Signature<1> execute_all_sig{
    "execute_all", {"xf"},
    "Samples from spectra xf (2-D complex64 (F, bins), any stride), as a new 1-D float32 array of\n"
    "overlap * F samples with trim, overlap * (F + N/H - 1) without (the memory flushed).\n"
    "Raises ValueError 'Invalid input length' when a row does not hold bins values."};
constexpr Signature<1> execute_all_with_energy_sig{
    "execute_all_with_energy", {"xf"},
    "(samples, energies): execute_all's samples and a new float32 array, one energy per output frame."};
constexpr Signature<1> execute_sig{
    "execute", {"xf"},
    "overlap samples from one spectrum xf (1-D complex64 of bins values), as a new float32 array.\n"
    "Raises ValueError 'Invalid input length' for another length."};
constexpr Signature<1> execute_with_energy_sig{
    "execute_with_energy", {"xf"}, "(samples, energy): execute's samples and the frame energy as a float."};

// Inv::create checks the configuration and unwrap raises on a bad one, so only valid inverse
// transforms are built.
std::unique_ptr<Inv> make(PyObject* args, PyObject* kwargs) {
    return std::make_unique<Inv>(unwrap(Inv::create(inverse_config_arg(constructor_sig, args, kwargs))));
}

// Returns the bound object unconverted, because execute_all needs a 2-D view and execute a 1-D
// one, so each caller chooses array2 or array1.
PyObject* xf_arg(const Signature<1>& sig, const CallArgs& call) { return sig.bind(call)[0]; }

// Message given to refuse_pickling_entry, which makes pickling refuse with this reason.
constexpr char stateful[] = "it holds running state (the overlap memory); build a new one from its configuration";

// Reads the gain the transform was configured with, for the gain getter below.
Ref gain(const Inv& t) { return to_py(t.config().input.gain); }
// Reads trim from the transform's configuration, which the getter documents as the effective
// value, False for types that do not pad.
Ref trim(const Inv& t) { return to_py_bool(t.config().trim); }

Ref window(const Inv& t, const CallArgs& call) {
    window_sig.bind(call);
    return optional_window(t.window());
}

Ref reset(const Inv& t, const CallArgs& call) {
    reset_sig.bind(call);
    if (auto r = t.reset(); !r) raise_internal("Failed to reset inverse transform: " + r.error().display());
    return none();
}

// The output is one-dimensional, so no reshape is needed. With F = 10 rows, H = 256 and N = 512
// the docstring gives 256 * 10 = 2560 samples with trim and 256 * (10 + 2 - 1) = 2816 without.
Ref execute_all(const Inv& t, const CallArgs& call) {
    ArrayArg hold;
    const auto xf = array2<Spectrum>(xf_arg(execute_all_sig, call), "xf", hold);
    // The work size is rows * cols, the number of spectrum values in xf.
    return to_array(unwrap(run_unlocked(xf.rows() * xf.cols(), [&] { return t.execute_all(xf); })));
}

Ref execute_all_with_energy(const Inv& t, const CallArgs& call) {
    ArrayArg hold;
    const auto xf = array2<Spectrum>(xf_arg(execute_all_with_energy_sig, call), "xf", hold);
    // One core call yields both the samples and the per-frame energies, so the two arrays come
    // from the same pass.
    auto r = unwrap(run_unlocked(xf.rows() * xf.cols(), [&] { return t.execute_all_with_energy(xf); }));
    Ref samples = to_array(std::move(r.samples));
    Ref energy = to_array(std::move(r.energy));
    return tuple({samples.get(), energy.get()});
}

Ref execute(const Inv& t, const CallArgs& call) {
    ArrayArg hold;
    const auto xf = array1<Spectrum>(xf_arg(execute_sig, call), "xf", hold);
    // The output holds one hop of samples and is sized before the call, since the core writes into
    // it.
    std::vector<float> out(t.hop());
    // The work size passed is the frame length N, as in the forward transform's single-frame
    // methods.
    unwrap(run_unlocked(t.config().input.length, [&] { return t.execute(xf, out); }));
    return to_array(std::move(out));
}

Ref execute_with_energy(const Inv& t, const CallArgs& call) {
    ArrayArg hold;
    const auto xf = array1<Spectrum>(xf_arg(execute_with_energy_sig, call), "xf", hold);
    std::vector<float> out(t.hop());
    // The energy is the unwrapped return value, while the samples arrive through out.
    const float energy = unwrap(run_unlocked(t.config().input.length, [&] { return t.execute_with_energy(xf, out); }));
    Ref samples = to_array(std::move(out));
    return tuple({samples.get(), to_py(energy).get()});
}

}  // namespace

int add_inverse_transform(PyObject* module) {
    // guard wraps the body so a thrown error becomes this function's -1 return with the exception
    // set.
    return guard([&]() -> int {
        // Static because the type keeps pointers into the table; the all-null entry ends it.
        static PyMethodDef methods[] = {
            method_entry<method<window>>(window_sig),
            method_entry<method<reset>>(reset_sig),
            method_entry<method<execute_all>>(execute_all_sig),
            method_entry<method<execute_all_with_energy>>(execute_all_with_energy_sig),
            method_entry<method<execute>>(execute_sig),
            method_entry<method<execute_with_energy>>(execute_with_energy_sig),
            refuse_pickling_entry<stateful>(),
            {nullptr, nullptr, 0, nullptr},
        };
        // Adds gain and trim to the getters shared with the forward transform.
        static PyGetSetDef getset[] = {
            DZ_TRANSFORM_GETTERS(Inv),
            DZ_GETTER("gain", getter<gain>, "The gain, as float32 widened to float."),
            DZ_GETTER("trim", getter<trim>, "Effective trim: False for types that do not pad, whatever was given."),
            {nullptr, nullptr, nullptr, nullptr, nullptr},
        };
        // construct<Inv, make> builds each instance through make, so configuration errors surface
        // at construction time.
        return add_class<Inv>(module, constructor_sig, construct<Inv, make>, methods, getset);
    });
}

}  // namespace py
