// FeatureGenerator and the stateless feature functions: features from audio, frames from
// stacked features, and audio from features.
#include <memory>
#include <string>

#include "enums.hpp"
#include "feature/extractor.hpp"
#include "feature/inspector.hpp"
#include "feature/reconstructor.hpp"
#include "feature/truth.hpp"
#include "dsp/forward_transform.hpp"
#include "base/guarded.hpp"
#include "dsp/inverse_transform.hpp"
#include "py/numpy.hpp"
#include "module_parts.hpp"
#include "py/object.hpp"

namespace py {

namespace {

using Complex = std::complex<float>;

// Built once at load. Its c_str() pointer passed to write stays valid because the string has
// static storage.
const std::string write_lock_text = std::string("Failed to acquire write lock: ") + dz::poisoned_lock_text;

// Building a transform validates the mode's settings for it; the extra forward and the
// inverse transform are built only for that check and never run.
void check_mode_transform(const dz::ForwardConfig& config) { unwrap(dz::ForwardTransform::create(config)); }
// Overloaded on the config type, so the same name checks either kind of transform. The created
// transform is dropped and only its error, if any, matters.
void check_mode_transform(const dz::InverseConfig& config) { unwrap(dz::InverseTransform::create(config)); }

// --- truth dictionaries ------------------------------------------------------------------

// Text of a dictionary key; `what` names the key in the failure message.
std::string key_text(PyObject* key, const char* what, PyObject* error_type, const std::string& prefix) {
    if (!PyUnicode_Check(key))
        raise(error_type, prefix + what + " key must be str, not " + type_name(key));
    return to_string(key, what);
}

// Reads {category: {parameter: width or None}}. Every failure becomes ValueError with the "Failed
// to convert truth_parameters: " prefix.
dz::TruthConfig to_truth_config(PyObject* o) {
    const std::string prefix = "Failed to convert truth_parameters: ";
    dz::TruthConfig config;
    if (!PyDict_Check(o)) raise(PyExc_ValueError, prefix + "'" + type_name(o) + "' object is not a dictionary");
    PyObject *ckey, *cvalue;
    Py_ssize_t cpos = 0;
    while (PyDict_Next(o, &cpos, &ckey, &cvalue)) {
        const std::string category = key_text(ckey, "category", PyExc_ValueError, prefix);
        if (!PyDict_Check(cvalue)) raise(PyExc_ValueError, prefix + "Category '" + category + "' must be a dictionary");
        auto& parameters = config[category];
        PyObject *pkey, *pvalue;
        Py_ssize_t ppos = 0;
        while (PyDict_Next(cvalue, &ppos, &pkey, &pvalue)) {
            const std::string parameter = key_text(pkey, "parameter", PyExc_ValueError, prefix);
            // None records no width, which marks a text parameter that is passed through.
            if (pvalue == Py_None) {
                parameters[parameter] = std::nullopt;
                continue;
            }
            try {
                parameters[parameter] = to_u64(pvalue, parameter.c_str());
            } catch (const Raised&) {
                // Re-raise the conversion failure under the truth_parameters message.
                PyObject *type, *value, *tb;
                // Fetching clears the pending error. The three Refs own what was fetched, so it is
                // released once only its text has been kept, e.g. a negative width's conversion
                // error re-raised as ValueError with the prefix.
                PyErr_Fetch(&type, &value, &tb);
                Ref t(type), v(value), b(tb);
                Ref text = Ref::check(PyObject_Str(v.get()));
                raise(PyExc_ValueError, prefix + to_string(text.get(), "error"));
            }
        }
    }
    return config;
}

// Reads {category: {parameter: array or str}}. Array values are copied out of the caller's objects
// here, while the interpreter lock is still held.
dz::TruthInput to_truth_input(PyObject* o) {
    if (!PyDict_Check(o)) raise(PyExc_ValueError, "truth_in must be a dictionary");
    dz::TruthInput input;
    PyObject *ckey, *cvalue;
    Py_ssize_t cpos = 0;
    while (PyDict_Next(o, &cpos, &ckey, &cvalue)) {
        const std::string category = key_text(ckey, "category", PyExc_ValueError, "truth_in: ");
        if (!PyDict_Check(cvalue)) raise(PyExc_ValueError, "Category '" + category + "' must be a dictionary");
        auto& parameters = input[category];
        PyObject *pkey, *pvalue;
        Py_ssize_t ppos = 0;
        while (PyDict_Next(cvalue, &ppos, &pkey, &pvalue)) {
            const std::string parameter = key_text(pkey, "parameter", PyExc_ValueError, "truth_in: ");
            // Only values that pass is_array for 2-D float32 become frame truth. Anything else
            // that is not str raises the unsupported-type error.
            if (is_array(pvalue, 2, DType<float>::num)) {
                ArrayArg hold;
                const auto view = array2<float>(pvalue, parameter.c_str(), hold);
                // The view may be strided, so rows are copied one by one into a packed buffer with
                // row r at offset r * cols, e.g. row 2 of a 5x3 array at offset 6.
                dz::FrameTruth frame{std::vector<float>(view.rows() * view.cols()), view.rows(), view.cols()};
                for (std::size_t r = 0; r < view.rows(); ++r) view.row(r).copy_to(frame.data.data() + r * view.cols());
                parameters[parameter] = std::move(frame);
            } else if (PyUnicode_Check(pvalue)) {
                parameters[parameter] = to_string(pvalue, parameter.c_str());
            } else {
                raise(PyExc_ValueError, "Parameter " + category + "." + parameter + " has unsupported type");
            }
        }
    }
    return input;
}

// Text values become str. Stacked arrays are moved into new arrays of shape (count, stride,
// width).
Ref truth_result_to_py(dz::TruthResult&& result) {
    Ref out = Ref::check(PyDict_New());
    for (auto& [category, parameters] : result) {
        Ref inner = Ref::check(PyDict_New());
        for (auto& [parameter, value] : parameters) {
            Ref item;
            if (auto* text = std::get_if<std::string>(&value)) {
                item = to_py(*text);
            } else {
                auto& a = std::get<dz::StackedArray>(value);
                item = to_array(std::move(a.data), {a.count, a.stride, a.width});
            }
            if (PyDict_SetItemString(inner.get(), parameter.c_str(), item.get()) < 0) throw Raised{};
        }
        if (PyDict_SetItemString(out.get(), category.c_str(), inner.get()) < 0) throw Raised{};
    }
    return out;
}

// The flat feature buffer is moved into an array of shape (count, stride, feature_parameters).
Ref features_to_py(dz::FeatureBatch& batch, const dz::FeatureInspector& insp) {
    return to_array(std::move(batch.features), {batch.count, static_cast<std::size_t>(insp.stride),
                                                static_cast<std::size_t>(insp.feature_parameters)});
}

// --- FeatureGenerator ----------------------------------------------------------------------

struct GeneratorState {
    // The extractor is the only mutable state, and wrapping it in Guarded makes every use go
    // through the write lock.
    dz::Extractor extractor;
};

struct Generator {
    // Heap allocation keeps the inspector's address fixed even when the Generator object itself is
    // moved.
    std::unique_ptr<dz::FeatureInspector> inspector;  // the extractor refers to it; never moves
    std::unique_ptr<dz::Guarded<GeneratorState>> state;
};

constexpr Signature<2> generator_sig{
    "FeatureGenerator", {"feature_mode", "truth_parameters=None"},
    "Model features, and truth that matches them, from audio fed batch after batch.\n\n"
    "feature_mode is a mode string such as 'hun00ns1'; truth_parameters describes frame truth as\n"
    "{category: {parameter: width or None}} (None: a text value passed through). Features have\n"
    "shape (N, stride, feature_parameters), float32.\n\n"
    "Each execute_all call pads its own input: to whole hops, and (without truth) to whole steps.\n"
    "Pieces therefore continue one stream exactly only when every piece but the last holds a\n"
    "multiple of samples_per_feature samples; dazeruzaz.FeatureStream takes pieces of any size.\n"
    "Raises ValueError 'Invalid feature mode' or a truth_parameters conversion message.\n"
    "Not picklable (running state)."};
constexpr Signature<0> reset_sig{"reset", {}, "Clear the streaming state and the transforms' histories."};
constexpr Signature<2> execute_tf_all_sig{
    "execute_tf_all", {"xf", "truth_in"},
    "(features, truth) from spectra xf, 2-D complex64 (frames, bins); no transform runs.\n\n"
    "truth_in is None or {category: {parameter: float32 array (frames, width) or str}}; truth is\n"
    "then None or the same dict with arrays (N, stride, width). With truth only whole groups of\n"
    "decimation * step frames are used; without, frames are padded to whole steps. State carries\n"
    "over between calls. Raises ValueError 'Invalid input length' for rows of another length,\n"
    "'too few frames to produce output: ...' when no feature completes, or a truth message."};
constexpr Signature<2> execute_all_sig{
    "execute_all", {"xt", "truth_in"},
    "(features, truth) from samples xt, 1-D float32 (any stride).\n\n"
    "xt is padded to whole hops of ftransform_overlap samples; each hop gives one transform frame,\n"
    "and frame truth has one row per hop. Otherwise as execute_tf_all: features (N, stride,\n"
    "feature_parameters) float32, truth None or arrays (N, stride, width). State carries over, but\n"
    "each call pads its own input: see the class for what that means for pieces."};

std::unique_ptr<Generator> make_generator(PyObject* args, PyObject* kwargs) {
    const auto a = generator_sig.bind(args, kwargs);
    const std::string mode = to_string(a[0], "feature_mode");
    // A missing or None truth_parameters gives an empty TruthConfig, i.e. no frame truth.
    dz::TruthConfig truth = optional(a[1], to_truth_config).value_or(dz::TruthConfig{});

    auto g = std::make_unique<Generator>();
    g->inspector = std::make_unique<dz::FeatureInspector>(unwrap(dz::FeatureInspector::parse(mode, std::move(truth))));
    // This reference points into the heap object, so it stays valid after g is returned.
    const dz::FeatureInspector& insp = *g->inspector;
    // The extra forward transform is checked before the forward feature transform is built.
    check_mode_transform(insp.extra_forward_config());
    auto extractor = unwrap(dz::Extractor::create(insp));
    check_mode_transform(insp.inverse_config());
    // State is attached last, so a failure in any earlier step never leaves a half-built
    // generator.
    g->state = std::make_unique<dz::Guarded<GeneratorState>>(GeneratorState{std::move(extractor)});
    return g;
}

// Runs one extraction under the write lock, without the interpreter lock once the truth is
// converted, and builds the (features, truth) tuple. `elements` sizes the work.
template <class Run>
Ref run_extraction(const Generator& g, PyObject* truth_arg, std::size_t elements, Run&& run) {
    std::optional<dz::TruthInput> truth;
    // Truth is converted before the lock is given up, because reading it touches Python objects. A
    // null truth_ptr means no truth.
    if (truth_arg != Py_None) truth = to_truth_input(truth_arg);
    const dz::TruthInput* truth_ptr = truth ? &*truth : nullptr;
    std::optional<dz::TruthResult> truth_values;
    dz::FeatureBatch batch = unwrap(run_unlocked(elements * feature_work_per_value, [&] {
        // The write lock covers only the extraction; splitting the truth below runs after it is
        // released.
        auto batch = g.state->write([&](GeneratorState& s) { return run(s.extractor, truth_ptr); }, write_lock_text.c_str());
        // The split runs only when extraction succeeded and truth was given. A failed batch flows
        // on to unwrap, which raises it.
        if (batch && truth) {
            dz::TruthLayout layout(g.inspector->truth_config);
            // The split uses the batch's feature count and the inspector's stride to cut each
            // parameter into (N, stride, width).
            truth_values = layout.split(*truth, batch->truth, batch->count, g.inspector->stride);
        }
        return batch;
    }));
    // Python objects are built only after run_unlocked returns, once the interpreter lock is held
    // again.
    Ref truth_out = truth_values ? truth_result_to_py(std::move(*truth_values)) : none();
    Ref features = features_to_py(batch, *g.inspector);
    return tuple({features.get(), truth_out.get()});
}

Ref execute_all(const Generator& g, const CallArgs& call) {
    const auto a = execute_all_sig.bind(call);
    // hold is declared before the view and lives to the end of the call, past the unlocked run
    // that reads xt.
    ArrayArg hold;
    const auto xt = array1<float>(a[0], "xt", hold);
    // The work estimate uses the sample count here and rows * cols for spectra.
    return run_extraction(g, a[1], xt.size(),
                          [&](dz::Extractor& e, const dz::TruthInput* t) { return e.extract_samples(xt, t); });
}

Ref execute_tf_all(const Generator& g, const CallArgs& call) {
    const auto a = execute_tf_all_sig.bind(call);
    ArrayArg hold;
    const auto xf = array2<Complex>(a[0], "xf", hold);
    return run_extraction(g, a[1], xf.rows() * xf.cols(),
                          [&](dz::Extractor& e, const dz::TruthInput* t) { return e.extract_spectra(xf, t); });
}

Ref reset(const Generator& g, const CallArgs& call) {
    // With no parameters, bind serves only to reject any arguments passed.
    reset_sig.bind(call);
    // Without the interpreter lock: the write lock may be held by a long extraction in
    // another thread, and Python should not stall while this call waits for it.
    unwrap(run_unlocked([&] {
        return g.state->write([](GeneratorState& s) { return s.extractor.reset(); }, write_lock_text.c_str());
    }));
    return none();
}

// One template instance per uint64 field, chosen by pointer-to-member, e.g. get_count<&I::stride>
// reads inspector->stride.
template <std::uint64_t dz::FeatureInspector::*Field>
Ref get_count(const Generator& g) {
    return to_py((*g.inspector).*Field);
}
Ref get_feature_mode(const Generator& g) { return to_py(g.inspector->feature_mode); }
Ref get_delay(const Generator& g) { return to_py(g.inspector->delay()); }
Ref get_ftransform_length(const Generator& g) { return to_py(g.inspector->ftransform.length); }
Ref get_ftransform_overlap(const Generator& g) { return to_py(g.inspector->ftransform.overlap); }
// The ttype getters return the shared member objects, so gen.ftransform_ttype is
// TransformType.Tdac can hold.
Ref get_ftransform_ttype(const Generator& g) { return member(g.inspector->ftransform.ttype); }
Ref get_eftransform_length(const Generator& g) { return to_py(g.inspector->eftransform.length); }
Ref get_eftransform_overlap(const Generator& g) { return to_py(g.inspector->eftransform.overlap); }
Ref get_eftransform_ttype(const Generator& g) { return member(g.inspector->eftransform.ttype); }
Ref get_itransform_length(const Generator& g) { return to_py(g.inspector->itransform.length); }
Ref get_itransform_overlap(const Generator& g) { return to_py(g.inspector->itransform.overlap); }
Ref get_itransform_ttype(const Generator& g) { return member(g.inspector->itransform.ttype); }

using I = dz::FeatureInspector;
// Terminated by the all-null sentinel entry that CPython requires.
PyGetSetDef generator_getset[] = {
    DZ_GETTER("feature_mode", getter<get_feature_mode>, "The feature mode string."),
    DZ_GETTER("total_truth_parameters", getter<get_count<&I::total_truth_parameters>>, "Total width of frame truth."),
    DZ_GETTER("bin_start", getter<get_count<&I::bin_start>>, "First frequency bin used."),
    DZ_GETTER("bin_end", getter<get_count<&I::bin_end>>, "Last frequency bin used."),
    DZ_GETTER("feature_parameters", getter<get_count<&I::feature_parameters>>, "Values in one feature frame."),
    DZ_GETTER("stride", getter<get_count<&I::stride>>, "Decimated frames stacked in one feature."),
    DZ_GETTER("step", getter<get_count<&I::step>>, "Decimated frames one feature advances."),
    DZ_GETTER("delay", getter<get_delay>, "Forward transform length minus its hop, in samples."),
    DZ_GETTER("decimation", getter<get_count<&I::decimation>>, "Transform frames merged into one decimated frame."),
    DZ_GETTER("samples_per_feature", getter<get_count<&I::samples_per_feature>>, "Input samples consumed per feature."),
    DZ_GETTER("ftransform_length", getter<get_ftransform_length>, "Length of the forward feature transform."),
    DZ_GETTER("ftransform_overlap", getter<get_ftransform_overlap>, "Hop of the forward feature transform."),
    DZ_GETTER("ftransform_ttype", getter<get_ftransform_ttype>, "Type of the forward feature transform."),
    DZ_GETTER("eftransform_length", getter<get_eftransform_length>, "Length of the extra forward transform."),
    DZ_GETTER("eftransform_overlap", getter<get_eftransform_overlap>, "Hop of the extra forward transform."),
    DZ_GETTER("eftransform_ttype", getter<get_eftransform_ttype>, "Type of the extra forward transform."),
    DZ_GETTER("itransform_length", getter<get_itransform_length>, "Length of the inverse transform."),
    DZ_GETTER("itransform_overlap", getter<get_itransform_overlap>, "Hop of the inverse transform."),
    DZ_GETTER("itransform_ttype", getter<get_itransform_ttype>, "Type of the inverse transform."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Message used when pickling is refused.
constexpr char stateful[] =
    "it holds running state (stacking ring, counters, transform history); build a new one from its feature mode";

// --- module functions --------------------------------------------------------------------

constexpr Signature<2> get_feature_from_audio_sig{
    "get_feature_from_audio", {"audio", "feature_mode"},
    "Features of audio (1-D float32) for a feature mode, in one call: a new float32 array\n"
    "(N, stride, feature_parameters).\n\n"
    "The same as the first execute_all of a new FeatureGenerator: audio is padded to whole hops\n"
    "and whole steps. Raises ValueError 'Invalid feature mode', or 'too few frames to produce\n"
    "output: ...' when no feature completes (empty audio)."};

// Builds a fresh inspector and extractor for each call, with no truth and no lock, because nothing
// is shared between calls.
Ref get_feature_from_audio(const CallArgs& call) {
    const auto a = get_feature_from_audio_sig.bind(call);
    ArrayArg hold;
    const auto audio = array1<float>(a[0], "audio", hold);
    const dz::FeatureInspector insp = unwrap(dz::FeatureInspector::parse(to_string(a[1], "feature_mode")));
    // As for a fresh generator, the extra forward transform is checked first.
    check_mode_transform(insp.extra_forward_config());
    dz::Extractor extractor = unwrap(dz::Extractor::create(insp));
    // The whole extraction runs without the interpreter lock. The local extractor is used by this
    // call alone.
    dz::FeatureBatch batch = unwrap(run_unlocked(audio.size() * feature_work_per_value,
                                                 [&] { return extractor.extract_samples(audio, nullptr); }));
    return features_to_py(batch, insp);
}

constexpr Signature<2> sov2nov_sig{
    "sov2nov", {"feature", "feature_mode"},
    "Stacked features (F, stride, feature_parameters), 3-D float32, as frames in time order: a new\n"
    "2-D float32 array without the frames that overlapping stacks repeat.\n\n"
    "Raises ValueError 'stride mismatch: ...' or 'parameters mismatch: ...' for another shape."};

Ref sov2nov(const CallArgs& call) {
    const auto a = sov2nov_sig.bind(call);
    ArrayArg hold;
    // The input must be 3-D. Stride and width mismatches are reported by stacks_to_frames, not
    // here.
    const auto feature = array_nd<float>(a[0], "feature", hold, 3);
    const dz::FeatureInspector insp = unwrap(dz::FeatureInspector::parse(to_string(a[1], "feature_mode")));
    dz::FrameArray frames = unwrap(run_unlocked(feature.size(), [&] { return insp.stacks_to_frames(feature); }));
    // The result has shape (frames, params).
    return to_array(std::move(frames.data), {frames.frames, frames.params});
}

constexpr Signature<2> get_audio_from_feature_sig{
    "get_audio_from_feature", {"feature", "feature_mode"},
    "Audio rebuilt from complex-spectrum features (F, stride, feature_parameters), 3-D float32:\n"
    "a new 1-D float32 array of itransform_overlap samples per frame.\n\n"
    "The samples line up with the audio the features came from, but its last delay samples\n"
    "(FeatureGenerator(mode).delay, ftransform_length - ftransform_overlap: 300 for hun00ns1) are\n"
    "only partly rebuilt, as no later frame completes them. To rebuild every sample, append delay\n"
    "zeros to the audio before extracting:\n"
    "get_audio_from_feature(get_feature_from_audio(np.pad(audio, (0, delay)), mode), mode)[:len(audio)]\n\n"
    "Only modes whose type code starts with c, h or p hold spectra; others raise ValueError, as do\n"
    "an invalid mode and a feature array of another stride or width."};

Ref get_audio_from_feature(const CallArgs& call) {
    const auto a = get_audio_from_feature_sig.bind(call);
    ArrayArg hold;
    const auto feature = array_nd<float>(a[0], "feature", hold, 3);
    const std::string mode = to_string(a[1], "feature_mode");
    // The mode is parsed inside audio_from_features during the unlocked run, so an invalid mode
    // raises from there.
    return to_array(unwrap(run_unlocked(feature.size() * feature_work_per_value,
                                        [&] { return dz::audio_from_features(feature, mode); })));
}

}  // namespace

int add_feature_generator(PyObject* module) {
    return guard([&]() -> int {
        // Static, because the class keeps pointers to this table for as long as it exists.
        static PyMethodDef methods[] = {
            method_entry<method<reset>>(reset_sig),
            method_entry<method<execute_tf_all>>(execute_tf_all_sig),
            method_entry<method<execute_all>>(execute_all_sig),
            refuse_pickling_entry<stateful>(),
            {nullptr, nullptr, 0, nullptr},
        };
        // make_generator serves as the constructor, and generator_getset supplies the read-only
        // attributes.
        return add_class<Generator>(module, generator_sig, construct<Generator, make_generator>, methods,
                                    generator_getset);
    });
}

int add_get_feature_from_audio(PyObject* module) {
    return add_function<get_feature_from_audio>(module, get_feature_from_audio_sig);
}
int add_sov2nov(PyObject* module) { return add_function<sov2nov>(module, sov2nov_sig); }
int add_get_audio_from_feature(PyObject* module) {
    return add_function<get_audio_from_feature>(module, get_audio_from_feature_sig);
}

}  // namespace py
