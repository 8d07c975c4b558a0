// ForwardTransform: the Python face of the stateful forward transform.
#include "dsp/forward_transform.hpp"

#include "py/registry.hpp"
#include "py/numpy.hpp"
#include "base/result_buffer.hpp"
#include "transform_args.hpp"

namespace py {
namespace {

using Fwd = dz::ForwardTransform;

std::unique_ptr<Fwd> make(PyObject* args, PyObject* kwargs) {
    return std::make_unique<Fwd>(unwrap(Fwd::create(forward_config_arg("ForwardTransform", args, kwargs))));
}

// The one array argument `xt` of the array methods: 1-D float32, any stride.
dz::Strided<float> xt_arg(const char* method, const CallArgs& call, ArrayArg& hold) {
    const Signature<1> sig{method, {"xt"}};
    return array1<float>(sig.bind(call)[0], "xt", hold);
}


Ref window(const Fwd& t, const CallArgs& call) {
    no_arguments("window", call);
    return optional_window(t.window());
}

Ref frames(const Fwd& t, const CallArgs& call) {
    ArrayArg hold;
    return to_py(std::uint64_t{t.frames(xt_arg("frames", call, hold).size())});
}

Ref reset(const Fwd& t, const CallArgs& call) {
    no_arguments("reset", call);
    if (auto r = t.reset(); !r) raise_internal("Failed to reset forward transform: " + r.error().display());
    return none();
}

Ref execute_all(const Fwd& t, const CallArgs& call) {
    ArrayArg hold;
    const auto xt = xt_arg("execute_all", call, hold);
    const std::size_t rows = t.frames(xt.size());
    return to_array(unwrap(run_unlocked(xt.size(), [&] { return t.execute_all(xt); })), {rows, t.bins()});
}

Ref execute_all_with_energy(const Fwd& t, const CallArgs& call) {
    ArrayArg hold;
    const auto xt = xt_arg("execute_all_with_energy", call, hold);
    const std::size_t rows = t.frames(xt.size());
    auto r = unwrap(run_unlocked(xt.size(), [&] { return t.execute_all_with_energy(xt); }));
    Ref spectra = to_array(std::move(r.spectra), {rows, t.bins()});
    Ref energy = to_array(std::move(r.energy));
    return tuple({spectra.get(), energy.get()});
}

Ref execute(const Fwd& t, const CallArgs& call) {
    ArrayArg hold;
    const auto xt = xt_arg("execute", call, hold);
    std::vector<std::complex<float>> out(t.bins());
    unwrap(run_unlocked(t.config().input.length, [&] { return t.execute(xt, out); }));
    return to_array(std::move(out));
}

Ref execute_with_energy(const Fwd& t, const CallArgs& call) {
    ArrayArg hold;
    const auto xt = xt_arg("execute_with_energy", call, hold);
    std::vector<std::complex<float>> out(t.bins());
    const float energy = unwrap(run_unlocked(t.config().input.length, [&] { return t.execute_with_energy(xt, out); }));
    Ref spectrum = to_array(std::move(out));
    return tuple({spectrum.get(), to_py(energy).get()});
}

int add(PyObject* module) {
    static PyMethodDef methods[] = {
        DZ_METHOD("window", method<window>, "window($self)\n--\n\n"),
        DZ_METHOD("frames", method<frames>, "frames($self, xt)\n--\n\n"),
        DZ_METHOD("reset", method<reset>, "reset($self)\n--\n\n"),
        DZ_METHOD("execute_all", method<execute_all>, "execute_all($self, xt)\n--\n\n"),
        DZ_METHOD("execute_all_with_energy", method<execute_all_with_energy>,
                  "execute_all_with_energy($self, xt)\n--\n\n"),
        DZ_METHOD("execute", method<execute>, "execute($self, xt)\n--\n\n"),
        DZ_METHOD("execute_with_energy", method<execute_with_energy>, "execute_with_energy($self, xt)\n--\n\n"),
        {nullptr, nullptr, 0, nullptr},
    };
    static PyGetSetDef getset[] = {
        DZ_TRANSFORM_GETTERS(Fwd),
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    return add_class<Fwd>(module, "ForwardTransform", "ForwardTransform(length, overlap, bin_start, bin_end, ttype)\n--\n\n",
                          construct<Fwd, make>, methods, getset);
}

DZ_REGISTER("ForwardTransform", add);

}  // namespace
}  // namespace py
