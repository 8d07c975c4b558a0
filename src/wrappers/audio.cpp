// Audio files from Python: reading, file information, the supported-format list and the
// 16-bit WAV writer.
#include <cmath>
#include <memory>

#include "io/audio_data.hpp"
#include "io/format_dispatch.hpp"
#include "io/wav.hpp"

#include "enums.hpp"
#include "module_parts.hpp"

#include "py/numpy.hpp"
#include "base/result_buffer.hpp"

namespace py {

namespace {

// ---- AudioInfo --------------------------------------------------------------------------

Ref num_samples(const dz::AudioInfo& i) { return to_py(i.num_samples); }
// Each getter returns a new Python value. The 32-bit rate and channel count are widened to uint64
// before conversion.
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

// The four fields in getter order: the pickled state and the repr's values.
Ref fields(const dz::AudioInfo& i) {
    // All four objects are built before the tuple, so fields can feed both the pickled state and
    // the repr.
    Ref samples = to_py(i.num_samples), duration = to_py(i.duration);
    Ref rate = to_py(std::uint64_t{i.sample_rate}), channels = to_py(std::uint64_t{i.channels});
    return tuple({samples.get(), duration.get(), rate.get(), channels.get()});
}

Ref describe(const dz::AudioInfo& i) {
    Ref f = fields(i);
    // %R prints the repr of each tuple item. The tuple f keeps the items alive until the string is
    // made.
    return Ref::check(PyUnicode_FromFormat("AudioInfo(num_samples=%R, duration=%R, sample_rate=%R, channels=%R)",
                                           PyTuple_GET_ITEM(f.get(), 0), PyTuple_GET_ITEM(f.get(), 1),
                                           PyTuple_GET_ITEM(f.get(), 2), PyTuple_GET_ITEM(f.get(), 3)));
}

// A duration of NaN (a zero rate) still equals itself, so a pickled copy equals its original.
bool same_info(const dz::AudioInfo& a, const dz::AudioInfo& b) {
    // Example: two infos with a zero rate both have a NaN duration, and the isnan test makes them
    // equal.
    return a.num_samples == b.num_samples && a.sample_rate == b.sample_rate && a.channels == b.channels &&
           (a.duration == b.duration || (std::isnan(a.duration) && std::isnan(b.duration)));
}

// AudioInfo is a value: equal fields make equal objects.
PyObject* compare(PyObject* self, PyObject* other, int op) {
    // Ordering, or a different type on the other side, returns NotImplemented so Python can try
    // the other operand or fall back to identity.
    if ((op != Py_EQ && op != Py_NE) || Py_TYPE(other) != Py_TYPE(self)) Py_RETURN_NOTIMPLEMENTED;
    return guard([&]() -> PyObject* {
        SharedBorrow<dz::AudioInfo> a(self);
        SharedBorrow<dz::AudioInfo> b(other);
        // same_info compared with (op == Py_EQ) handles both ==, which returns same_info, and !=,
        // which returns its negation.
        return to_py_bool(same_info(*a, *b) == (op == Py_EQ)).release();
    });
}

// The duration follows from the other three fields, and NaN floats hash by identity, so
// the hash leaves it out.
Py_hash_t hash(PyObject* self) {
    // If guard fails, key is empty and a Python exception is set. The -1 below is how a hash slot
    // reports that error.
    const Ref key(guard([&]() -> PyObject* {
        SharedBorrow<dz::AudioInfo> i(self);
        Ref samples = to_py(i->num_samples);
        Ref rate = to_py(std::uint64_t{i->sample_rate}), channels = to_py(std::uint64_t{i->channels});
        // Holds only three fields, so objects that same_info calls equal give equal tuples and
        // equal hashes.
        return tuple({samples.get(), rate.get(), channels.get()}).release();
    }));
    return key ? PyObject_Hash(key.get()) : -1;
}

constexpr Signature<4> from_fields_sig{
    "_from_fields", {"num_samples", "duration", "sample_rate", "channels"},
    "An AudioInfo with these fields; unpickling uses it. Not part of the API."};

// Unpickling calls this class method with the fields __reduce__ gave; AudioInfo has no
// constructor of its own.
PyObject* from_fields(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&]() -> PyObject* {
        // The binding checks the count and names of the arguments before any field is converted.
        const auto a = from_fields_sig.bind(CallArgs{args, nargs, kwnames});
        dz::AudioInfo info;
        info.num_samples = to_u64(a[0], "num_samples");
        info.duration = to_f64(a[1], "duration");
        // Rate and channel count are converted as 32-bit unsigned values, matching the AudioInfo
        // fields they fill.
        info.sample_rate = to_unsigned<std::uint32_t>(a[2], "sample_rate");
        info.channels = to_unsigned<std::uint32_t>(a[3], "channels");
        // wrap hands ownership of the new AudioInfo to a fresh Python object.
        return wrap(std::make_unique<dz::AudioInfo>(info)).release();
    });
}

