// A file named .aiff: the dispatcher's read (AIFF reader, FFmpeg for the variants it leaves
// to it) and the own header scan that get_audio_info tries before FFmpeg.
#include "io/aiff.hpp"
#include "io/format_dispatch.hpp"
#include "memory_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fuzz::MemoryFile file("aiff");
    const std::string& path = file.hold(data, size);
    (void)dz::raw_read(path);
    (void)dz::aiff_info(path);
    return 0;
}
