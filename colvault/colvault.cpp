#include "colvault/colvault.h"
#include "colvault/fault.h"
#include "ramix/core.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sys/types.h>
#include <utility>

static_assert(sizeof(size_t) == sizeof(uint64_t), "stores address 64-bit offsets in size_t");
static_assert(sizeof(off_t) == sizeof(int64_t), "stores beyond 2 GiB need a 64-bit seek");

namespace {

constexpr unsigned char kMagic[CVL_MAGIC_SIZE] = {0x89, 'C', 'V', 'L', 0x0D, 0x0A, 0x1A, 0x0A};
constexpr size_t kElementSize[CVL_NUM_TYPES] = {1, 1, 2, 2, 4, 4, 8, 8, 4, 8};
constexpr unsigned char kZeros[CVL_ARRAY_ALIGN] = {0};

// Reads up to this size are allocated in one go; larger sizes come from the file and are
// first compared with what the stream actually holds.
constexpr size_t kTrustedReadSize = size_t(1) << 20;

// ------------------------------------------------------------------ allocation

// Every allocation asks the failure-injection switch first; all of them are malloc-backed
// so that arrays handed to callers can be released with free().
void *store_malloc(size_t size) {
    if (cvl_fault_allocation_fails()) {
        return nullptr;
    }
    return std::malloc(size == 0 ? 1 : size);
}

void *store_calloc(size_t count, size_t size) {
    if (cvl_fault_allocation_fails()) {
        return nullptr;
    }
    return std::calloc(count == 0 ? 1 : count, size == 0 ? 1 : size);
}

void *store_realloc(void *ptr, size_t size) {
    if (cvl_fault_allocation_fails()) {
        return nullptr;
    }
    return std::realloc(ptr, size == 0 ? 1 : size);
}

// Owns a store_malloc'd block until release() hands it on.
class Block {
  public:
    Block() = default;
    Block(const Block &) = delete;
    Block &operator=(const Block &) = delete;
    ~Block() { std::free(data_); }
    int allocate(size_t size) {
        std::free(data_);
        data_ = static_cast<char *>(store_malloc(size));
        return data_ == nullptr ? CVL_ERR_NO_MEMORY : 0;
    }
    void adopt(char *data) {
        std::free(data_);
        data_ = data;
    }
    char *get() const { return data_; }
    char *release() { return std::exchange(data_, nullptr); }

