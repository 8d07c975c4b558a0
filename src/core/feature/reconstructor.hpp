#pragma once
// Audio rebuilt from complex-spectrum features: unstack the frames, rebuild the spectra,
// undo the power-law compression and run the mode's inverse transform.
#include <string_view>

#include "base/error.hpp"
#include "base/result_buffer.hpp"
#include "base/strided.hpp"

namespace dz {

// `features` has shape (F, stride, feature_parameters). Modes whose features hold band or
// bin powers cannot be turned back into spectra and are rejected before any work.
Result<ResultVector<float>> audio_from_features(const StridedNd<float>& features, std::string_view feature_mode);

}  // namespace dz
