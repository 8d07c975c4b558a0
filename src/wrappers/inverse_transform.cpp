// InverseTransform: the Python face of the stateful inverse transform.
#include "dsp/inverse_transform.hpp"

#include "py/registry.hpp"
#include "py/numpy.hpp"
#include "base/result_buffer.hpp"
#include "transform_args.hpp"

namespace py {
namespace {

using Inv = dz::InverseTransform;
using Spectrum = std::complex<float>;

std::unique_ptr<Inv> make(PyObject* args, PyObject* kwargs) {
    return std::make_unique<Inv>(unwrap(Inv::create(inverse_config_arg("InverseTransform", args, kwargs))));
}

PyObject* xf_arg(const char* method, const CallArgs& call) {
    const Signature<1> sig{method, {"xf"}};
    return sig.bind(call)[0];
}

Ref gain(const Inv& t) { return to_py(t.config().input.gain); }
Ref trim(const Inv& t) { return to_py_bool(t.config().trim); }

Ref window(const Inv& t, const CallArgs& call) {
    no_arguments("window", call);
    return optional_window(t.window());
}

Ref reset(const Inv& t, const CallArgs& call) {
    no_arguments("reset", call);
    if (auto r = t.reset(); !r) raise_internal("Failed to reset inverse transform: " + r.error().display());
    return none();
}

Ref execute_all(const Inv& t, const CallArgs& call) {
    ArrayArg hold;
    const auto xf = array2<Spectrum>(xf_arg("execute_all", call), "xf", hold);
    return to_array(unwrap(run_unlocked(xf.rows() * xf.cols(), [&] { return t.execute_all(xf); })));
}

Ref execute_all_with_energy(const Inv& t, const CallArgs& call) {
    ArrayArg hold;
    const auto xf = array2<Spectrum>(xf_arg("execute_all_with_energy", call), "xf", hold);
    auto r = unwrap(run_unlocked(xf.rows() * xf.cols(), [&] { return t.execute_all_with_energy(xf); }));
    Ref samples = to_array(std::move(r.samples));
    Ref energy = to_array(std::move(r.energy));
    return tuple({samples.get(), energy.get()});
}

Ref execute(const Inv& t, const CallArgs& call) {
    ArrayArg hold;
    const auto xf = array1<Spectrum>(xf_arg("execute", call), "xf", hold);
    std::vector<float> out(t.hop());
    unwrap(run_unlocked(t.config().input.length, [&] { return t.execute(xf, out); }));
    return to_array(std::move(out));
}

Ref execute_with_energy(const Inv& t, const CallArgs& call) {
    ArrayArg hold;
    const auto xf = array1<Spectrum>(xf_arg("execute_with_energy", call), "xf", hold);
    std::vector<float> out(t.hop());
    const float energy = unwrap(run_unlocked(t.config().input.length, [&] { return t.execute_with_energy(xf, out); }));
    Ref samples = to_array(std::move(out));
    return tuple({samples.get(), to_py(energy).get()});
}

int add(PyObject* module) {
    static PyMethodDef methods[] = {
        DZ_METHOD("window", method<window>, "window($self)\n--\n\n"),
        DZ_METHOD("reset", method<reset>, "reset($self)\n--\n\n"),
        DZ_METHOD("execute_all", method<execute_all>, "execute_all($self, xf)\n--\n\n"),
        DZ_METHOD("execute_all_with_energy", method<execute_all_with_energy>,
                  "execute_all_with_energy($self, xf)\n--\n\n"),
        DZ_METHOD("execute", method<execute>, "execute($self, xf)\n--\n\n"),
        DZ_METHOD("execute_with_energy", method<execute_with_energy>, "execute_with_energy($self, xf)\n--\n\n"),
        {nullptr, nullptr, 0, nullptr},
    };
    static PyGetSetDef getset[] = {
        DZ_TRANSFORM_GETTERS(Inv),
        DZ_GETTER("gain", getter<gain>, nullptr),
        DZ_GETTER("trim", getter<trim>, nullptr),
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    return add_class<Inv>(module, "InverseTransform",
                          "InverseTransform(length, overlap, bin_start, bin_end, ttype, gain, trim)\n--\n\n",
                          construct<Inv, make>, methods, getset);
}

DZ_REGISTER("InverseTransform", add);

}  // namespace
}  // namespace py