  private:
    char *data_ = nullptr;
};

// ------------------------------------------------------------------ small helpers

bool valid_type(int type) {
    return type >= 0 && type < CVL_NUM_TYPES;
}

uint64_t load_le(const unsigned char *bytes, int width) {
    uint64_t value = 0;
    for (int j = width - 1; j >= 0; j--) {
        value = (value << 8) | bytes[j];
    }
    return value;
}

void store_le(unsigned char *bytes, uint64_t value, int width) {
    for (int j = 0; j < width; j++) {
        bytes[j] = static_cast<unsigned char>(value >> (8 * j));
    }
}

// Rounds up to the array alignment; false when the result does not fit.
bool round_up(uint64_t value, uint64_t *rounded) {
    uint64_t rem = value % CVL_ARRAY_ALIGN;
    if (rem == 0) {
        *rounded = value;
        return true;
    }
    return !__builtin_add_overflow(value, CVL_ARRAY_ALIGN - rem, rounded);
}

// Unsigned bytes over the common length; a prefix sorts before the longer key.
int compare_keys(const char *a, size_t a_len, const char *b, size_t b_len) {
    size_t common = std::min(a_len, b_len);
    int cmp = common == 0 ? 0 : std::memcmp(a, b, common);
    if (cmp != 0) {
        return cmp;
    }
    return a_len < b_len ? -1 : (a_len > b_len ? 1 : 0);
}

bool item_less(const cvl_item_t &a, const cvl_item_t &b) {
    return compare_keys(a.key, a.key_len, b.key, b.key_len) < 0;
}

// A read that came back short: a real stream failure, or the data simply ended.
int short_read_error(FILE *file) {
    return (!std::feof(file) && errno != 0) ? CVL_ERR_IO : CVL_ERR_BAD_FILE_FORMAT;
}

int read_exact(FILE *file, void *dest, size_t size) {
    errno = 0;
    if (std::fread(dest, 1, size, file) != size) {
        return short_read_error(file);
    }
    return 0;
}

// Bytes between the stream's position and its end, or -1 when the stream cannot tell
// (pipes). The position is restored.
int remaining_bytes(FILE *file, int64_t *remaining) {
    *remaining = -1;
    off_t pos = ftello(file);
    if (pos < 0 || fseeko(file, 0, SEEK_END) != 0) {
        return 0;
    }
    off_t end = ftello(file);
    if (fseeko(file, pos, SEEK_SET) != 0) {
        return CVL_ERR_IO;
    }
    if (end >= pos) {
        *remaining = end - pos;
    }
    return 0;
}

// Reads `size` bytes, a size taken from the file, into a new allocation (at least one
// byte). A hostile header can claim far more than the stream holds, so a large size is
// checked against the stream first, or, where the stream cannot tell its length, the
// buffer grows only as the bytes actually arrive.
int read_new_block(FILE *file, size_t size, char **out) {
    *out = nullptr;
    size_t capacity = size;
    if (size > kTrustedReadSize) {
        int64_t remaining;
        int ret = remaining_bytes(file, &remaining);
        if (ret != 0) {
            return ret;
        }
        if (remaining >= 0 && size > static_cast<uint64_t>(remaining)) {
            // The read would end short at the end of the stream.
            return CVL_ERR_BAD_FILE_FORMAT;
        }
        if (remaining < 0) {
            capacity = kTrustedReadSize;
        }
    }
    Block buffer;
    if (buffer.allocate(capacity) != 0) {
        return CVL_ERR_NO_MEMORY;
    }
    size_t done = 0;
    for (;;) {
        int ret = read_exact(file, buffer.get() + done, capacity - done);
        if (ret != 0) {
            return ret;
        }
        done = capacity;
        if (done == size) {
            break;
        }
        size_t next = capacity > size / 2 ? size : capacity * 2;
        char *grown = static_cast<char *>(store_realloc(buffer.get(), next));
        if (grown == nullptr) {
            return CVL_ERR_NO_MEMORY;
        }
        buffer.release();
        buffer.adopt(grown);
        capacity = next;
    }
    *out = buffer.release();
    return 0;
}

// ------------------------------------------------------------------ reading

// Checks one descriptor's type and extents against the claimed store length. The sums are
// formed so that values near 2^64 cannot wrap around and slip past the check.
int parse_descriptor(const unsigned char *d, uint64_t file_size, cvl_item_t *item,
                     uint64_t *array_bytes) {
    int type = d[0];
    if (!valid_type(type)) {
        return CVL_ERR_BAD_TYPE;
    }
    uint64_t key_start = load_le(d + 8, 8);
    uint64_t key_len = load_le(d + 16, 8);
    uint64_t array_start = load_le(d + 24, 8);
    uint64_t array_len = load_le(d + 32, 8);
    if (key_len > file_size || key_start > file_size - key_len) {
        return CVL_ERR_BAD_FILE_FORMAT;
    }
    uint64_t bytes;
    if (__builtin_mul_overflow(array_len, kElementSize[type], &bytes) || bytes > file_size ||
        array_start > file_size - bytes) {
        return CVL_ERR_BAD_FILE_FORMAT;
    }
    item->type = type;
    item->key_start = key_start;
    item->key_len = key_len;
    item->array_start = array_start;
    item->array_len = array_len;
    *array_bytes = bytes;
    return 0;
}

// Keys packed back to back after the descriptors; arrays after them, each at the end of
// its predecessor rounded up to the alignment; the last array ends the store.
int check_layout(const colvault_t *self, uint64_t keys_start) {
    const cvl_item_t *items = self->items;
    uint64_t expected = keys_start;
    for (size_t j = 0; j < self->num_items; j++) {
        if (items[j].key_start != expected) {
            return CVL_ERR_BAD_FILE_FORMAT;
        }
        expected += items[j].key_len; // both bounded by file_size
    }
    uint64_t end = expected;
    for (size_t j = 0; j < self->num_items; j++) {
        if (!round_up(end, &expected) || items[j].array_start != expected) {
            return CVL_ERR_BAD_FILE_FORMAT;
        }
        end = items[j].array_start + items[j].array_len * kElementSize[items[j].type];
    }
    return end == self->file_size ? 0 : CVL_ERR_BAD_FILE_FORMAT;
}

int read_store(colvault_t *self) {
    FILE *file = self->file;
    unsigned char header[CVL_HEADER_SIZE];
    errno = 0;
    size_t got = std::fread(header, 1, sizeof(header), file);
    if (got == 0 && std::feof(file)) {
        return CVL_ERR_EOF;
    }
    if (got < sizeof(header)) {
        return short_read_error(file);
    }
    if (std::memcmp(header, kMagic, CVL_MAGIC_SIZE) != 0) {
        return CVL_ERR_BAD_FILE_FORMAT;
    }
    uint64_t major = load_le(header + 8, 2);
    self->file_version[0] = static_cast<int32_t>(major);
    self->file_version[1] = static_cast<int32_t>(load_le(header + 10, 2));
    if (major < CVL_FILE_VERSION_MAJOR) {
        return CVL_ERR_VERSION_TOO_OLD;
    }
    if (major > CVL_FILE_VERSION_MAJOR) {
        return CVL_ERR_VERSION_TOO_NEW;
    }
    uint64_t num_items = load_le(header + 12, 4);
    uint64_t file_size = load_le(header + 16, 8);
    if (file_size < CVL_HEADER_SIZE) {
        return CVL_ERR_BAD_FILE_FORMAT;
    }
    self->file_size = file_size;
    if (num_items == 0) {
        return file_size == CVL_HEADER_SIZE ? 0 : CVL_ERR_BAD_FILE_FORMAT;
    }
    uint64_t keys_start = CVL_ITEM_DESCRIPTOR_SIZE * (num_items + 1); // num_items < 2^32
    if (file_size < keys_start) {
        return CVL_ERR_BAD_FILE_FORMAT;
    }

    Block descriptors;
    char *raw;
    int ret = read_new_block(file, CVL_ITEM_DESCRIPTOR_SIZE * num_items, &raw);
    if (ret != 0) {
        return ret;
    }
    descriptors.adopt(raw);
    // Allocated only now that the descriptors were really there to be read.
    self->items = static_cast<cvl_item_t *>(store_calloc(num_items, sizeof(cvl_item_t)));
    if (self->items == nullptr) {
        return CVL_ERR_NO_MEMORY;
    }
    self->num_items = num_items;
    for (size_t j = 0; j < num_items; j++) {
        const unsigned char *d = reinterpret_cast<const unsigned char *>(descriptors.get()) +
                                 CVL_ITEM_DESCRIPTOR_SIZE * j;
        uint64_t bytes;
        ret = parse_descriptor(d, file_size, &self->items[j], &bytes);
        if (ret != 0) {
            return ret;
        }
    }
    ret = check_layout(self, keys_start);
    if (ret != 0) {
        return ret;
    }

    // The keys and the zero gap after them, in one piece.
    ret = read_new_block(file, self->items[0].array_start - keys_start, &self->key_buffer);
    if (ret != 0) {
        return ret;
    }
    for (size_t j = 0; j < num_items; j++) {
        self->items[j].key = self->key_buffer + (self->items[j].key_start - keys_start);
    }

    if (self->flags & CVL_READ_ALL) {
        // Each array takes the gap after it too, so the stream ends exactly after the store.
        for (size_t j = 0; j < num_items; j++) {
            cvl_item_t *item = &self->items[j];
            size_t end = j + 1 < num_items ? self->items[j + 1].array_start : file_size;
            ret = read_new_block(file, end - item->array_start, &raw);
            if (ret != 0) {
                return ret;
            }
            item->array = raw;
        }
    }
    return 0;
}

// ------------------------------------------------------------------ lookup and get

int lookup(const colvault_t *self, const char *key, size_t key_len, cvl_item_t **found) {
    *found = nullptr;
    if (self->mode != CVL_READ_MODE) {
        return CVL_ERR_ILLEGAL_OPERATION;
    }
    Block search_key;
    if (search_key.allocate(key_len) != 0) {
        return CVL_ERR_NO_MEMORY;
    }
    if (key_len > 0) {
        std::memcpy(search_key.get(), key, key_len);
    }
    size_t low = 0;
    size_t high = self->num_items;
    while (low < high) {
        size_t mid = low + (high - low) / 2;
        cvl_item_t *item = &self->items[mid];
        int cmp = compare_keys(search_key.get(), key_len, item->key, item->key_len);
        if (cmp == 0) {
            *found = item;
            return 0;
        }
        if (cmp < 0) {
            high = mid;
        } else {
            low = mid + 1;
        }
    }
    return CVL_ERR_KEY_NOT_FOUND;
}

// Positions the stream at byte `skip` of an item's array (skip within the array).
int seek_into_array(colvault_t *self, const cvl_item_t *item, uint64_t skip) {
    // Unknown when a stream read whole could not tell its position.
    if (self->file_offset < 0) {
        errno = ESPIPE;
        return CVL_ERR_IO;
    }
    uint64_t pos;
    if (__builtin_add_overflow(static_cast<uint64_t>(self->file_offset), item->array_start, &pos) ||
        __builtin_add_overflow(pos, skip, &pos) ||
        pos > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
        errno = EOVERFLOW;
        return CVL_ERR_IO;
    }
    errno = 0;
    if (fseeko(self->file, static_cast<off_t>(pos), SEEK_SET) != 0) {
        return CVL_ERR_IO;
    }
    return 0;
}

// Loads an array that is not (or no longer) in memory from the stream.
int load_array(colvault_t *self, cvl_item_t *item) {
    size_t bytes = item->array_len * kElementSize[item->type]; // checked at open
    if (bytes == 0) {
        item->array = store_malloc(1);
        return item->array == nullptr ? CVL_ERR_NO_MEMORY : 0;
    }
    int ret = seek_into_array(self, item, 0);
    if (ret != 0) {
        return ret;
    }
    char *data;
    ret = read_new_block(self->file, bytes, &data);
    if (ret != 0) {
        return ret;
    }
    item->array = data;
    return 0;
}

// ------------------------------------------------------------------ put

// The shared part of every put. On failure the store is as it was before the call.
int insert_item(colvault_t *self, const char *key, size_t key_len, int type,
                cvl_item_t **inserted) {
    if (self->mode != CVL_WRITE_MODE) {
        return CVL_ERR_ILLEGAL_OPERATION;
    }
    if (!valid_type(type)) {
        return CVL_ERR_BAD_TYPE;
    }
    if (key_len == 0) {
        return CVL_ERR_EMPTY_KEY;
    }
    auto *items = static_cast<cvl_item_t *>(
        store_realloc(self->items, (self->num_items + 1) * sizeof(cvl_item_t)));
    if (items == nullptr) {
        return CVL_ERR_NO_MEMORY;
    }
    self->items = items;
    Block key_copy;
    if (key_copy.allocate(key_len) != 0) {
        return CVL_ERR_NO_MEMORY;
    }
    std::memcpy(key_copy.get(), key, key_len);
    for (size_t j = 0; j < self->num_items; j++) {
        if (items[j].key_len == key_len && std::memcmp(items[j].key, key, key_len) == 0) {
            return CVL_ERR_DUPLICATE_KEY;
        }
    }
    cvl_item_t *item = &items[self->num_items];
    std::memset(item, 0, sizeof(*item));
    item->type = type;
    item->key_len = key_len;
    item->key = key_copy.release();
    self->num_items++;
    *inserted = item;
    return 0;
}

// The checks every put makes before touching the store, in this order: flags, type, and
// an array that can exist (a null pointer only for no elements, a byte size that fits).
int check_put(bool flags_ok, const void *array, size_t array_len, int type, size_t *bytes) {
    if (!flags_ok) {
        return CVL_ERR_BAD_FLAGS;
    }
    if (!valid_type(type)) {
        return CVL_ERR_BAD_TYPE;
    }
    if (array == nullptr && array_len > 0) {
        return CVL_ERR_GENERIC;
    }
    if (__builtin_mul_overflow(array_len, kElementSize[type], bytes)) {
        return CVL_ERR_GENERIC;
    }
    return 0;
}

// ------------------------------------------------------------------ writing

int write_piece(FILE *file, const void *data, size_t size) {
    if (size == 0) {
        return 0;
    }
    errno = 0;
    return std::fwrite(data, 1, size, file) == size ? 0 : CVL_ERR_IO;
}

const void *item_data(const cvl_item_t &item) {
    return item.borrowed_array != nullptr ? item.borrowed_array : item.array;
}

// Sorts the items by key and gives each its key and array offsets.
int assign_layout(colvault_t *self) {
    cvl_item_t *items = self->items;
    std::sort(items, items + self->num_items, item_less);
    uint64_t offset = CVL_ITEM_DESCRIPTOR_SIZE * (static_cast<uint64_t>(self->num_items) + 1);
    for (size_t j = 0; j < self->num_items; j++) {
        items[j].key_start = offset;
        offset += items[j].key_len; // keys are in memory, so their lengths cannot overflow
    }
    for (size_t j = 0; j < self->num_items; j++) {
        uint64_t bytes = items[j].array_len * kElementSize[items[j].type]; // checked at put
        if (!round_up(offset, &offset)) {
            return CVL_ERR_GENERIC;
        }
        items[j].array_start = offset;
        if (__builtin_add_overflow(offset, bytes, &offset)) {
            return CVL_ERR_GENERIC;
        }
    }
    self->file_size = offset;
    return 0;
}

int write_store(colvault_t *self) {
    int ret = assign_layout(self);
    if (ret != 0) {
        return ret;
    }
    FILE *file = self->file;
    unsigned char block[CVL_HEADER_SIZE] = {0};
    std::memcpy(block, kMagic, CVL_MAGIC_SIZE);
    store_le(block + 8, CVL_FILE_VERSION_MAJOR, 2);
    store_le(block + 10, CVL_FILE_VERSION_MINOR, 2);
    store_le(block + 12, self->num_items, 4);
    store_le(block + 16, self->file_size, 8);
    ret = write_piece(file, block, sizeof(block));
    for (size_t j = 0; ret == 0 && j < self->num_items; j++) {
        const cvl_item_t &item = self->items[j];
        unsigned char d[CVL_ITEM_DESCRIPTOR_SIZE] = {0};
        d[0] = static_cast<unsigned char>(item.type);
        store_le(d + 8, item.key_start, 8);
        store_le(d + 16, item.key_len, 8);
        store_le(d + 24, item.array_start, 8);
        store_le(d + 32, item.array_len, 8);
        ret = write_piece(file, d, sizeof(d));
    }
    for (size_t j = 0; ret == 0 && j < self->num_items; j++) {
        ret = write_piece(file, self->items[j].key, self->items[j].key_len);
    }
    uint64_t offset = self->num_items == 0 ? CVL_HEADER_SIZE
                                           : self->items[self->num_items - 1].key_start +
                                                 self->items[self->num_items - 1].key_len;
    for (size_t j = 0; ret == 0 && j < self->num_items; j++) {
        const cvl_item_t &item = self->items[j];
        size_t bytes = item.array_len * kElementSize[item.type];
        ret = write_piece(file, kZeros, item.array_start - offset);
        if (ret == 0) {
            ret = write_piece(file, item_data(item), bytes);
        }
        offset = item.array_start + bytes;
    }
    return ret;
}

int check_open_mode(const char *mode) {
    return (mode == nullptr || mode[0] == '\0' || mode[1] != '\0') ? CVL_ERR_BAD_MODE : 0;
}

bool bad_open_flags(int flags) {
    return static_cast<unsigned>(flags) > (CVL_READ_ALL | CVL_GET_TAKES_OWNERSHIP);
}

// A store written by name goes to a temporary beside the file, so that neither a failed
// write nor an interrupt can leave the name holding less than what it held before.
int open_output(colvault_t *self, const char *filename) {
    auto *output = static_cast<rmx_output_t *>(std::calloc(1, sizeof(rmx_output_t)));
    if (output == nullptr) {
        return CVL_ERR_NO_MEMORY;
    }
    const int ret = rmx_output_open(output, filename);
    if (ret != 0) {
        rmx_output_abandon(output);
        std::free(output);
        return ret == RMX_ERR_NO_MEMORY ? CVL_ERR_NO_MEMORY : CVL_ERR_IO;
    }
    self->output = output;
    self->file = output->stream;
    self->flags |= CVL_OWN_FILE;
    return 0;
}

// Opens the existing file, collects its items into a write-mode handle and only then
// truncates the file, so that a failure on the way leaves the old contents intact.
int open_append(colvault_t *self, const char *filename, int flags) {
    colvault_t old;
    int ret = colvault_open(&old, filename, "r", CVL_READ_ALL);
    if (ret == 0) {
        FILE *file = std::exchange(old.file, nullptr);
        old.flags &= ~CVL_OWN_FILE;
        if (std::fclose(file) != 0) {
            ret = CVL_ERR_IO;
        }
    }
    if (ret == 0) {
        ret = colvault_openf(self, nullptr, "w", flags);
    }
    // The arrays read whole are adopted rather than copied: the old store is dropped anyway.
    for (size_t j = 0; ret == 0 && j < old.num_items; j++) {
        cvl_item_t *item = &old.items[j];
        ret = colvault_oput(self, item->key, item->key_len, item->array, item->array_len,
                            item->type, 0);
        if (ret == 0) {
            item->array = nullptr;
        }
    }
    colvault_close(&old);
    if (ret != 0) {
        return ret;
    }
    return open_output(self, filename);
}

// ------------------------------------------------------------------ typed access

template <typename T> struct TypeCode;
template <> struct TypeCode<int8_t> { static constexpr int value = CVL_INT8; };
template <> struct TypeCode<uint8_t> { static constexpr int value = CVL_UINT8; };
template <> struct TypeCode<int16_t> { static constexpr int value = CVL_INT16; };
template <> struct TypeCode<uint16_t> { static constexpr int value = CVL_UINT16; };
template <> struct TypeCode<int32_t> { static constexpr int value = CVL_INT32; };
template <> struct TypeCode<uint32_t> { static constexpr int value = CVL_UINT32; };
template <> struct TypeCode<int64_t> { static constexpr int value = CVL_INT64; };
template <> struct TypeCode<uint64_t> { static constexpr int value = CVL_UINT64; };
template <> struct TypeCode<float> { static constexpr int value = CVL_FLOAT32; };
template <> struct TypeCode<double> { static constexpr int value = CVL_FLOAT64; };

template <typename T> struct Typed {
    static_assert(sizeof(T) == kElementSize[TypeCode<T>::value], "element size");

    static int get(colvault_t *self, const char *key, T **array, size_t *array_len) {
        void *raw;
        int type;
        int ret = colvault_gets(self, key, &raw, array_len, &type);
        if (ret != 0) {
            return ret;
        }
        *array = static_cast<T *>(raw);
        return type == TypeCode<T>::value ? 0 : CVL_ERR_TYPE_MISMATCH;
    }
    static int put(colvault_t *self, const char *key, const T *array, size_t array_len, int flags) {
        return colvault_puts(self, key, array, array_len, TypeCode<T>::value, flags);
    }
    static int oput(colvault_t *self, const char *key, T *array, size_t array_len, int flags) {
        return colvault_oputs(self, key, array, array_len, TypeCode<T>::value, flags);
    }
};

} // namespace

