// A file named .wav: the dispatcher's read (WAV reader, FFmpeg for the variants it leaves
// to it, then SPHERE reader) and the own header scans that get_audio_info tries before FFmpeg.
#include "io/format_dispatch.hpp"
#include "io/sphere.hpp"
#include "io/wav.hpp"
#include "memory_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fuzz::MemoryFile file("wav");
    const std::string& path = file.hold(data, size);
    (void)dz::raw_read(path);
    if (!dz::wav_info(path)) (void)dz::sphere_info(path);
    return 0;
}
