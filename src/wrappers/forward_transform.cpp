// ForwardTransform: the Python face of the stateful forward transform.
#include "dsp/forward_transform.hpp"

#include "module_parts.hpp"
#include "py/numpy.hpp"
#include "base/result_buffer.hpp"
#include "transform_args.hpp"

namespace py {
namespace {

using Fwd = dz::ForwardTransform;

// Shares forward_config_params with the other forward configurations; the Signature count of five
// must equal that list's length.
constexpr Signature<5> constructor_sig{
    "ForwardTransform", forward_config_params,
    "A stateful short-time transform: float32 samples in, complex64 spectra out.\n\n"
    "length is the frame length N, overlap the hop H (N/2 for the TDAC types), bin_start..bin_end\n"
    "the inclusive range of frequency bins kept, ttype a TransformType or its text form.\n"
    "Every call continues one stream: the last N - H samples are kept as history until reset().\n"
    "Raises ValueError for a configuration the type cannot use. Not picklable (running state)."};

constexpr Signature<0> window_sig{"window", {}, "A new float32 copy of the analysis window (N values), or None for TDAC."};
constexpr Signature<1> frames_sig{
    "frames", {"xt"}, "ceil(len(xt) / overlap): the rows execute_all(xt) would return. Only the length is read."};
constexpr Signature<0> reset_sig{"reset", {}, "Forget the history: the next call starts a new stream."};
constexpr Signature<1> execute_all_sig{
    "execute_all", {"xt"},
    "Spectra of all hops of xt (1-D float32, any stride), as a new complex64 array (F, bins),\n"
    "F = ceil(len(xt) / overlap); the last hop is zero-padded. History carries over."};
constexpr Signature<1> execute_all_with_energy_sig{
    "execute_all_with_energy", {"xt"},
    "(spectra, energies): execute_all's spectra and a new float32 array of F frame energies."};
constexpr Signature<1> execute_sig{
    "execute", {"xt"},
    "Spectrum of one hop: xt holds exactly overlap samples; a new complex64 array of bins values.\n"
    "Raises ValueError 'Invalid input length' otherwise."};
constexpr Signature<1> execute_with_energy_sig{
    "execute_with_energy", {"xt"}, "(spectrum, energy): execute's spectrum and the frame energy as a float."};

// Fwd::create checks the configuration, and unwrap raises on a bad one, so a ForwardTransform
// object is only built from a valid configuration.
std::unique_ptr<Fwd> make(PyObject* args, PyObject* kwargs) {
    return std::make_unique<Fwd>(unwrap(Fwd::create(forward_config_arg(constructor_sig, args, kwargs))));
}

// The one array argument `xt` of the array methods: 1-D float32, any stride.
dz::Strided<float> xt_arg(const Signature<1>& sig, const CallArgs& call, ArrayArg& hold) {
    return array1<float>(sig.bind(call)[0], "xt", hold);
}

// Message given to refuse_pickling_entry, which makes pickling refuse with this reason.
constexpr char stateful[] = "it holds running state (the transform history); build a new one from its configuration";


Ref window(const Fwd& t, const CallArgs& call) {
    window_sig.bind(call);
    return optional_window(t.window());
}

// Only the length of xt is read: frames rounds up, so 1000 samples with a hop of 256 give
// ceil(1000 / 256) = 4.
Ref frames(const Fwd& t, const CallArgs& call) {
    ArrayArg hold;
    return to_py(std::uint64_t{t.frames(xt_arg(frames_sig, call, hold).size())});
}

Ref reset(const Fwd& t, const CallArgs& call) {
    reset_sig.bind(call);
    // A failed reset is raised as an internal error, not as the ValueError of a bad argument.
    if (auto r = t.reset(); !r) raise_internal("Failed to reset forward transform: " + r.error().display());
    return none();
}

Ref execute_all(const Fwd& t, const CallArgs& call) {
    ArrayArg hold;
    const auto xt = xt_arg(execute_all_sig, call, hold);
    // The row count is taken before the run so the flat spectra can be shaped (rows, bins); with
    // 1000 samples, hop 256 and 257 bins that is (4, 257).
    const std::size_t rows = t.frames(xt.size());
    return to_array(unwrap(run_unlocked(xt.size(), [&] { return t.execute_all(xt); })), {rows, t.bins()});
}

Ref execute_all_with_energy(const Fwd& t, const CallArgs& call) {
    ArrayArg hold;
    const auto xt = xt_arg(execute_all_with_energy_sig, call, hold);
    const std::size_t rows = t.frames(xt.size());
    auto r = unwrap(run_unlocked(xt.size(), [&] { return t.execute_all_with_energy(xt); }));
    Ref spectra = to_array(std::move(r.spectra), {rows, t.bins()});
    // The energies stay one-dimensional, one value per row of the spectra.
    Ref energy = to_array(std::move(r.energy));
    return tuple({spectra.get(), energy.get()});
}

Ref execute(const Fwd& t, const CallArgs& call) {
    ArrayArg hold;
    const auto xt = xt_arg(execute_sig, call, hold);
    // The output is sized to bins before the call, and the core writes into it; an xt that does
    // not hold exactly overlap samples fails inside execute.
    std::vector<std::complex<float>> out(t.bins());
    // The work size passed here is the frame length N from the configuration, not the hop-sized
    // input.
    unwrap(run_unlocked(t.config().input.length, [&] { return t.execute(xt, out); }));
    return to_array(std::move(out));
}

Ref execute_with_energy(const Fwd& t, const CallArgs& call) {
    ArrayArg hold;
    const auto xt = xt_arg(execute_with_energy_sig, call, hold);
    std::vector<std::complex<float>> out(t.bins());
    // The energy is the unwrapped return value, while the spectrum arrives through out.
    const float energy = unwrap(run_unlocked(t.config().input.length, [&] { return t.execute_with_energy(xt, out); }));
    Ref spectrum = to_array(std::move(out));
    return tuple({spectrum.get(), to_py(energy).get()});
}

}  // namespace

int add_forward_transform(PyObject* module) {
    // guard wraps the body so a thrown error becomes this function's -1 return with the exception
    // set.
    return guard([&]() -> int {
        // The table is static because the type keeps pointers to its entries after this call; the
        // all-null entry ends it.
        static PyMethodDef methods[] = {
            method_entry<method<window>>(window_sig),
            method_entry<method<frames>>(frames_sig),
            method_entry<method<reset>>(reset_sig),
            method_entry<method<execute_all>>(execute_all_sig),
            method_entry<method<execute_all_with_energy>>(execute_all_with_energy_sig),
            method_entry<method<execute>>(execute_sig),
            method_entry<method<execute_with_energy>>(execute_with_energy_sig),
            refuse_pickling_entry<stateful>(),
            {nullptr, nullptr, 0, nullptr},
        };
        // DZ_TRANSFORM_GETTERS gives the getters common to both transforms; the all-null entry
        // ends the table.
        static PyGetSetDef getset[] = {
            DZ_TRANSFORM_GETTERS(Fwd),
            {nullptr, nullptr, nullptr, nullptr, nullptr},
        };
        // construct<Fwd, make> builds each instance through make, so configuration errors surface
        // at construction time.
        return add_class<Fwd>(module, constructor_sig, construct<Fwd, make>, methods, getset);
    });
}

}  // namespace py
