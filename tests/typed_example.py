"""A typed use of the API: `make test` checks it with `mypy --strict` and runs it."""
import pathlib
import tempfile

import numpy as np
import numpy.typing as npt

from dazeruzaz import FeatureStream, ForwardTransformConfig, TruthIn, rs

MODE = "hun00ns1"


def stream_features(audio: npt.NDArray[np.float32], chunk: int) -> npt.NDArray[np.float32]:
    stream = FeatureStream(MODE)
    pieces = [stream.process(audio[i:i + chunk])[0] for i in range(0, len(audio), chunk)]
    pieces.append(stream.process(audio[:0], last=True)[0])
    return np.concatenate(pieces)


def round_trip(audio: npt.NDArray[np.float32]) -> npt.NDArray[np.float32]:
    config: ForwardTransformConfig = rs.feature_forward_transform_config(MODE)
    spectra = rs.ForwardTransform(**config).execute_all(audio)
    inverse = rs.InverseTransform(**rs.feature_inverse_transform_config(MODE), trim=True)
    return inverse.execute_all(spectra)


def labelled_features(audio: npt.NDArray[np.float32]) -> int:
    generator = rs.FeatureGenerator(MODE, {"speech": {"active": 1, "label": None}})
    frames = -(-len(audio) // generator.ftransform_overlap)
    truth_in: TruthIn = {"speech": {"active": np.ones((frames, 1), np.float32), "label": "yes"}}
    features, truth = generator.execute_all(audio, truth_in)
    assert truth is not None and truth["speech"]["label"] == "yes"
    return len(features)


def main() -> None:
    rng = np.random.default_rng(0)
    left = rng.standard_normal(16000).astype(np.float32) * np.float32(0.1)
    right = np.roll(left, 1)
    path = pathlib.Path(tempfile.mkdtemp()) / "stereo.wav"
    rs.write_wav(path, np.stack([left, right]), 16000)
    info: rs.AudioInfo = rs.get_audio_info(path)
    assert (info.channels, info.num_samples) == (2, 16000)
    audio = rs.read_audio(path, 16000, rs.ResampleMode.SoxrHq)
    assert np.array_equal(stream_features(audio, 320), rs.get_feature_from_audio(audio, MODE))
    assert round_trip(audio).shape == audio.shape
    assert labelled_features(audio) == 160


if __name__ == "__main__":
    main()
