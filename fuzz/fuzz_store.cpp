// Reads arbitrary bytes as a key-array store, lazily and whole, with and without handing
// arrays to the caller, gets every item and, when read whole, tries a second store after
// the first in the same stream. A store whose items are all readable is written again and
// must read back the same.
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

struct Got {
    std::vector<char> key;
    int type;
    size_t len;
    std::vector<uint8_t> bytes;
};

// Writes the items into a new store and checks that it reads back the same. Files may
// break the key rules the writer enforces; those puts fail and nothing is compared.
void check_rewrite(const std::vector<Got> &items) {
    char *text = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&text, &size);
    if (out == nullptr) {
        return;
    }
    colvault_t store;
    int ret = colvault_openf(&store, out, "w", 0);
    for (const Got &g : items) {
        if (ret == 0) {
            ret = colvault_put(&store, g.key.data(), g.key.size(), g.bytes.data(), g.len, g.type,
                               CVL_BORROWS_ARRAY);
        }
    }
    bool written = colvault_close(&store) == 0 && ret == 0;
    std::fclose(out);
    if (written) {
        FILE *in = fmemopen(text, size, "rb");
        if (in == nullptr || colvault_openf(&store, in, "r", CVL_READ_ALL) != 0 ||
            store.num_items != items.size()) {
            std::abort();
        }
        for (const Got &g : items) {
            void *array;
            size_t len;
            int type;
            if (colvault_get(&store, g.key.data(), g.key.size(), &array, &len, &type) != 0 ||
                type != g.type || len != g.len ||
                (!g.bytes.empty() && std::memcmp(array, g.bytes.data(), g.bytes.size()) != 0)) {
                std::abort();
            }
        }
        colvault_close(&store);
        std::fclose(in);
    }
    std::free(text);
}

// Returns whether the store opened.
bool read_one_store(FILE *file, int flags) {
    colvault_t store;
    int ret = colvault_openf(&store, file, "r", flags);
    if (ret > 0) {
        std::abort();
    }
    std::vector<Got> got;
    bool all_read = ret == 0;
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
                    all_read = false;
                    continue;
                }
                if (type < 0 || type >= CVL_NUM_TYPES || array == nullptr) {
                    std::abort();
                }
                size_t bytes = len * element_size(type);
                touch(array, bytes);
                if (repeat == 0) {
                    const uint8_t *p = static_cast<const uint8_t *>(array);
                    got.push_back({key, type, len, std::vector<uint8_t>(p, p + bytes)});
                }
                if (flags & CVL_GET_TAKES_OWNERSHIP) {
                    std::free(array);
                }
            }
        }
    }
    if (colvault_close(&store) > 0) {
        std::abort();
    }
    if (all_read && flags == 0) {
        check_rewrite(got);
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
