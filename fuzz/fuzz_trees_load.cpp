// Loads arbitrary bytes as a tree-sequence file, read whole and (skipping the tables)
// lazily. Whatever a load leaves, loaded or not, is checked at full strength, copied,
// printed and dumped; a collection that loaded must survive a dump and a reload unchanged.
#include "ramix/tables.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr rmx_flags_t kAllChecks = RMX_CHECK_MUTATION_PARENTS | RMX_CHECK_INDIVIDUAL_ORDERING;

FILE *null_stream() {
    static FILE *stream = std::fopen("/dev/null", "w");
    return stream;
}

void exercise(rmx_table_collection_t *tc, bool loaded) {
    rmx_table_collection_check_integrity(tc, kAllChecks);
    rmx_table_collection_check_integrity(tc, RMX_CHECK_TREES | RMX_NO_CHECK_POPULATION_REFS);
    rmx_table_collection_print_state(tc, null_stream());

    rmx_table_collection_t copy;
    // A NaN sequence length loads (only values <= 0 are refused) but equals nothing.
    const bool comparable = loaded && tc->sequence_length == tc->sequence_length;
    if (rmx_table_collection_copy(tc, &copy, RMX_COPY_FILE_UUID) == 0 && comparable &&
        !rmx_table_collection_equals(tc, &copy, 0)) {
        std::abort();
    }
    rmx_table_collection_free(&copy);

    char *buffer = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&buffer, &size);
    if (out == nullptr) {
        return;
    }
    int ret = rmx_table_collection_dumpf(tc, out, 0);
    std::fclose(out);
    if (ret != 0) {
        std::abort();
    }
    if (comparable) {
        FILE *in = fmemopen(buffer, size, "rb");
        if (in != nullptr) {
            rmx_table_collection_t again;
            if (rmx_table_collection_loadf(&again, in, 0) != 0 ||
                !rmx_table_collection_equals(tc, &again, 0)) {
                std::abort();
            }
            rmx_table_collection_free(&again);
            std::fclose(in);
        }
    }
    std::free(buffer);
}

void load_and_exercise(const uint8_t *data, size_t size, rmx_flags_t options) {
    FILE *in = fmemopen(const_cast<uint8_t *>(data), size, "rb");
    if (in == nullptr) {
        return;
    }
    rmx_table_collection_t tc;
    int ret = rmx_table_collection_loadf(&tc, in, options);
    if (ret > 0) {
        std::abort();
    }
    std::fclose(in);
    exercise(&tc, ret == 0 && options == 0);
    rmx_table_collection_free(&tc);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) {
        return 0;
    }
    load_and_exercise(data, size, 0);
    load_and_exercise(data, size, RMX_LOAD_SKIP_TABLES);
    return 0;
}
