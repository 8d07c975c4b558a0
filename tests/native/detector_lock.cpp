// A detector whose state lock was poisoned by an internal failure refuses every later
// state step with the lock's text, while its configuration stays readable.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "detect/nnp_detect.hpp"
#include "detect/sed.hpp"

namespace dz {
struct LockProbe {
    template <class G>
    static void poison_guard(G& guarded) {
        // The step throws inside write, and the exception is swallowed here. The guard is then
        // expected to stay poisoned for every later step.
        try {
            (void)guarded.write([](auto&) -> Status { throw InternalFailure("fault inside the state step"); });
        } catch (const InternalFailure&) {
        }
    }
    // Works through a const reference, so poisoning needs no non-const access to the detector.
    static void poison(const Sed& d) { poison_guard(d.counter_); }
    static void poison(const NnpDetect& d) { poison_guard(d.state_); }
};
}  // namespace dz

namespace {

// Each failed expectation increments this count. main exits with EXIT_FAILURE when it is not zero.
int failures = 0;

void expect(bool ok, const char* what) {
    if (!ok) {
        std::printf("FAILED: %s\n", what);
        ++failures;
    }
}

template <class R>
void expect_lock_error(const R& r, const char* what) {
    // The text is compared exactly, so any change to the error's wording fails these checks.
    expect(!r && r.error().display() == "Lock error: poisoned lock: another task failed inside", what);
}

}  // namespace

int main() {
    using namespace dz;

    Sed sed(*make_sed_config(std::nullopt, std::vector<std::uint64_t>{2}, 32, 3, false));
    expect(sed.execute(1.0f).has_value(), "SED steps before the fault");
    LockProbe::poison(sed);
    expect_lock_error(sed.execute(1.0f), "SED execute after the fault");
    const float energies[] = {1.0f, 0.0f};
    expect_lock_error(sed.execute_all(Strided<float>(energies, 2, sizeof(float))), "SED execute_all after the fault");
    // Even after the fault, zero frames succeed, so an empty batch finishes without touching the
    // poisoned lock.
    expect(sed.execute_all(Strided<float>(energies, 0, sizeof(float))).has_value(), "SED execute_all of no frames");
    expect_lock_error(sed.reset(), "SED reset after the fault");
    expect(sed.config().frame_size == 32 && sed.config().num_classes == 3 && sed.config().index[0] == 2,
           "SED configuration readable after the fault");

    // The NNP config has 2 channels and hold {4}.
    NnpDetect nnp(*make_nnp_config(2, 1, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                   std::vector<std::int32_t>{4}, std::nullopt));
    const float frame[] = {0.9f, 0.1f};
    const Strided2<float> prob(frame, 2, 1, sizeof(float), sizeof(float));
    expect(nnp.execute(prob, true).has_value(), "NNPDetect steps before the fault");
    LockProbe::poison(nnp);
    expect_lock_error(nnp.execute(prob, true), "NNPDetect execute after the fault");
    // With eof false, the result is one zero per channel ({0, 0}) and no lock error, so this path
    // never takes the lock.
    auto skipped = nnp.execute(prob, false);
    expect(skipped && *skipped == std::vector<std::int32_t>{0, 0}, "NNPDetect frame without eof needs no lock");
    // A 1x2 view against the expected [2, 1] yields a parameter error rather than the lock error,
    // which shows the shape is checked first.
    auto wrong = nnp.execute(Strided2<float>(frame, 1, 2, 2 * sizeof(float), sizeof(float)), true);
    expect(!wrong && wrong.error().display() == "Invalid parameter: prob shape [1, 2] != [2, 1]",
           "NNPDetect shape checked before the lock");
    const std::uint8_t eof[] = {0, 1};
    // This is a 2x1x1 view with 4-byte strides over the same frame. Starting at eof + 1 gives a
    // single eof flag of 1.
    const StridedNd<float> frames{reinterpret_cast<const std::byte*>(frame), {2, 1, 1}, {4, 4, 4}};
    expect_lock_error(nnp.execute_all(frames, Strided<std::uint8_t>(eof + 1, 1, 1)),
                      "NNPDetect execute_all after the fault");
    expect_lock_error(nnp.reset(), "NNPDetect reset after the fault");
    expect(nnp.config().hold[0] == 4 && nnp.config().channels == 2, "NNPDetect configuration readable after the fault");

    if (failures == 0) std::printf("ok\n");
    return failures == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
