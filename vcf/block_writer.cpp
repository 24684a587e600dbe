/*
 * Turns appended bytes into plain output or a sequence of BGZF blocks. The caller fills pending_
 * through reserve and commit; a full batch is swapped into working_, cut into blocks and announced
 * to the workers by raising generation_. Workers and caller claim blocks by index under mutex_ and
 * compress them unlocked, and the caller alone writes the results, in index order. One batch at
 * most is out at a time. Plain mode skips all this and writes pending_ directly. start must
 * succeed first and finish comes last; a failed flush stays in io_error_, which later flushes
 * return.
 */
#include "vcf/block_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

#include <libdeflate.h>

#include <ramix/core.h>

namespace rmx_vcf {

namespace {

// Twelve bytes of gzip header, then the six-byte extra field whose last two bytes, at offset 16,
// hold the block size.
constexpr size_t kHeaderSize = 18;
constexpr size_t kFooterSize = 8;
// The 16-bit size field stores the total minus one, so 65536 is the largest block it can express.
constexpr size_t kMaxBlock = 65536;

// An empty block that marks a complete file.
constexpr unsigned char kEndOfFile[28] = {0x1f, 0x8b, 8,    4,    0, 0, 0,    0, 0, 0xff,
                                          6,    0,    0x42, 0x43, 2, 0, 0x1b, 0, 3, 0,
                                          0,    0,    0,    0,    0, 0, 0,    0};

void put16(unsigned char *p, unsigned v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

void put32(unsigned char *p, uint32_t v) {
    put16(p, v & 0xffff);
    put16(p + 2, v >> 16);
}

} // namespace

BlockWriter::BlockWriter(std::FILE *out, Mode mode, unsigned threads, int level)
    : out_(out), mode_(mode), threads_(mode == Mode::PLAIN ? 0 : threads), level_(level) {
    // Each compressing thread gets 16 blocks: 4 threads make a batch of 65280 * 16 * 4 = 4177920
    // bytes. The max keeps the batch from being empty when the caller compresses alone.
    batch_bytes_ = mode == Mode::PLAIN ? (size_t{1} << 20)
                                       : kBlockInput * kBlocksPerWorker * std::max(1u, threads_);
}

BlockWriter::~BlockWriter() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the mutex, so that a worker about to sleep cannot miss it. Compressors are
        // freed only after the joins, as a worker may still be finishing blocks.
        stop_ = true;
    }
    wake_.notify_all();
    for (std::thread &t : workers_) {
        t.join();
    }
    for (libdeflate_compressor *c : compressors_) {
        libdeflate_free_compressor(c);
    }
}

int BlockWriter::start() {
    try {
        // The extra 64 KiB take a record that crosses the batch threshold without growing the
        // buffer.
        pending_.resize(batch_bytes_ + (size_t{1} << 16));
        if (mode_ == Mode::PLAIN) {
            return 0;
        }
        working_.resize(pending_.size());
        blocks_.resize(batch_bytes_ / kBlockInput + 2);
        for (Block &b : blocks_) {
            b.out.resize(kMaxBlock);
        }
        // One compressor per worker, and one at index threads_ for the caller, since two threads
        // must not share one. All exist before the first worker starts, because a later push_back
        // could move the vector under it.
        for (unsigned i = 0; i <= threads_; i++) {
            libdeflate_compressor *c = libdeflate_alloc_compressor(level_);
            if (c == nullptr) {
                return RMX_ERR_NO_MEMORY;
            }
            compressors_.push_back(c);
        }
        for (unsigned i = 0; i < threads_; i++) {
            workers_.emplace_back(&BlockWriter::worker, this, i);
        }
    } catch (const std::exception &) {
        return RMX_ERR_NO_MEMORY;
    }
    return 0;
}

// Growing may move the buffer, so a pointer from an earlier call is dead after this one.
char *BlockWriter::reserve(size_t n) {
    if (pending_.size() - pending_used_ < n) {
        pending_.resize(std::max(pending_.size() * 2, pending_used_ + n));
    }
    return pending_.data() + pending_used_;
}

int BlockWriter::write(const char *data, size_t n) {
    std::memcpy(reserve(n), data, n);
    commit(n);
    return 0;
}

