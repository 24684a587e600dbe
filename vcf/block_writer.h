// The byte sink under VCF and BCF output: plain bytes to a stream, or BGZF blocks (gzip
// members of at most 64 KiB that index readers can seek to) compressed by a pool of threads
// while the caller formats the next ones, and written in order.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct libdeflate_compressor;

namespace rmx_vcf {

class BlockWriter {
  public:
    enum class Mode { PLAIN, BGZF, BGZF_STORED };

    // out stays the caller's. threads: compressing threads beside the caller's (0: the caller
    // compresses). level: of deflate, 1 (fastest) to 9 (smallest).
    BlockWriter(std::FILE *out, Mode mode, unsigned threads, int level);
    ~BlockWriter();
    BlockWriter(const BlockWriter &) = delete;
    BlockWriter &operator=(const BlockWriter &) = delete;

    // 0, or RMX_ERR_NO_MEMORY (a compressor or thread could not be made).
    int start();
    // Room for at least n more bytes at the end of the pending text; append with commit(k).
    char *reserve(size_t n);
    void commit(size_t n) { pending_used_ += n; }
    int write(const char *data, size_t n);
    // Hands full blocks on once enough are pending; call between records.
    int maybe_flush() { return pending_used_ >= batch_bytes_ ? flush_batch(false) : 0; }
    // Everything written, with the end-of-file block for BGZF. RMX_ERR_IO with errno set.
    int finish();

    // The largest input of one block, as other BGZF writers use, so that any block fits in
    // 64 KiB even when the data does not compress.
    static constexpr size_t kBlockInput = 0xff00;

  private:
    static constexpr size_t kBlocksPerWorker = 16;
    struct Block {
        size_t begin = 0, size = 0;
        std::vector<unsigned char> out;
        int status = 0;
    };

    int flush_batch(bool last);
    int wait_and_write();
    void compress(Block &block, const char *text, libdeflate_compressor *compressor);
    // Takes blocks of the batch until none is left; lock holds mutex_ but while compressing.
    void compress_pending(std::unique_lock<std::mutex> &lock, libdeflate_compressor *compressor);
    void worker(unsigned index);

    std::FILE *out_;
    Mode mode_;
    unsigned threads_;
    int level_;
    size_t batch_bytes_;

    std::vector<char> pending_; // text being filled by the caller
    size_t pending_used_ = 0;
    std::vector<char> working_; // text of the batch the workers compress
    std::vector<Block> blocks_;
    size_t num_blocks_ = 0;
    bool batch_out_ = false; // a batch is with the workers or waits to be written

    std::vector<libdeflate_compressor *> compressors_;
    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable wake_, done_;
    unsigned long generation_ = 0;
    size_t next_block_ = 0;
    unsigned busy_ = 0;
    bool stop_ = false;
    int io_error_ = 0;
};

} // namespace rmx_vcf