constexpr Signature<0> reduce_sig{"__reduce__", {}, "Pickles the four fields."};

Ref reduce(const dz::AudioInfo& i, const CallArgs& call) {
    reduce_sig.bind(call);
    // Looks up _from_fields on the registered AudioInfo type, so unpickling calls that class
    // method.
    Ref restore = Ref::check(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type_slot<dz::AudioInfo>()),
                                                    from_fields_sig.function));
    Ref args = fields(i);
    // (callable, args) is the pair pickle stores. Loading calls restore(*args).
    return tuple({restore.get(), args.get()});
}

}  // namespace

int add_audio_info(PyObject* module) {
    return guard([&]() -> int {
        // static keeps the method table alive for as long as the type that points to it.
        static PyMethodDef methods[] = {
            method_entry<method<reduce>>(reduce_sig),
            {from_fields_sig.function, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(from_fields)),
             METH_FASTCALL | METH_KEYWORDS | METH_CLASS, text_signature_doc(from_fields_sig, false)},
            {nullptr, nullptr, 0, nullptr},
        };
        // The nullptr in the constructor position is why AudioInfo objects come only from
        // get_audio_info and _from_fields.
        return add_class<dz::AudioInfo>(
            module, "AudioInfo",
            "What get_audio_info found in an audio file: num_samples (frames per channel), duration\n"
            "(seconds, num_samples / sample_rate), sample_rate (Hz) and channels.\n\n"
            "Made only by get_audio_info. Read-only; equal when all fields are equal; pickles.",
            nullptr, methods, audio_info_getters,
            {{Py_tp_repr, reinterpret_cast<void*>(repr<describe>)},
             {Py_tp_richcompare, reinterpret_cast<void*>(compare)},
             {Py_tp_hash, reinterpret_cast<void*>(hash)}});
    });
}

namespace {

// ---- functions --------------------------------------------------------------------------

constexpr Signature<1> get_audio_info_sig{
    "get_audio_info", {"path"},
    "Number of samples, duration, sample rate and channel count of an audio file, as AudioInfo.\n\n"
    "path is a str or os.PathLike. The format is chosen by the extension in any letter case; WAV,\n"
    "AIFF and SPHERE headers are read without decoding the samples.\n"
    "Raises RuntimeError when the file cannot be opened or read."};

Ref get_audio_info(const CallArgs& call) {
    const auto [path_arg] = get_audio_info_sig.bind(call);
    // Converted to a std::string before the unlocked call, so the work below touches no Python
    // object.
    const std::string path = to_path(path_arg, "path");
    // Read errors from here surface as RuntimeError. raw_read_audio and read_audio use unwrap's
    // default exception instead.
    auto info = unwrap(run_unlocked([&] { return dz::audio_info(path); }), PyExc_RuntimeError);
    return wrap(std::make_unique<dz::AudioInfo>(info));
}

constexpr Signature<0> get_supported_formats_sig{
    "get_supported_formats", {},
    "The file extensions the readers accept, as a new list of str: own readers for WAV, AIFF and\n"
    "SPHERE, FFmpeg for the others."};

Ref get_supported_formats(const CallArgs& call) {
    get_supported_formats_sig.bind(call);
    // PyList_SET_ITEM takes over each reference, which is why every item is released into the
    // list.
    Ref list = Ref::check(PyList_New(static_cast<Py_ssize_t>(dz::supported_formats.size())));
    for (std::size_t i = 0; i < dz::supported_formats.size(); ++i)
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), to_py(dz::supported_formats[i]).release());
    return list;
}

constexpr Signature<1> raw_read_audio_sig{
    "raw_read_audio", {"path"},
    "Channel 0 of an audio file at the file's own rate: (samples, sample_rate).\n\n"
    "path is a str or os.PathLike; the reader is chosen by the extension as written. samples is a\n"
    "new 1-D float32 array (integer PCM scaled to [-1, 1)); other channels are dropped, not mixed.\n"
    "Raises ValueError when the file is missing, unreadable or of an unknown format."};

Ref raw_read_audio(const CallArgs& call) {
    const auto [path_arg] = raw_read_audio_sig.bind(call);
    const std::string path = to_path(path_arg, "path");
    // The samples vector is moved into the array below, not copied again.
    dz::RawAudio audio = unwrap(run_unlocked([&] { return dz::raw_read(path); }));
    Ref rate = to_py(std::uint64_t{audio.sample_rate});
    Ref samples = to_array(std::move(audio.samples));
    // Samples first and rate second, as the docstring promises.
    return tuple({samples.get(), rate.get()});
}

