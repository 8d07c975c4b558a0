// Audio files from Python: reading, file information, the supported-format list and the
// 16-bit WAV writer.
#include <memory>

#include "io/audio_data.hpp"
#include "io/format_dispatch.hpp"
#include "io/wav.hpp"

#include "enums.hpp"

#include "py/numpy.hpp"
#include "py/registry.hpp"
#include "base/result_buffer.hpp"

namespace py {

namespace {

// ---- AudioInfo --------------------------------------------------------------------------

Ref num_samples(const dz::AudioInfo& i) { return to_py(i.num_samples); }
Ref duration(const dz::AudioInfo& i) { return to_py(i.duration); }
Ref sample_rate(const dz::AudioInfo& i) { return to_py(std::uint64_t{i.sample_rate}); }
Ref channels(const dz::AudioInfo& i) { return to_py(std::uint64_t{i.channels}); }

PyGetSetDef audio_info_getters[] = {
    DZ_GETTER("num_samples", getter<num_samples>, "Frames per channel in the file."),
    DZ_GETTER("duration", getter<duration>, "num_samples / sample_rate, in seconds."),
    DZ_GETTER("sample_rate", getter<sample_rate>, "Sample rate in Hz."),
    DZ_GETTER("channels", getter<channels>, "Channel count of the file."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

int add_audio_info(PyObject* module) {
    return add_class<dz::AudioInfo>(module, "AudioInfo",
                                    "File information: number of samples, duration, sample rate and channel count.",
                                    nullptr, nullptr, audio_info_getters);
}
DZ_REGISTER("AudioInfo", add_audio_info);

// ---- functions --------------------------------------------------------------------------

Ref get_audio_info(const CallArgs& call) {
    static const Signature<1> sig{"get_audio_info", {"path"}};
    const auto [path_arg] = sig.bind(call);
    const std::string path = to_string(path_arg, "path");
    auto info = unwrap(run_unlocked([&] { return dz::audio_info(path); }), PyExc_RuntimeError);
    return wrap(std::make_unique<dz::AudioInfo>(info));
}
DZ_FUNCTION("get_audio_info", get_audio_info,
            "get_audio_info(path)\n--\n\n"
            "Number of samples, duration, sample rate and channel count of an audio file.\n"
            "Raises RuntimeError when the file cannot be read.");

Ref get_supported_formats(const CallArgs& call) {
    no_arguments("get_supported_formats", call);
    Ref list = Ref::check(PyList_New(static_cast<Py_ssize_t>(dz::supported_formats.size())));
    for (std::size_t i = 0; i < dz::supported_formats.size(); ++i)
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), to_py(dz::supported_formats[i]).release());
    return list;
}
DZ_FUNCTION("get_supported_formats", get_supported_formats,
            "get_supported_formats()\n--\n\n"
            "File extensions this module reads.");

Ref raw_read_audio(const CallArgs& call) {
    static const Signature<1> sig{"raw_read_audio", {"path"}};
    const auto [path_arg] = sig.bind(call);
    const std::string path = to_string(path_arg, "path");
    dz::RawAudio audio = unwrap(run_unlocked([&] { return dz::raw_read(path); }));
    Ref rate = to_py(std::uint64_t{audio.sample_rate});
    Ref samples = to_array(std::move(audio.samples));
    return tuple({samples.get(), rate.get()});
}
DZ_FUNCTION("raw_read_audio", raw_read_audio,
            "raw_read_audio(path)\n--\n\n"
            "Channel 0 of an audio file as float32 samples, with the file's sample rate.");

Ref read_audio(const CallArgs& call) {
    static const Signature<3> sig{"read_audio", {"path", "target_sr", "resample_mode"}};
    const auto [path_arg, rate_arg, mode_arg] = sig.bind(call);
    const std::string path = to_string(path_arg, "path");
    const std::uint64_t target_sr = to_u64(rate_arg, "target_sr");
    const dz::ResampleMode mode = optional(mode_arg, to_resample_mode).value_or(dz::ResampleMode::SoxrHq);
    return to_array(unwrap(run_unlocked([&] { return dz::read_audio(path, target_sr, mode); })));
}
DZ_FUNCTION("read_audio", read_audio,
            "read_audio(path, target_sr, resample_mode)\n--\n\n"
            "Channel 0 of an audio file as float32 samples at target_sr; resample_mode None means soxr_hq.");

// `write_wav` judges its array itself: anything but a float32 array of one or two
// dimensions is a ValueError, not a TypeError.
dz::Strided2<float> wav_audio(PyObject* o, ArrayArg& hold) {
    static const char* const message = "audio must be a 1D or 2D numpy array of float32";
    try {
        hold = accept_array(o, "audio", -1, DType<float>::num, DType<float>::name);
    } catch (const Raised&) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw;
        PyErr_Clear();
        raise(PyExc_ValueError, message);
    }
    if (hold.shape.size() == 1) return dz::Strided2<float>(hold.data, 1, hold.shape[0], 0, hold.strides[0]);
    if (hold.shape.size() == 2)
        return dz::Strided2<float>(hold.data, hold.shape[0], hold.shape[1], hold.strides[0], hold.strides[1]);
    raise(PyExc_ValueError, message);
}

Ref write_wav(const CallArgs& call) {
    static const Signature<3> sig{"write_wav", {"name", "audio", "sample_rate"}};
    const auto [name_arg, audio_arg, rate_arg] = sig.bind(call);
    const std::string name = to_string(name_arg, "name");
    const std::uint64_t rate = to_u64(rate_arg, "sample_rate");
    ArrayArg hold;
    const dz::Strided2<float> audio = wav_audio(audio_arg, hold);
    unwrap(run_unlocked([&] { return dz::write_wav_file(name, audio, rate); }));
    return none();
}
DZ_FUNCTION("write_wav", write_wav,
            "write_wav(name, audio, sample_rate)\n--\n\n"
            "Writes float32 audio, shape (frames,) or (channels, frames), as a 16-bit PCM WAV file.");

}  // namespace

}  // namespace py