// ------------------------------------------------------------------ public interface

extern "C" {

int colvault_openf(colvault_t *self, FILE *file, const char *mode, int flags) {
    std::memset(self, 0, sizeof(*self));
    if (check_open_mode(mode) != 0) {
        return CVL_ERR_BAD_MODE;
    }
    if (mode[0] == 'r') {
        self->mode = CVL_READ_MODE;
        if (bad_open_flags(flags)) {
            return CVL_ERR_BAD_FLAGS;
        }
        if (file == nullptr) {
            errno = EBADF;
            return CVL_ERR_IO;
        }
        self->flags = flags;
        self->file = file;
        // Read whole, the store needs its position only to re-read an array whose
        // ownership went to a caller; a stream that cannot tell it (a pipe) is still fine.
        errno = 0;
        off_t pos = ftello(file);
        if (pos < 0 && !(flags & CVL_READ_ALL)) {
            return CVL_ERR_IO;
        }
        self->file_offset = pos < 0 ? -1 : static_cast<int64_t>(pos);
        return read_store(self);
    }
    if (mode[0] == 'w') {
        self->mode = CVL_WRITE_MODE;
        if (bad_open_flags(flags)) {
            return CVL_ERR_BAD_FLAGS;
        }
        self->flags = flags;
        self->file = file;
        return 0;
    }
    return CVL_ERR_BAD_MODE;
}

int colvault_open(colvault_t *self, const char *filename, const char *mode, int flags) {
    std::memset(self, 0, sizeof(*self));
    if (check_open_mode(mode) != 0) {
        return CVL_ERR_BAD_MODE;
    }
    if (mode[0] == 'a') {
        return open_append(self, filename, flags);
    }
    if (mode[0] != 'r' && mode[0] != 'w') {
        return CVL_ERR_BAD_MODE;
    }
    if (bad_open_flags(flags)) {
        self->mode = mode[0] == 'r' ? CVL_READ_MODE : CVL_WRITE_MODE;
        return CVL_ERR_BAD_FLAGS;
    }
    if (mode[0] == 'w') {
        int ret = colvault_openf(self, nullptr, mode, flags);
        return ret != 0 ? ret : open_output(self, filename);
    }
    errno = 0;
    FILE *file = std::fopen(filename, "rb");
    if (file == nullptr) {
        return CVL_ERR_IO;
    }
    int ret = colvault_openf(self, file, mode, flags);
    if (ret != 0) {
        const int saved = errno;
        std::fclose(file);
        errno = saved;
        self->file = nullptr;
        return ret;
    }
    self->flags |= CVL_OWN_FILE;
    return 0;
}

int colvault_close(colvault_t *self) {
    int ret = 0;
    if (self->mode == CVL_WRITE_MODE) {
        if (self->output != nullptr) {
            // The writer owns the stream: it renames the complete store over the name, or
            // removes its temporary and leaves the name as it was.
            auto *output = static_cast<rmx_output_t *>(self->output);
            ret = write_store(self);
            if (ret == 0 && rmx_output_commit(output) != 0) {
                ret = CVL_ERR_IO;
            }
            rmx_output_abandon(output);
            std::free(output);
            self->file = nullptr;
        } else if (self->file != nullptr) {
            ret = write_store(self);
            if (ret == 0 && !(self->flags & CVL_OWN_FILE)) {
                // The caller's stream stays open, but what it buffered must reach the file
                // now, or a failure to write it would go unreported.
                errno = 0;
                if (std::fflush(self->file) != 0) {
                    ret = CVL_ERR_IO;
                }
            }
            if (ret != 0) {
                if (self->flags & CVL_OWN_FILE) {
                    const int saved = errno; // the write's failure explains, not fclose's
                    std::fclose(self->file);
                    errno = saved;
                }
                self->file = nullptr;
            }
        }
        for (size_t j = 0; j < self->num_items; j++) {
            std::free(self->items[j].key);
            std::free(self->items[j].array);
        }
    } else if (self->mode == CVL_READ_MODE) {
        std::free(self->key_buffer);
        for (size_t j = 0; j < self->num_items; j++) {
            std::free(self->items[j].array);
        }
    }
    std::free(self->items);
    if (self->file != nullptr && (self->flags & CVL_OWN_FILE)) {
        errno = 0;
        if (std::fclose(self->file) != 0) {
            ret = CVL_ERR_IO;
        }
    }
    std::memset(self, 0, sizeof(*self));
    return ret;
}

int colvault_contains(const colvault_t *self, const char *key, size_t key_len) {
    cvl_item_t *item;
    int ret = lookup(self, key, key_len, &item);
    if (ret == 0) {
        return 1;
    }
    return ret == CVL_ERR_KEY_NOT_FOUND ? 0 : ret;
}

int colvault_containss(const colvault_t *self, const char *key) {
    return colvault_contains(self, key, std::strlen(key));
}

int colvault_get(colvault_t *self, const char *key, size_t key_len, void **array, size_t *array_len,
                 int *type) {
    cvl_item_t *item;
    int ret = lookup(self, key, key_len, &item);
    if (ret != 0) {
        return ret;
    }
    if (item->array == nullptr) {
        ret = load_array(self, item);
        if (ret != 0) {
            return ret;
        }
    }
    *array = item->array;
    *array_len = item->array_len;
    *type = item->type;
    if (self->flags & CVL_GET_TAKES_OWNERSHIP) {
        item->array = nullptr;
    }
    return 0;
}

int colvault_gets(colvault_t *self, const char *key, void **array, size_t *array_len, int *type) {
    return colvault_get(self, key, std::strlen(key), array, array_len, type);
}

int colvault_read_range(colvault_t *self, const char *key, size_t key_len, int type, size_t start,
                        size_t count, void *dest) {
    if (!valid_type(type)) {
        return CVL_ERR_BAD_TYPE;
    }
    cvl_item_t *item;
    int ret = lookup(self, key, key_len, &item);
    if (ret != 0) {
        return ret;
    }
    if (item->type != type) {
        return CVL_ERR_TYPE_MISMATCH;
    }
    if (start > item->array_len || count > item->array_len - start ||
        (count > 0 && dest == nullptr)) {
        return CVL_ERR_GENERIC;
    }
    const size_t size = kElementSize[type];
    const size_t bytes = count * size; // within the array, whose size was checked at open
    if (bytes == 0) {
        return 0;
    }
    if (item->array != nullptr) {
        std::memcpy(dest, static_cast<const char *>(item->array) + start * size, bytes);
        return 0;
    }
    // Straight from the file into the caller's memory: the range lies inside the store (checked
    // at open), so a read that ends short means the file is shorter than its header says.
    ret = seek_into_array(self, item, start * size);
    return ret != 0 ? ret : read_exact(self->file, dest, bytes);
}

int colvault_put(colvault_t *self, const char *key, size_t key_len, const void *array,
                 size_t array_len, int type, int flags) {
    size_t bytes;
    int ret = check_put(flags == 0 || flags == CVL_BORROWS_ARRAY, array, array_len, type, &bytes);
    if (ret != 0) {
        return ret;
    }
    const bool borrow = flags == CVL_BORROWS_ARRAY && array != nullptr;
    Block copy;
    if (!borrow) {
        // A copy, or the placeholder standing for a borrowed empty null array.
        if (copy.allocate(bytes) != 0) {
            return CVL_ERR_NO_MEMORY;
        }
        if (bytes > 0) {
            std::memcpy(copy.get(), array, bytes);
        }
    }
    cvl_item_t *item;
    ret = insert_item(self, key, key_len, type, &item);
    if (ret != 0) {
        return ret;
    }
    item->array_len = array_len;
    item->array = copy.release();
    item->borrowed_array = borrow ? const_cast<void *>(array) : nullptr;
    return 0;
}

int colvault_puts(colvault_t *self, const char *key, const void *array, size_t array_len, int type,
                  int flags) {
    return colvault_put(self, key, std::strlen(key), array, array_len, type, flags);
}

int colvault_oput(colvault_t *self, const char *key, size_t key_len, void *array, size_t array_len,
                  int type, int flags) {
    if (flags != 0) {
        return CVL_ERR_BAD_FLAGS;
    }
    // Adopting copies nothing ahead of the insertion, so its checks come in the insertion's
    // order: the mode before the type.
    if (self->mode != CVL_WRITE_MODE) {
        return CVL_ERR_ILLEGAL_OPERATION;
    }
    size_t bytes;
    int ret = check_put(true, array, array_len, type, &bytes);
    if (ret != 0) {
        return ret;
    }
    cvl_item_t *item;
    ret = insert_item(self, key, key_len, type, &item);
    if (ret != 0) {
        return ret;
    }
    item->array_len = array_len;
    item->array = array;
    return 0;
}

int colvault_oputs(colvault_t *self, const char *key, void *array, size_t array_len, int type,
                   int flags) {
    return colvault_oput(self, key, std::strlen(key), array, array_len, type, flags);
}

#define CVL_TYPED_ACCESS(suffix, ctype)                                                            \
    int colvault_gets_##suffix(colvault_t *self, const char *key, ctype **array,                   \
                               size_t *array_len) {                                                \
        return Typed<ctype>::get(self, key, array, array_len);                                     \
    }                                                                                              \
    int colvault_puts_##suffix(colvault_t *self, const char *key, const ctype *array,              \
                               size_t array_len, int flags) {                                      \
        return Typed<ctype>::put(self, key, array, array_len, flags);                              \
    }                                                                                              \
    int colvault_oputs_##suffix(colvault_t *self, const char *key, ctype *array, size_t array_len, \
                                int flags) {                                                       \
        return Typed<ctype>::oput(self, key, array, array_len, flags);                             \
    }

