// A file named .sph: the dispatcher's read (SPHERE reader) and the own header scan that
// get_audio_info tries before FFmpeg.
#include "io/format_dispatch.hpp"
#include "io/sphere.hpp"
#include "memory_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fuzz::MemoryFile file("sph");
    const std::string& path = file.hold(data, size);
    (void)dz::raw_read(path);
    (void)dz::sphere_info(path);
    return 0;
}
