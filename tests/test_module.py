import inspect

import pytest

from dazeruzaz import rs

ENUMS = ["CompressionType", "OverlapType", "ResampleMode", "TransformType"]
CLASSES = ["AudioInfo", "FeatureGenerator", "ForwardTransform", "InverseTransform", "ResolvedForwardConfig",
           "ResolvedInverseConfig", "NNPDetect", "SED", "StreamingResampler"]
FUNCTIONS = ["feature_forward_transform_config", "feature_inverse_transform_config", "feature_parameters",
             "get_audio_from_feature", "get_feature_from_audio", "get_audio_info", "get_supported_formats",
             "power_compress", "power_uncompress", "raw_read_audio", "read_audio", "resample", "sov2nov",
             "stack_complex", "stacked_complex_imag", "stacked_complex_real", "unstack_complex", "write_wav"]
ORDER = ENUMS + CLASSES + FUNCTIONS + ["POWER_COMPRESSION_EXPONENT", "__version__"]


def registered_names():
    return [n for n in vars(rs) if n in ORDER or not n.startswith("_")]


def test_names_are_registered_in_the_fixed_order():
    names = registered_names()
    assert names == [n for n in ORDER if n in names]
    assert set(ENUMS) <= set(names)
    assert names[-2:] == ["POWER_COMPRESSION_EXPONENT", "__version__"]


def test_constants():
    assert rs.__version__ == "3.0.5"
    assert rs.POWER_COMPRESSION_EXPONENT == 0.30000001192092896
    assert isinstance(rs.POWER_COMPRESSION_EXPONENT, float)


def stub_tree():
    import ast
    import pathlib
    import dazeruzaz
    return ast.parse((pathlib.Path(dazeruzaz.__file__).parent / "rs.pyi").read_text())


def stub_parameters(node, bound):
    """(name, kind, default text) of a stub def; `bound` drops self or cls."""
    import ast
    args = node.args
    positional = args.posonlyargs + args.args
    defaults = [None] * (len(positional) - len(args.defaults)) + [ast.unparse(d) for d in args.defaults]
    params = [(a.arg, "POSITIONAL_ONLY" if a in args.posonlyargs else "POSITIONAL_OR_KEYWORD", d)
              for a, d in zip(positional, defaults)]
    params += [(a.arg, "KEYWORD_ONLY", None if d is None else ast.unparse(d))
               for a, d in zip(args.kwonlyargs, args.kw_defaults)]
    return params[1:] if bound else params


def runtime_parameters(obj, bound):
    params = [(p.name, p.kind.name, None if p.default is p.empty else repr(p.default))
              for p in inspect.signature(obj).parameters.values()]
    return params[1:] if bound else params


def stub_callables():
    """(runtime object, stub def, bound) for every function, constructor and method the stub declares."""
    import ast
    for node in stub_tree().body:
        if isinstance(node, ast.FunctionDef):
            yield getattr(rs, node.name), node, False
        elif isinstance(node, ast.ClassDef):
            cls = getattr(rs, node.name)
            for item in node.body:
                if isinstance(item, ast.FunctionDef) and not any(
                        isinstance(d, ast.Name) and d.id == "property" for d in item.decorator_list):
                    # A constructor's signature is the class's; methods bind self.
                    yield (cls, item, True) if item.name == "__new__" else (getattr(cls, item.name), item, True)


def test_every_signature_equals_the_stub():
    # The binding layer's declarations make the text signatures; the stub is written by hand.
    checked = 0
    for obj, node, bound in stub_callables():
        runtime_bound = bound and not isinstance(obj, type)
        assert runtime_parameters(obj, runtime_bound) == stub_parameters(node, bound), node.name
        checked += 1
    assert checked > len(FUNCTIONS) + len(CLASSES)


def test_text_signatures_follow_the_docstring_convention():
    for name in FUNCTIONS:
        fn = getattr(rs, name)
        assert fn.__text_signature__.startswith("(") and fn.__doc__.strip(), name
    for name in CLASSES:
        cls = getattr(rs, name)
        assert cls.__doc__.strip(), name
        for attr, member in vars(cls).items():
            if callable(member) and not attr.startswith("_"):
                assert (member.__text_signature__ or "").startswith("($self"), (name, attr)
                assert member.__doc__.strip(), (name, attr)
            elif isinstance(member, type(rs.AudioInfo.channels)):
                assert member.__doc__, (name, attr)
    for name in ENUMS:
        assert "text form" in getattr(rs, name).__doc__
    assert "FeatureStream" in rs.__doc__