CVL_TYPED_ACCESS(int8, int8_t)
CVL_TYPED_ACCESS(uint8, uint8_t)
CVL_TYPED_ACCESS(int16, int16_t)
CVL_TYPED_ACCESS(uint16, uint16_t)
CVL_TYPED_ACCESS(int32, int32_t)
CVL_TYPED_ACCESS(uint32, uint32_t)
CVL_TYPED_ACCESS(int64, int64_t)
CVL_TYPED_ACCESS(uint64, uint64_t)
CVL_TYPED_ACCESS(float32, float)
CVL_TYPED_ACCESS(float64, double)

#undef CVL_TYPED_ACCESS

void colvault_print_state(const colvault_t *self, FILE *out) {
    static const char rule[] = "============================";
    std::fprintf(out, "%s\n", rule);
    std::fprintf(out, "colvault state\n");
    std::fprintf(out, "file_version = %d.%d\n", self->file_version[0], self->file_version[1]);
    std::fprintf(out, "mode  = %d\n", self->mode);
    std::fprintf(out, "flags = %d\n", self->flags);
    std::fprintf(out, "num_items = %zu\n", self->num_items);
    std::fprintf(out, "file_size = %zu\n", self->file_size);
    std::fprintf(out, "own_file  = %d\n", (self->flags & CVL_OWN_FILE) ? 1 : 0);
    std::fprintf(out, "file = '%p'\n", static_cast<void *>(self->file));
    std::fprintf(out, "%s\n", rule);
    for (size_t j = 0; j < self->num_items; j++) {
        const cvl_item_t &item = self->items[j];
        std::fprintf(
            out,
            "%.*s: type=%d, key_start=%zu, key_len=%zu, key=%p, array_start=%zu, "
            "array_len=%zu, array=%p\n",
            item.key == nullptr ? 0 : static_cast<int>(std::min<size_t>(item.key_len, INT32_MAX)),
            item.key == nullptr ? "" : item.key, item.type, item.key_start, item.key_len,
            static_cast<void *>(item.key), item.array_start, item.array_len, item.array);
    }
    std::fprintf(out, "%s\n", rule);
}

