// Python faces of resampling: the one-shot `resample` function and the `StreamingResampler`
// class, which owns one libsoxr resampler for its whole life.
#include <algorithm>
#include <charconv>
#include <memory>
#include <string>

#include "enums.hpp"
#include "py/numpy.hpp"
#include "py/registry.hpp"
#include "base/result_buffer.hpp"
#include "dsp/resample.hpp"

namespace py {

namespace {

using dz::StreamingResampler;

Ref resample_function(const CallArgs& call) {
    static const Signature<4> sig{"resample", {"audio", "orig_sr", "target_sr", "mode"}};
    const auto a = sig.bind(call);
    ArrayArg hold;
    const auto audio = array1<float>(a[0], "audio", hold);
    const std::uint64_t orig_sr = to_u64(a[1], "orig_sr");
    const std::uint64_t target_sr = to_u64(a[2], "target_sr");
    const dz::ResampleMode mode = to_resample_mode(a[3]);
    return to_array(unwrap(run_unlocked(audio.size(), [&] { return dz::resample(audio, orig_sr, target_sr, mode); })));
}

DZ_FUNCTION("resample", resample_function,
            "resample(audio, orig_sr, target_sr, mode)\n--\n\n"
            "Resample mono float32 audio from orig_sr to target_sr with libsoxr.");

// --- StreamingResampler -------------------------------------------------------------

std::unique_ptr<StreamingResampler> make_streaming(PyObject* args, PyObject* kwargs) {
    static const Signature<4> sig{"StreamingResampler", {"orig_sr", "target_sr", "mode", "buffer_size"}, 3};
    const auto a = sig.bind(args, kwargs);
    const std::uint64_t orig_sr = to_u64(a[0], "orig_sr");
    const std::uint64_t target_sr = to_u64(a[1], "target_sr");
    const auto buffer_size = optional(a[3], [](PyObject* o) { return to_u64(o, "buffer_size"); });
    const dz::ResampleMode mode = to_resample_mode(a[2]);
    return std::make_unique<StreamingResampler>(
        unwrap(StreamingResampler::create(orig_sr, target_sr, mode, buffer_size)));
}

Ref process(StreamingResampler& r, const CallArgs& call) {
    static const Signature<1> sig{"process", {"input"}};
    const auto a = sig.bind(call);
    ArrayArg hold;
    const auto input = array1<float>(a[0], "input", hold);
    return to_array(unwrap(run_unlocked(input.size(), [&] { return r.process(input); })));
}

Ref process_into_buffer(StreamingResampler& r, const CallArgs& call) {
    static const Signature<2> sig{"process_into_buffer", {"input", "buffer_size"}};
    const auto a = sig.bind(call);
    ArrayArg hold;
    const auto input = array1<float>(a[0], "input", hold);
    const std::uint64_t buffer_size = to_u64(a[1], "buffer_size");
    const std::size_t work = std::max<std::uint64_t>(input.size(), buffer_size);
    auto out = unwrap(run_unlocked(work, [&] { return r.process_into_buffer(input, buffer_size); }));
    Ref count = to_py(static_cast<std::uint64_t>(out.size()));
    Ref array = to_array(std::move(out));
    return tuple({count.get(), array.get()});
}

Ref flush(StreamingResampler& r, const CallArgs& call) {
    no_arguments("flush", call);
    return to_array(unwrap(run_unlocked([&] { return r.flush(); })));
}

Ref estimate_output_size(const StreamingResampler& r, const CallArgs& call) {
    static const Signature<1> sig{"estimate_output_size", {"input_size"}};
    const auto a = sig.bind(call);
    return to_py(r.estimate_output_size(to_u64(a[0], "input_size")));
}

Ref get_orig_sr(const StreamingResampler& r) { return to_py(r.orig_sr()); }
Ref get_target_sr(const StreamingResampler& r) { return to_py(r.target_sr()); }
Ref get_ratio(const StreamingResampler& r) { return to_py(r.ratio()); }
Ref get_mode(const StreamingResampler& r) { return member(r.mode()); }
Ref get_delay(const StreamingResampler& r) { return to_py(r.delay()); }

Ref describe(const StreamingResampler& r) {
    // to_chars ignores the C locale, which Python code may have changed.
    char ratio[400];
    const auto end = std::to_chars(ratio, ratio + sizeof ratio, r.ratio(), std::chars_format::fixed, 6).ptr;
    return to_py("StreamingResampler(orig_sr=" + std::to_string(r.orig_sr()) +
                 ", target_sr=" + std::to_string(r.target_sr()) + ", ratio=" + std::string(ratio, end) + ")");
}

PyObject* repr(PyObject* self) {
    return guard([&]() -> PyObject* {
        SharedBorrow<StreamingResampler> b(self);
        return describe(*b).release();
    });
}

PyMethodDef methods[] = {
    DZ_METHOD("process", method_mut<process>,
              "process($self, input)\n--\n\nResample one chunk; samples libsoxr keeps back come out later."),
    DZ_METHOD("process_into_buffer", method_mut<process_into_buffer>,
              "process_into_buffer($self, input, buffer_size)\n--\n\n"
              "One libsoxr call into a buffer of buffer_size samples; returns (count, output)."),
    DZ_METHOD("flush", method_mut<flush>, "flush($self)\n--\n\nDrain what libsoxr still holds."),
    DZ_METHOD("estimate_output_size", method<estimate_output_size>,
              "estimate_output_size($self, input_size)\n--\n\nceil(input_size * ratio)."),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef getset[] = {
    DZ_GETTER("orig_sr", getter<get_orig_sr>, "Input sample rate in Hz."),
    DZ_GETTER("target_sr", getter<get_target_sr>, "Output sample rate in Hz."),
    DZ_GETTER("ratio", getter<get_ratio>, "target_sr / orig_sr."),
    DZ_GETTER("mode", getter<get_mode>, "The ResampleMode given at construction."),
    DZ_GETTER("delay", getter<get_delay>, "libsoxr's current delay in output samples."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

int add_streaming_resampler(PyObject* module) {
    return add_class<StreamingResampler>(
        module, "StreamingResampler",
        "StreamingResampler(orig_sr, target_sr, mode, buffer_size=None)\n--\n\n"
        "Chunk-by-chunk resampling of a mono float32 stream with one libsoxr resampler.",
        construct<StreamingResampler, make_streaming>, methods, getset, repr);
}

DZ_REGISTER("StreamingResampler", add_streaming_resampler);

}  // namespace

}  // namespace py