ENUM_TABLE = [
    ("TransformType", ["StftOla", "StftOls", "StftOlsa", "StftOlsaHanns", "StftOlsaHammd", "StftOlsaHannd",
                       "StftOlsaHann", "Tdac", "TdacCo"],
     ["stft-ola", "stft-ols", "stft-olsa", "stft-olsa-hanns", "stft-olsa-hammd", "stft-olsa-hannd",
      "stft-olsa-hann", "tdac", "tdac-co"]),
    ("OverlapType", ["Ola", "Ols", "Tdac", "TdacCo"], ["ola", "ols", "tdac", "tdac-co"]),
    ("CompressionType", ["Cbrte", "Loge", "Plcd3", "Plcd3p", "None"], ["cbrte", "loge", "plcd3", "plcd3p", "none"]),
    ("ResampleMode", ["SoxrVhq", "SoxrHq", "SoxrMq", "SoxrLq"], ["soxr_vhq", "soxr_hq", "soxr_mq", "soxr_lq"]),
]


@pytest.mark.parametrize("cls_name,members,texts", ENUM_TABLE)
def test_enumeration_members(cls_name, members, texts):
    cls = getattr(rs, cls_name)
    declared = [n for n in vars(cls) if n in members]
    assert declared == members
    for value, (member, text) in enumerate(zip(members, texts)):
        x = getattr(cls, member)
        assert x is getattr(cls, member)
        assert str(x) == text
        assert repr(x) == f"{cls_name}.{member}"
        assert int(x) == value
        assert x == text and not (x != text)
        assert x != member and x != text.upper()
        assert x != value and x != None  # noqa: E711
        for other_member in members:
            assert (x == getattr(cls, other_member)) == (other_member == member)


def test_enumerations_do_not_cross_classes_order_or_hash():
    assert rs.OverlapType.Tdac == "tdac"
    assert rs.OverlapType.Tdac != rs.TransformType.Tdac
    with pytest.raises(TypeError):
        rs.TransformType.Tdac < rs.TransformType.TdacCo
    with pytest.raises(TypeError):
        hash(rs.ResampleMode.SoxrHq)
    with pytest.raises(TypeError):
        {rs.CompressionType.Loge}
    with pytest.raises(TypeError):
        rs.TransformType()


@pytest.mark.parametrize("value,message", [
    (rs.OverlapType.Tdac, "^'OverlapType' object is not an instance of 'TransformType'$"),
    (None, "^'None' is not an instance of 'TransformType'$"),
    (7, "^'int' object is not an instance of 'TransformType'$"),
])
def test_enumeration_arguments_of_another_type_name_it(value, message):
    with pytest.raises(TypeError, match=message):
        rs.ResolvedForwardConfig(8, 4, 0, 3, value)


def test_enumeration_arguments_accept_members_and_exact_text():
    assert rs.ResolvedForwardConfig(8, 4, 0, 3, rs.TransformType.Tdac).bins == 4
    assert rs.ResolvedForwardConfig(8, 4, 0, 3, "tdac").overlap_type is rs.OverlapType.Tdac
    with pytest.raises(ValueError, match="^Invalid transform type$"):
        rs.ResolvedForwardConfig(8, 4, 0, 3, "TDAC")


@pytest.mark.parametrize("call,exception,fragment", [
    (lambda: rs.ResolvedForwardConfig(8, 4, 0, 3), TypeError, "missing required argument 'ttype'"),
    (lambda: rs.ResolvedForwardConfig(8, 4, 0, 3, "tdac", 1), TypeError, "takes 5 positional arguments but 6"),
    (lambda: rs.ResolvedForwardConfig(8, 4, 0, 3, "tdac", length=8), TypeError, "multiple values for argument 'length'"),
    (lambda: rs.ResolvedForwardConfig(8, 4, 0, 3, ttype="tdac", gain=1.0), TypeError, "unexpected keyword argument 'gain'"),
    (lambda: rs.ResolvedForwardConfig(-8, 4, 0, 3, 7), OverflowError, "length"),
    (lambda: rs.ResolvedForwardConfig(2**64, 4, 0, 3, "tdac"), OverflowError, "length"),
    (lambda: rs.ResolvedForwardConfig("8", 4, 0, 3, "tdac"), TypeError, "length"),
])
def test_argument_conventions(call, exception, fragment):
    # Binding failures come before conversion, and conversion stops at the first bad argument.
    with pytest.raises(exception, match=fragment):
        call()


