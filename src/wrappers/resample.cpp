// Python faces of resampling: the one-shot `resample` function and the `StreamingResampler`
// class, which owns one libsoxr resampler for its whole life.
#include <algorithm>
#include <charconv>
#include <memory>
#include <string>

#include "enums.hpp"
#include "py/numpy.hpp"
#include "module_parts.hpp"
#include "base/result_buffer.hpp"
#include "dsp/resample.hpp"

namespace py {

namespace {

using dz::StreamingResampler;

constexpr Signature<4> resample_sig{
    "resample", {"audio", "orig_sr", "target_sr", "mode"},
    "Resample mono audio (1-D float32) from orig_sr to target_sr Hz with libsoxr, in one call.\n\n"
    "mode is a ResampleMode or its text form ('soxr_hq', any letter case). Returns a new 1-D\n"
    "float32 array; equal rates copy the input. Raises ValueError for a zero rate, an unknown mode,\n"
    "or (when the rates differ) a non-contiguous array longer than one sample."};

// Converts every argument while holding the lock, then runs dz::resample, releasing the lock only
// for inputs of at least release_threshold samples. The result vector becomes the array's buffer
// without a copy, and a core error becomes ValueError through unwrap.
Ref resample_function(const CallArgs& call) {
    const auto a = resample_sig.bind(call);
    ArrayArg hold;
    // hold keeps the caller's array referenced while `audio` points into it, including while the
    // lock is released.
    const auto audio = array1<float>(a[0], "audio", hold);
    const std::uint64_t orig_sr = to_u64(a[1], "orig_sr");
    const std::uint64_t target_sr = to_u64(a[2], "target_sr");
    const dz::ResampleMode mode = to_resample_mode(a[3]);
    // A 16000-sample input stays under 16384 and keeps the lock; a 20000-sample input releases it
    // during resampling.
    return to_array(unwrap(run_unlocked(audio.size(), [&] { return dz::resample(audio, orig_sr, target_sr, mode); })));
}


// --- StreamingResampler -------------------------------------------------------------

constexpr Signature<4> streaming_sig{
    "StreamingResampler", {"orig_sr", "target_sr", "mode", "buffer_size=None"},
    "Chunk-by-chunk resampling of a mono float32 stream with one libsoxr resampler.\n\n"
    "mode is a ResampleMode or its text form; buffer_size (None for the default) sizes the output\n"
    "buffer of process. Feed chunks to process(), then call flush() once for what libsoxr holds\n"
    "back. Bound to the thread that made it. Raises ValueError for a zero rate or an unknown mode.\n"
    "Not picklable (a libsoxr stream in flight)."};
constexpr Signature<1> process_sig{
    "process", {"input"},
    "Resample one chunk (1-D float32); returns a new float32 array. Samples libsoxr keeps back\n"
    "come out of later calls or flush()."};
constexpr Signature<2> process_into_buffer_sig{
    "process_into_buffer", {"input", "buffer_size"},
    "One libsoxr call into a buffer of buffer_size samples; returns (count, output), output a new\n"
    "float32 array of count samples."};
constexpr Signature<0> flush_sig{"flush", {}, "Drain what libsoxr still holds, as a new float32 array."};
constexpr Signature<1> estimate_output_size_sig{
    "estimate_output_size", {"input_size"}, "ceil(input_size * ratio): output samples for input_size input samples."};

// Arguments are read in the order given in the signature, except that buffer_size is converted
// before mode, so a bad buffer_size is reported first. A None buffer_size is passed on as an
// absent value, which leaves the default to StreamingResampler::create.
std::unique_ptr<StreamingResampler> make_streaming(PyObject* args, PyObject* kwargs) {
    const auto a = streaming_sig.bind(args, kwargs);
    const std::uint64_t orig_sr = to_u64(a[0], "orig_sr");
    const std::uint64_t target_sr = to_u64(a[1], "target_sr");
    const auto buffer_size = optional(a[3], [](PyObject* o) { return to_u64(o, "buffer_size"); });
    const dz::ResampleMode mode = to_resample_mode(a[2]);
    // create's failure becomes ValueError via unwrap; on success the resampler is moved to the
    // heap, where the Python object owns it.
    return std::make_unique<StreamingResampler>(
        unwrap(StreamingResampler::create(orig_sr, target_sr, mode, buffer_size)));
}

// Registered through method_mut, so it runs under an exclusive borrow. A second call on the same
// object from another thread while the lock is released gets RuntimeError "Already borrowed"
// rather than entering libsoxr twice.
Ref process(StreamingResampler& r, const CallArgs& call) {
    const auto a = process_sig.bind(call);
    ArrayArg hold;
    const auto input = array1<float>(a[0], "input", hold);
    return to_array(unwrap(run_unlocked(input.size(), [&] { return r.process(input); })));
}

Ref process_into_buffer(StreamingResampler& r, const CallArgs& call) {
    const auto a = process_into_buffer_sig.bind(call);
    ArrayArg hold;
    const auto input = array1<float>(a[0], "input", hold);
    const std::uint64_t buffer_size = to_u64(a[1], "buffer_size");
    // Work is counted as the larger of input and output size, so a small chunk into a large buffer
    // still releases the lock. For example, 100 input samples with buffer_size 20000 count as
    // 20000, which is at least 16384, so the lock is released.
    const std::size_t work = std::max<std::uint64_t>(input.size(), buffer_size);
    auto out = unwrap(run_unlocked(work, [&] { return r.process_into_buffer(input, buffer_size); }));
    // The count is read before out is moved into the array, since the moved-from vector's size is
    // no longer meaningful.
    Ref count = to_py(static_cast<std::uint64_t>(out.size()));
    Ref array = to_array(std::move(out));
    // tuple takes its own references to both items; count and array drop theirs on return.
    return tuple({count.get(), array.get()});
}

Ref flush(StreamingResampler& r, const CallArgs& call) {
    // Binding against the empty signature still checks the call's arguments even though none are
    // used.
    flush_sig.bind(call);
    // How much libsoxr still holds is not known beforehand, so the lock is released whatever the
    // size.
    return to_array(unwrap(run_unlocked([&] { return r.flush(); })));
}

// Runs under a shared borrow and does no core work, so the lock is kept.
Ref estimate_output_size(const StreamingResampler& r, const CallArgs& call) {
    const auto a = estimate_output_size_sig.bind(call);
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
    // With orig_sr 16000 and target_sr 24000 the ratio 1.5 prints as "1.500000", giving
    // "StreamingResampler(orig_sr=16000, target_sr=24000, ratio=1.500000)".
    const auto end = std::to_chars(ratio, ratio + sizeof ratio, r.ratio(), std::chars_format::fixed, 6).ptr;
    return to_py("StreamingResampler(orig_sr=" + std::to_string(r.orig_sr()) +
                 ", target_sr=" + std::to_string(r.target_sr()) + ", ratio=" + std::string(ratio, end) + ")");
}

// Appended after "cannot pickle 'StreamingResampler' object: " by refuse_pickling.
constexpr char stateful[] = "it holds running state (a libsoxr stream); build a new one from its rates and mode";

// The all-null entry ends the table; each getter reads its value under a shared borrow.
PyGetSetDef getset[] = {
    DZ_GETTER("orig_sr", getter<get_orig_sr>, "Input sample rate in Hz."),
    DZ_GETTER("target_sr", getter<get_target_sr>, "Output sample rate in Hz."),
    DZ_GETTER("ratio", getter<get_ratio>, "target_sr / orig_sr."),
    DZ_GETTER("mode", getter<get_mode>, "The ResampleMode given at construction."),
    DZ_GETTER("delay", getter<get_delay>, "libsoxr's current delay in output samples."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

int add_resample(PyObject* module) { return add_function<resample_function>(module, resample_sig); }

// The method table is static because the class keeps pointers into it after this function returns.
// process, process_into_buffer and flush change the stream and take exclusive borrows, while
// estimate_output_size only reads.
int add_streaming_resampler(PyObject* module) {
    return guard([&]() -> int {
        static PyMethodDef methods[] = {
            method_entry<method_mut<process>>(process_sig),
            method_entry<method_mut<process_into_buffer>>(process_into_buffer_sig),
            method_entry<method_mut<flush>>(flush_sig),
            method_entry<method<estimate_output_size>>(estimate_output_size_sig),
            refuse_pickling_entry<stateful>(),
            {nullptr, nullptr, 0, nullptr},
        };
        // The repr slot is passed through extra_slots and formats with describe under a shared
        // borrow.
        return add_class<StreamingResampler>(module, streaming_sig, construct<StreamingResampler, make_streaming>,
                                             methods, getset, {{Py_tp_repr, reinterpret_cast<void*>(repr<describe>)}});
    });
}

}  // namespace py
