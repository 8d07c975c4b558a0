#include "base/result_buffer.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_map>

namespace dz {

namespace {

constexpr std::size_t huge_page = std::size_t{2} << 20;

// Idle blocks kept at most, in bytes. Reusing a block saves the kernel about 0.1 ms per MiB
// (clearing fresh pages and unmapping them again: 15 ms of a 165 ms call for the 147 MiB of
// ten minutes of hun00ns1 features). The bound holds the largest result of a ten-minute
// feature call (294 MiB of raw 1024-point spectra, cjn00ns1); a larger one would only keep
// more memory the process no longer uses.
constexpr std::size_t idle_limit = std::size_t{320} << 20;
constexpr std::size_t max_idle_blocks = idle_limit / large_block_threshold + 1;

// A freed block serves a request it exceeds by at most a quarter: files of a corpus vary in
// length, but a small result should not pin a much larger block.
bool fits(std::size_t block, std::size_t need) { return block >= need && block - need <= need / 4; }

class BlockCache {
public:
    BlockCache() { idle_.reserve(max_idle_blocks); }

    void* take(std::size_t bytes) {
        const std::size_t need = (bytes + huge_page - 1) / huge_page * huge_page;
        if (need < bytes) throw std::bad_alloc();
        {
            std::lock_guard lock(mutex_);
            auto best = idle_.end();
            for (auto it = idle_.begin(); it != idle_.end(); ++it)
                if (fits(it->bytes, need) && (best == idle_.end() || it->bytes < best->bytes)) best = it;
            if (best != idle_.end()) {
                const Block b = *best;
                issued_.emplace(b.p, b.bytes);  // first: if it throws, the block stays idle
                idle_.erase(best);
                idle_bytes_ -= b.bytes;
                return b.p;
            }
        }
        void* p = std::aligned_alloc(huge_page, need);
        if (!p) throw std::bad_alloc();
        // Only a hint: without huge pages the buffer still works with ordinary ones.
        madvise(p, need, MADV_HUGEPAGE);
        try {
            std::lock_guard lock(mutex_);
            issued_.emplace(p, need);
        } catch (...) {
            std::free(p);
            throw;
        }
        return p;
    }

    void give_back(void* p) noexcept {
        void* evicted[max_idle_blocks + 1];
        std::size_t n_evicted = 0;
        {
            std::lock_guard lock(mutex_);
            const auto it = issued_.find(p);
            const std::size_t bytes = it->second;
            issued_.erase(it);
            if (bytes > idle_limit) {
                evicted[n_evicted++] = p;
            } else {
                // Oldest first out: the blocks of the call before are the likeliest to fit the next.
                while (idle_bytes_ + bytes > idle_limit || idle_.size() == max_idle_blocks) {
                    evicted[n_evicted++] = idle_.front().p;
                    idle_bytes_ -= idle_.front().bytes;
                    idle_.erase(idle_.begin());
                }
                idle_.push_back({p, bytes});  // within the reserved capacity
                idle_bytes_ += bytes;
            }
        }
        // Returned to the kernel outside the lock: unmapping large blocks takes a while.
        for (std::size_t i = 0; i < n_evicted; ++i) std::free(evicted[i]);
    }

private:
    struct Block {
        void* p;
        std::size_t bytes;
    };
    std::mutex mutex_;
    std::unordered_map<void*, std::size_t> issued_;  // every block in use, by address
    std::vector<Block> idle_;                        // given back, oldest first
    std::size_t idle_bytes_ = 0;
};

// Never destroyed: arrays holding blocks may be freed while the process shuts down.
BlockCache& cache() {
    static BlockCache& c = *new BlockCache;
    return c;
}

}  // namespace

void* take_large_block(std::size_t bytes) { return cache().take(bytes); }

void give_back_large_block(void* p) noexcept { cache().give_back(p); }

}  // namespace dz