void BlockWriter::compress(Block &block, const char *text, libdeflate_compressor *compressor) {
    unsigned char *out = block.out.data();
    const char *in = text + block.begin;
    size_t deflated = 0;
    if (mode_ == Mode::BGZF) {
        // Returns 0 when the result does not fit in 65536 - 18 - 8 = 65510 bytes, which leads to
        // the stored form below.
        deflated = libdeflate_deflate_compress(compressor, in, block.size, out + kHeaderSize,
                                               kMaxBlock - kHeaderSize - kFooterSize);
    }
    if (deflated == 0) {
        // A stored block: what does not shrink, and every block of uncompressed output.
        unsigned char *p = out + kHeaderSize;
        // Marks a final stored deflate block; the length and its complement follow. The largest
        // input gives 65280 + 5 + 26 = 65311 bytes, within kMaxBlock.
        p[0] = 1;
        put16(p + 1, static_cast<unsigned>(block.size));
        put16(p + 3, static_cast<unsigned>(~block.size & 0xffff));
        std::memcpy(p + 5, in, block.size);
        deflated = block.size + 5;
    }
    const size_t total = kHeaderSize + deflated + kFooterSize;
    // The end-of-file block begins with the header every block has; only the size at offset 16
    // differs.
    std::memcpy(out, kEndOfFile, kHeaderSize);
    put16(out + 16, static_cast<unsigned>(total - 1));
    put32(out + kHeaderSize + deflated, libdeflate_crc32(0, in, block.size));
    put32(out + kHeaderSize + deflated + 4, static_cast<uint32_t>(block.size));
    block.status = static_cast<int>(total);
}

void BlockWriter::compress_pending(std::unique_lock<std::mutex> &lock,
                                   libdeflate_compressor *compressor) {
    // Each index is handed out once under the lock. busy_ counts blocks claimed but unfinished, so
    // the batch is complete when no index is left and busy_ is 0.
    while (next_block_ < num_blocks_) {
        Block &block = blocks_[next_block_++];
        busy_++;
        lock.unlock();
        compress(block, working_.data(), compressor);
        lock.lock();
        busy_--;
    }
}

void BlockWriter::worker(unsigned index) {
    unsigned long seen = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        // Comparing with seen lets a worker sleep through spurious wakeups, yet notice a batch
        // announced before it began to wait.
        wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
        if (stop_) {
            return;
        }
        seen = generation_;
        compress_pending(lock, compressors_[index]);
        if (busy_ == 0) {
            done_.notify_all();
        }
    }
}

int BlockWriter::wait_and_write() {
    {
        // The caller compresses too rather than wait idle.
        std::unique_lock<std::mutex> lock(mutex_);
        compress_pending(lock, compressors_[threads_]);
        done_.wait(lock, [&] { return busy_ == 0; });
    }
    batch_out_ = false;
    for (size_t i = 0; i < num_blocks_ && io_error_ == 0; i++) {
        const size_t n = static_cast<size_t>(blocks_[i].status);
        if (std::fwrite(blocks_[i].out.data(), 1, n, out_) != n) {
            io_error_ = RMX_ERR_IO;
        }
    }
    return io_error_;
}

int BlockWriter::flush_batch(bool last) {
    if (io_error_ != 0) {
        return io_error_;
    }
    if (mode_ == Mode::PLAIN) {
        if (std::fwrite(pending_.data(), 1, pending_used_, out_) != pending_used_) {
            io_error_ = RMX_ERR_IO;
        }
        pending_used_ = 0;
        return io_error_;
    }
    // The earlier batch must be finished before the swap, because its compression reads working_
    // and blocks_ without the lock.
    if (batch_out_ && wait_and_write() != 0) {
        return io_error_;
    }
    std::swap(pending_, working_);
    const size_t size = std::exchange(pending_used_, 0);
    if (pending_.size() < working_.size()) {
        try {
            pending_.resize(working_.size());
        } catch (const std::bad_alloc &) {
            return io_error_ = RMX_ERR_NO_MEMORY;
        }
    }
    size_t n = 0;
    for (size_t begin = 0; begin < size; begin += kBlockInput, n++) {
        // A long header or record can make a batch longer than start planned for.
        if (n == blocks_.size()) {
            try {
                blocks_.emplace_back();
                blocks_.back().out.resize(kMaxBlock);
            } catch (const std::bad_alloc &) {
                return io_error_ = RMX_ERR_NO_MEMORY;
            }
        }
        blocks_[n].begin = begin;
        blocks_[n].size = std::min(kBlockInput, size - begin);
    }
    {
        // Changed together under the lock, so a waking worker sees either the exhausted old batch
        // or the whole new one.
        std::lock_guard<std::mutex> lock(mutex_);
        num_blocks_ = n;
        next_block_ = 0;
        generation_++;
    }
    batch_out_ = true;
    if (threads_ > 0) {
        wake_.notify_all();
    }
    // With workers, the batch is written by the next flush, which leaves the caller free to format
    // meanwhile.
    return threads_ == 0 || last ? wait_and_write() : 0;
}

int BlockWriter::finish() {
    int ret = flush_batch(true);
    if (ret == 0 && mode_ != Mode::PLAIN &&
        std::fwrite(kEndOfFile, 1, sizeof kEndOfFile, out_) != sizeof kEndOfFile) {
        ret = io_error_ = RMX_ERR_IO;
    }
    return ret;
}

} // namespace rmx_vcf
