// Values a parsed feature mode fixes that no Python call shows directly: the band starts and
// widths (clamped to the last bin for TDAC spectra) and the stacking sizes of each code.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "feature/inspector.hpp"

namespace {

int failures = 0;

void expect(bool ok, const std::string& what) {
    if (!ok) {
        std::printf("FAILED: %s\n", what.c_str());
        ++failures;
    }
}

dz::FeatureInspector parse(const char* mode) {
    auto r = dz::FeatureInspector::parse(mode);
    if (!r) {
        std::printf("FAILED: %s does not parse\n", mode);
        std::exit(1);
    }
    return *r;
}

using U = std::vector<std::uint64_t>;

void bands() {
    // Row 16 of table A ends at bin 128; a length-256 TDAC spectrum ends at bin 127.
    const auto tdac = parse("gft16ts1");
    expect(tdac.bin_end == 127 && tdac.bins == 128 && tdac.num_bands == 16, "gft16ts1 sizes");
    expect(tdac.band_starts == U{0, 4, 8, 12, 16, 20, 24, 28, 32, 40, 48, 56, 64, 80, 104, 127}, "gft16ts1 starts");
    expect(tdac.band_widths == U{0, 4, 4, 4, 4, 4, 4, 4, 4, 8, 8, 8, 8, 16, 24, 23, 1}, "gft16ts1 widths");

    const auto stft = parse("gfn16ts4");
    expect(stft.band_starts.back() == 128 && stft.band_widths.back() == 1 && stft.band_widths[15] == 24,
           "gfn16ts4 keeps bin 128");
    expect(stft.band_window == dz::BandWindow::Triangular && stft.compression == dz::CompressionType::Cbrte,
           "gf bands are triangular, cube-rooted");

    // Table B starts at bin 2: two bins lead in below the first band.
    const auto mel = parse("mln26ts1");
    expect(mel.band_widths.size() == 27 && mel.band_widths[0] == 2 && mel.band_widths[1] == 1 &&
               mel.band_widths.back() == 128 - 116 + 1,
           "mln26ts1 widths");
    expect(mel.compression == dz::CompressionType::Loge, "ml bands are logged");

    // Without bands every bin is its own band.
    const auto bins = parse("hun00ns1");
    expect(bins.band_starts.size() == 201 && bins.band_starts[200] == 200, "hun00ns1 starts");
    expect(bins.band_widths.size() == 202 && bins.band_widths[0] == 0 && bins.band_widths[1] == 1 &&
               bins.band_widths.back() == 1,
           "hun00ns1 widths");
}

struct Stacked {
    const char* mode;
    std::uint64_t decimation, stride, step, samples_per_feature, delay;
};

void stacking() {
    const Stacked table[] = {
        {"hun00ns1", 1, 1, 1, 100, 300},  {"cuh00ns1", 1, 1, 1, 100, 300},  {"gfn32te10", 1, 10, 8, 512, 192},
        {"ycn00nb1", 2, 1, 1, 128, 192},  {"cuo00ns1", 1, 1, 1, 100, 300},  {"gft16ts1", 1, 1, 1, 64, 192},
        {"hun00ne10", 1, 10, 8, 800, 300}, {"hun00nt3", 1, 3, 2, 200, 300}, {"hun00no5", 2, 5, 2, 400, 300},
        {"hun00nf8", 1, 8, 6, 600, 300},  {"hun00nv7", 1, 7, 3, 300, 300},  {"hun00nd4", 4, 1, 1, 400, 300},
        {"hun00nb3", 2, 3, 3, 600, 300},
    };
    for (const Stacked& t : table) {
        const auto fi = parse(t.mode);
        expect(fi.decimation == t.decimation && fi.stride == t.stride && fi.step == t.step &&
                   fi.samples_per_feature == t.samples_per_feature && fi.delay() == t.delay &&
                   fi.stride_overlaps == (t.stride != t.step),
               std::string("stacking of ") + t.mode);
    }
    // The extra forward transform of a "y" mode hops by half its length except with "s".
    const auto y = parse("ycn00nb1");
    expect(y.eftransform.overlap == 128 && y.eftransform.ttype == dz::TransformType::StftOlsaHann, "ycn00nb1 extra");
    const auto ys = parse("ycn00ns2");
    expect(ys.eftransform.overlap == 64 && ys.eftransform.ttype == dz::TransformType::StftOlsaHannd, "ycn00ns2 extra");
    expect(parse("cuh00ns1").eftransform.ttype == dz::TransformType::StftOlsaHann && !parse("cuh00ns1").transform_windowed,
           "window code h windows in the frequency domain");
}

}  // namespace

int main() {
    bands();
    stacking();
    if (failures) return 1;
    std::printf("ok\n");
}