const char *cvl_strerror(int err) {
    switch (err) {
    case CVL_ERR_GENERIC:
        return "Generic error; please file a bug report";
    case CVL_ERR_IO:
        if (errno != 0) {
            return std::strerror(errno);
        }
        return "I/O error with errno unset. Please file a bug report";
    case CVL_ERR_BAD_MODE:
        return "Bad open mode; must be \"r\", \"w\", or \"a\"";
    case CVL_ERR_NO_MEMORY:
        return "Out of memory";
    case CVL_ERR_BAD_FILE_FORMAT:
        return "File not in CVL format";
    case CVL_ERR_VERSION_TOO_OLD:
        return "File format version is too old. Please upgrade using 'cvl upgrade <filename>'";
    case CVL_ERR_VERSION_TOO_NEW:
        return "File format version is too new. Please upgrade your colvault library version";
    case CVL_ERR_BAD_TYPE:
        return "Unknown data type";
    case CVL_ERR_EMPTY_KEY:
        return "Keys cannot be empty";
    case CVL_ERR_DUPLICATE_KEY:
        return "Duplicate key provided";
    case CVL_ERR_KEY_NOT_FOUND:
        return "Key not found";
    case CVL_ERR_ILLEGAL_OPERATION:
        return "Cannot perform the requested operation in the current mode";
    case CVL_ERR_TYPE_MISMATCH:
        return "Mismatch between requested and stored types for array";
    case CVL_ERR_EOF:
        return "End of file";
    case CVL_ERR_BAD_FLAGS:
        return "Unknown flags specified. Only (CVL_GET_TAKES_OWNERSHIP and/or"
               "CVL_READ_ALL) or 0 can be specified for open, and CVL_BORROWS_ARRAY or 0 "
               "for put";
    default:
        return "Unknown error";
    }
}

cvl_version_t cvl_version(void) {
    cvl_version_t version = {CVL_VERSION_MAJOR, CVL_VERSION_MINOR, CVL_VERSION_PATCH};
    return version;
}

} // extern "C"