constexpr Signature<3> read_audio_sig{
    "read_audio", {"path", "target_sr", "resample_mode"},
    "Channel 0 of an audio file resampled to target_sr Hz, as a new 1-D float32 array.\n\n"
    "path is a str or os.PathLike; resample_mode is a ResampleMode, its text form, or None for\n"
    "soxr_hq. All three arguments are required.\n"
    "Raises ValueError when the file cannot be read or resampling fails."};

Ref read_audio(const CallArgs& call) {
    const auto [path_arg, rate_arg, mode_arg] = read_audio_sig.bind(call);
    const std::string path = to_path(path_arg, "path");
    const std::uint64_t target_sr = to_u64(rate_arg, "target_sr");
    // None becomes SoxrHq. Any other value goes through to_resample_mode.
    const dz::ResampleMode mode = optional(mode_arg, to_resample_mode).value_or(dz::ResampleMode::SoxrHq);
    return to_array(unwrap(run_unlocked([&] { return dz::read_audio(path, target_sr, mode); })));
}

// `write_wav` judges its array itself: anything but a float32 array of one or two
// dimensions is a ValueError, not a TypeError.
dz::Strided2<float> wav_audio(PyObject* o, ArrayArg& hold) {
    // The same text is used whether the type or the dimension count is wrong.
    static const char* const message = "audio must be a 1D or 2D numpy array of float32";
    try {
        // The -1 passes no fixed dimension count, and the count is checked below. Only a TypeError
        // is turned into ValueError; any other error is rethrown unchanged.
        hold = accept_array(o, "audio", -1, DType<float>::num, DType<float>::name);
    } catch (const Raised&) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw;
        PyErr_Clear();
        raise(PyExc_ValueError, message);
    }
    // A 1-D array is one channel: a single row with row stride 0 and the array's own stride
    // between frames.
    if (hold.shape.size() == 1) return dz::Strided2<float>(hold.data, 1, hold.shape[0], 0, hold.strides[0]);
    // A 2-D array is channels first: shape[0] channels of shape[1] frames, each with its own
    // stride.
    if (hold.shape.size() == 2)
        return dz::Strided2<float>(hold.data, hold.shape[0], hold.shape[1], hold.strides[0], hold.strides[1]);
    // Three or more dimensions reach here.
    raise(PyExc_ValueError, message);
}

constexpr Signature<3> write_wav_sig{
    "write_wav", {"name", "audio", "sample_rate"},
    "Write float32 audio as a 16-bit PCM WAV file at sample_rate Hz.\n\n"
    "name is a str or os.PathLike. audio is 1-D (frames,) for mono or 2-D (channels, frames):\n"
    "channels first, so stereo is np.stack([left, right]), shape (2, frames). An array shaped\n"
    "(frames, channels) would be written as that many channels of few frames. Samples are\n"
    "clipped to [-1, 1], scaled by 32767 and truncated toward zero.\n"
    "Raises ValueError for audio that is not a float32 array of 1 or 2 dimensions, for a file\n"
    "that cannot be written, and for a channel count or size the WAV header cannot hold."};

Ref write_wav(const CallArgs& call) {
    const auto [name_arg, audio_arg, rate_arg] = write_wav_sig.bind(call);
    const std::string name = to_path(name_arg, "name");
    const std::uint64_t rate = to_u64(rate_arg, "sample_rate");
    // hold owns the accepted array, so the strided view in audio stays valid through the write.
    ArrayArg hold;
    const dz::Strided2<float> audio = wav_audio(audio_arg, hold);
    // The result only carries success or error. On success the function returns None.
    unwrap(run_unlocked([&] { return dz::write_wav_file(name, audio, rate); }));
    return none();
}

}  // namespace

// Each add_ function registers one module function under the name and argument list of its
// Signature.
int add_get_audio_info(PyObject* module) { return add_function<get_audio_info>(module, get_audio_info_sig); }
int add_get_supported_formats(PyObject* module) {
    return add_function<get_supported_formats>(module, get_supported_formats_sig);
}
int add_raw_read_audio(PyObject* module) { return add_function<raw_read_audio>(module, raw_read_audio_sig); }
int add_read_audio(PyObject* module) { return add_function<read_audio>(module, read_audio_sig); }
int add_write_wav(PyObject* module) { return add_function<write_wav>(module, write_wav_sig); }

}  // namespace py