def test_arrays_are_taken_by_exact_dtype_and_rank_and_results_are_fresh():
    import numpy as np
    t = rs.ForwardTransform(8, 4, 0, 4, "stft-ola")
    with pytest.raises(TypeError, match="argument 'xt' must be a 1-dimensional float32 numpy.ndarray, got float64 with 1 dimension"):
        t.execute_all(np.zeros(8))
    with pytest.raises(TypeError, match="got float32 with 2 dimensions"):
        t.execute_all(np.zeros((2, 4), np.float32))
    with pytest.raises(TypeError, match="got list"):
        t.execute_all([0.0] * 8)
    w = t.window()
    w[:] = 7
    assert np.all(t.window() == 0.25)


def test_import_without_numpy_fails_with_a_clear_import_error():
    import subprocess
    import sys
    code = ("import sys\nsys.modules['numpy'] = None\n"
            "try:\n    import dazeruzaz.rs\nexcept ImportError as e:\n    print('ImportError:', e)\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd="/", timeout=60)
    assert "ImportError: dazeruzaz.rs needs NumPy" in out.stdout, out.stdout + out.stderr


def test_type_stubs_name_every_registered_name():
    import ast
    import pathlib
    import dazeruzaz
    package = pathlib.Path(dazeruzaz.__file__).parent
    assert (package / "py.typed").exists()
    stub = ast.parse((package / "rs.pyi").read_text())
    declared = {n.name for n in stub.body if isinstance(n, (ast.FunctionDef, ast.ClassDef))}
    declared |= {t.id for n in stub.body if isinstance(n, ast.AnnAssign) for t in [n.target]}
    assert {n for n in vars(rs) if not n.startswith("_")} <= declared


@pytest.mark.parametrize("cls_name,members,texts", ENUM_TABLE)
def test_enumeration_members_pickle_to_themselves(cls_name, members, texts):
    import copy
    import pickle
    cls = getattr(rs, cls_name)
    for member in members:
        x = getattr(cls, member)
        for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
            assert pickle.loads(pickle.dumps(x, protocol)) is x
        assert copy.copy(x) is x and copy.deepcopy(x) is x


def test_audio_info_pickles_to_an_equal_value_with_a_readable_repr(tmp_path):
    import pickle
    import numpy as np
    path = tmp_path / "two.wav"
    rs.write_wav(str(path), np.zeros((2, 800), np.float32), 16000)
    info = rs.get_audio_info(str(path))
    assert repr(info) == "AudioInfo(num_samples=800, duration=0.05, sample_rate=16000, channels=2)"
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        copy = pickle.loads(pickle.dumps(info, protocol))
        assert type(copy) is rs.AudioInfo and copy == info and not (copy != info) and hash(copy) == hash(info)
        assert repr(copy) == repr(info)
    rs.write_wav(str(path), np.zeros(800, np.float32), 16000)
    assert rs.get_audio_info(str(path)) != info
    assert info != (800, 0.05, 16000, 2)
    with pytest.raises(TypeError):
        rs.AudioInfo()


def test_resolved_configs_show_their_fields():
    assert repr(rs.ResolvedForwardConfig(512, 128, 0, 256, "stft-olsa-hannd")) == (
        "ResolvedForwardConfig(length=512, overlap=128, bin_start=0, bin_end=256, ttype=TransformType.StftOlsaHannd, "
        "overlap_type=OverlapType.Ols, num_overlap=4, bins=257)")
    assert repr(rs.ResolvedInverseConfig(512, 256, 0, 255, "tdac", 0.5, True)) == (
        "ResolvedInverseConfig(length=512, overlap=256, bin_start=0, bin_end=255, ttype=TransformType.Tdac, "
        "gain=0.5, overlap_type=OverlapType.Tdac, padding_needed=True, trim=True, bins=256)")


@pytest.mark.parametrize("make", [
    lambda: rs.ForwardTransform(8, 4, 0, 3, "tdac"),
    lambda: rs.InverseTransform(8, 4, 0, 3, "tdac", 1.0, True),
    lambda: rs.FeatureGenerator("hun00ns1"),
    lambda: rs.SED(),
    lambda: rs.NNPDetect(),
    lambda: rs.StreamingResampler(48000, 16000, "soxr_hq"),
])
def test_stateful_objects_refuse_pickling_and_say_why(make):
    import copy
    import pickle
    obj = make()
    for protocol in (0, 2, pickle.HIGHEST_PROTOCOL):
        with pytest.raises(TypeError, match=f"^cannot pickle '{type(obj).__name__}' object: it holds running state"):
            pickle.dumps(obj, protocol)
    with pytest.raises(TypeError, match="running state"):
        copy.copy(obj)


def test_the_typed_example_runs():
    # make test also checks it with mypy --strict; this keeps what it asserts true.
    import typed_example
    typed_example.main()
