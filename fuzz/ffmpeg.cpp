// The FFmpeg path: the first byte picks the extension (flac, mp3, ogg, m4a), the rest is the
// file. Both the full decode behind raw_read_audio and the probe behind get_audio_info run.
#include <array>
#include <memory>

#include "io/format_dispatch.hpp"
#include "memory_file.hpp"

namespace {
constexpr std::array<const char*, 4> extensions = {"flac", "mp3", "ogg", "m4a"};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static std::array<std::unique_ptr<fuzz::MemoryFile>, extensions.size()> files;
    if (size == 0) return 0;
    auto& file = files[data[0] % extensions.size()];
    if (!file) file = std::make_unique<fuzz::MemoryFile>(extensions[data[0] % extensions.size()]);
    const std::string& path = file->hold(data + 1, size - 1);
    (void)dz::raw_read(path);
    (void)dz::audio_info(path);
    return 0;
}
