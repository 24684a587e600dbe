// Reads arbitrary bytes as a key-array store, lazily and whole, with and without handing
// arrays to the caller, gets every item and, when read whole, tries a second store after
// the first in the same stream.
#include "colvault/colvault.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

volatile uint8_t sink;

void touch(const void *array, size_t bytes) {
    const uint8_t *p = static_cast<const uint8_t *>(array);
    uint8_t sum = 0;
    for (size_t j = 0; j < bytes; j++) {
        sum = static_cast<uint8_t>(sum + p[j]);
    }
    sink = sum;
}

size_t element_size(int type) {
    static const size_t sizes[CVL_NUM_TYPES] = {1, 1, 2, 2, 4, 4, 8, 8, 4, 8};
    return sizes[type];
}

// Returns whether the store opened.
bool read_one_store(FILE *file, int flags) {
    colvault_t store;
    int ret = colvault_openf(&store, file, "r", flags);
    if (ret > 0) {
        std::abort();
    }
    if (ret == 0) {
        for (size_t j = 0; j < store.num_items; j++) {
            // Copy the key: the item it points into is the store's.
            std::vector<char> key(store.items[j].key, store.items[j].key + store.items[j].key_len);
            const char *k = key.empty() ? "" : key.data();
            if (colvault_contains(&store, k, key.size()) < 0) {
                std::abort();
            }
            for (int repeat = 0; repeat < 2; repeat++) {
                void *array;
                size_t len;
                int type;
                if (colvault_get(&store, k, key.size(), &array, &len, &type) != 0) {
                    continue;
                }
                if (type < 0 || type >= CVL_NUM_TYPES || array == nullptr) {
                    std::abort();
                }
                touch(array, len * element_size(type));
                if (flags & CVL_GET_TAKES_OWNERSHIP) {
                    std::free(array);
                }
            }
        }
    }
    if (colvault_close(&store) > 0) {
        std::abort();
    }
    return ret == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) {
        return 0; // a zero-length memory stream cannot be opened
    }
    std::vector<uint8_t> copy(data, data + size);
    for (int flags = 0; flags <= (CVL_READ_ALL | CVL_GET_TAKES_OWNERSHIP); flags++) {
        FILE *file = fmemopen(copy.data(), copy.size(), "rb");
        if (file == nullptr) {
            return 0;
        }
        if (read_one_store(file, flags) && (flags & CVL_READ_ALL)) {
            read_one_store(file, flags);
        }
        std::fclose(file);
    }
    return 0;
}
