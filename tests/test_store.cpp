// The key-array store: byte layout, round trips, errors, hostile files, ownership, streams
// holding several stores, and allocation failures.
#include "colvault/colvault.h"
#include "colvault/fault.h"
#include "support/scratch_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Bytes per element, indexed by the numeric type code, so the entries must stay in code order. The
// table has CVL_NUM_TYPES entries, 0 to 9, and the tests use 10 as the first code past its end.
const size_t kElementSize[CVL_NUM_TYPES] = {1, 1, 2, 2, 4, 4, 8, 8, 4, 8};

// ------------------------------------------------------------------ fixtures and helpers

// An item as the tests describe it: key bytes, type and the raw little-endian array bytes.
struct Item {
    Bytes key;
    // Indexes kElementSize, so it has to be a valid code from 0 to CVL_NUM_TYPES - 1 before
    // array_len() is called.
    int type;
    Bytes data; // array_len * element size bytes
    // Counts elements, not bytes, and expects data to hold a whole number of elements. For
    // CVL_INT32, 20 bytes give 20 / 4 = 5.
    size_t array_len() const { return data.size() / kElementSize[type]; }
};

// A string literal passed here is cut at its first zero byte by the conversion to std::string.
// Keys that need a zero byte or an exact high byte are built as Bytes directly.
Bytes key_bytes(const std::string &s) {
    return Bytes(s.begin(), s.end());
}

// Overwrites width bytes in place, lowest byte first, and never grows the vector, so the caller
// must have sized it. Bits of value above the width are dropped. With value 1 and width 2 the
// bytes become 01 00.
void put_le(Bytes &out, size_t at, uint64_t value, int width) {
    for (int j = 0; j < width; j++) {
        out[at + j] = static_cast<uint8_t>(value >> (8 * j));
    }
}

// Starts at the highest byte and shifts the result up by 8 for each lower one. For the bytes 9C 00
// and width 2, the value goes from 0 to (0 << 8) | 0x9C = 156.
uint64_t get_le(const Bytes &in, size_t at, int width) {
    uint64_t value = 0;
    for (int j = width - 1; j >= 0; j--) {
        value = (value << 8) | in[at + j];
    }
    return value;
}

// A second, deliberately plain writer: the layout computed byte by byte from the rules,
// sharing no code with the library.
Bytes naive_store(std::vector<Item> items) {
    // The items were passed by value, so sorting leaves the caller's order alone. The bytes are
    // compared as uint8_t, and a key that is a prefix of another sorts before it.
    std::sort(items.begin(), items.end(), [](const Item &a, const Item &b) {
        return std::lexicographical_compare(a.key.begin(), a.key.end(), b.key.begin(), b.key.end());
    });
    size_t n = items.size();
    // The header and each descriptor take 64 bytes, so the keys begin right after n + 1 such
    // blocks. With two items that is offset 192.
    size_t pos = 64 * (n + 1);
    std::vector<size_t> key_start(n), array_start(n);
    // Keys lie back to back in sorted order with no padding, and all of them come before the first
    // array.
    for (size_t j = 0; j < n; j++) {
        key_start[j] = pos;
        pos += items[j].key.size();
    }
    for (size_t j = 0; j < n; j++) {
        // Each array starts at the next multiple of 8, counted from the start of the store. An end
        // of 131 moves up to 136, while 136 itself stays. An empty array also gets an aligned
        // start, though it adds no bytes.
        while (pos % 8 != 0) {
            pos++;
        }
        array_start[j] = pos;
        pos += items[j].data.size();
    }
    // The store ends with the last byte of the last array and has no padding after it. With no
    // items pos is still 64 * (0 + 1) = 64, so both branches agree there.
    size_t file_size = n == 0 ? 64 : pos;
    // The zero fill supplies the padding between regions and the reserved bytes of the header and
    // descriptors, so the code below sets only the fields that carry a value.
    Bytes out(file_size, 0);
    const uint8_t magic[8] = {0x89, 'C', 'V', 'L', 0x0D, 0x0A, 0x1A, 0x0A};
    std::copy(magic, magic + 8, out.begin());
    // Offset 8 holds the major format version and offset 10 the minor one, two bytes each. The
    // item count follows at 12 and the total size at 16.
    put_le(out, 8, 1, 2);
    put_le(out, 10, 0, 2);
    put_le(out, 12, n, 4);
    put_le(out, 16, file_size, 8);
    for (size_t j = 0; j < n; j++) {
        // Descriptor j follows the header and the j descriptors before it, so the first is at 64
        // and the second at 128. Only byte 0 and bytes 8 to 39 are filled; the remaining bytes
        // stay zero.
        size_t d = 64 * (j + 1);
        out[d] = static_cast<uint8_t>(items[j].type);
        put_le(out, d + 8, key_start[j], 8);
        put_le(out, d + 16, items[j].key.size(), 8);
        put_le(out, d + 24, array_start[j], 8);
        // The length is stored in elements. A reader has to multiply it by the element size to
        // find where the array ends.
        put_le(out, d + 32, items[j].array_len(), 8);
        std::copy(items[j].key.begin(), items[j].key.end(), out.begin() + key_start[j]);
        std::copy(items[j].data.begin(), items[j].data.end(), out.begin() + array_start[j]);
    }
    return out;
}

// Returns the bytes from the start of the stream up to its current position, so the caller must be
// positioned at the end of what it wants back. After the read the position is at that same place
// again.
Bytes stream_contents(FILE *file) {
    EXPECT_EQ(std::fflush(file), 0);
    long end = std::ftell(file);
    // ftell gives -1 on failure. The clamp turns that into an empty result, where a direct cast to
    // size_t would ask for an enormous vector.
    Bytes out(static_cast<size_t>(std::max(end, 0L)));
    // Besides going back to the start, the repositioning is what C requires between writing to an
    // update stream and reading from it.
    std::rewind(file);
    EXPECT_EQ(std::fread(out.data(), 1, out.size(), file), out.size());
    return out;
}

// Gives a temporary stream holding the bytes, positioned at its start and open for both reading
// and writing. The caller owns it and must fclose it, which also deletes the temporary file.
FILE *stream_with(const Bytes &bytes) {
    FILE *file = std::tmpfile();
    EXPECT_NE(file, nullptr);
    // The data pointer of an empty vector may be null, so nothing is passed to fwrite in that
    // case.
    if (!bytes.empty()) {
        EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
    }
    std::rewind(file);
    return file;
}

// Writes the items (in the given order) with the library and returns the store's bytes.
Bytes library_store(const std::vector<Item> &items) {
    // The stream is opened here and lent to the store. Closing the store leaves it open, which is
    // why the bytes can still be read from it afterwards.
    FILE *file = std::tmpfile();
    colvault_t store;
    EXPECT_EQ(colvault_openf(&store, file, "w", 0), 0);
    for (const Item &item : items) {
        EXPECT_EQ(colvault_put(&store, reinterpret_cast<const char *>(item.key.data()),
                               item.key.size(), item.data.data(), item.array_len(), item.type, 0),
                  0);
    }
    // Close is where the store's bytes are written. It leaves the stream position just after them,
    // and stream_contents takes its length from that position.
    EXPECT_EQ(colvault_close(&store), 0);
    Bytes out = stream_contents(file);
    std::fclose(file);
    return out;
}

// Spends one draw of the generator per byte and keeps its low 8 bits, so the same seed and
// sequence of calls reproduce the same data.
Bytes random_bytes(std::mt19937_64 &rng, size_t n) {
    Bytes out(n);
    for (auto &b : out) {
        b = static_cast<uint8_t>(rng());
    }
    return out;
}

// Random items with unique keys drawn from a small alphabet so that prefixes, shared
// stems and bytes above 0x7f all occur.
std::vector<Item> random_items(std::mt19937_64 &rng, size_t n) {
    // The zero byte checks that keys are handled by length and not as C strings. The values 0x7f
    // and 0x80 sit on either side of the sign bit of a char, where a signed comparison would
    // reverse the order.
    const uint8_t alphabet[] = {'a', 'b', 0x00, 0x7f, 0x80, 0xff};
    std::vector<Item> items;
    // Keys already in use are drawn again, so n must not exceed the number of distinct keys. Six
    // letters and lengths 1 to 4 allow 6 + 36 + 216 + 1296 = 1554, far above the counts used here.
    while (items.size() < n) {
        Bytes key(1 + rng() % 4);
        for (auto &b : key) {
            b = alphabet[rng() % sizeof(alphabet)];
        }
        bool taken =
            std::any_of(items.begin(), items.end(), [&](const Item &it) { return it.key == key; });
        if (taken) {
            continue;
        }
        int type = static_cast<int>(rng() % CVL_NUM_TYPES);
        // About a quarter of the arrays are made empty on purpose. The rest have 0 to 39 elements,
        // so the second draw can give an empty one as well.
        size_t len = rng() % 4 == 0 ? 0 : rng() % 40;
        items.push_back({key, type, random_bytes(rng, len * kElementSize[type])});
    }
    return items;
}

// A store handle that is always closed.
struct Store {
    // The members are public because the tests also look at the handle's fields, through store.s.
    colvault_t s;
    // The destructor closes the handle even when no open was reached, so its fields must start
    // from a known state and not from whatever was on the stack.
    Store() { std::memset(&s, 0, sizeof(s)); }
    // Many tests close explicitly to check the result, and this then closes the same handle again.
    // Closing therefore has to be repeatable, and it also has to accept a handle whose open
    // failed.
    ~Store() { colvault_close(&s); }
    // Lets &store be passed wherever the library wants a colvault_t *. It also means that the
    // address of the wrapper itself cannot be had with a plain &.
    colvault_t *operator&() { return &s; }
};

// ------------------------------------------------------------------ layout

TEST(StoreLayout, EmptyStoreIsTheBareHeader) {
    Bytes bytes = library_store({});
    // These are the signature in bytes 0 to 7, version 1.0 in bytes 8 to 11, an item count of 0 in
    // bytes 12 to 15 and the size 64 in bytes 16 to 23. The 40 bytes after them are reserved and
    // must be zero.
    const Bytes expected = {0x89, 'C', 'V', 'L', 0x0D, 0x0A, 0x1A, 0x0A, 1, 0, 0, 0,
                            0,    0,   0,   0,   64,   0,    0,    0,    0, 0, 0, 0};
    ASSERT_EQ(bytes.size(), 64u);
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 24), expected);
    EXPECT_EQ(Bytes(bytes.begin() + 24, bytes.end()), Bytes(40, 0));
}

TEST(StoreLayout, OneItemWorkedExample) {
    Bytes data(20);
    for (size_t j = 0; j < 5; j++) {
        put_le(data, 4 * j, 1000 + j, 4);
    }
    Bytes bytes = library_store({{key_bytes("abc"), CVL_INT32, data}});
    // The header and one descriptor end at 128, and the 3 key bytes end at 131. Padding leads up
    // to 136, and 5 elements of 4 bytes end the store at 156.
    ASSERT_EQ(bytes.size(), 156u);
    EXPECT_EQ(get_le(bytes, 12, 4), 1u);
    EXPECT_EQ(get_le(bytes, 16, 8), 156u);
    EXPECT_EQ(bytes[64], CVL_INT32);
    // The type takes a single byte, and the seven bytes up to the next field are written as zero.
    EXPECT_EQ(Bytes(bytes.begin() + 65, bytes.begin() + 72), Bytes(7, 0));
    EXPECT_EQ(get_le(bytes, 72, 8), 128u); // key_start
    EXPECT_EQ(get_le(bytes, 80, 8), 3u);   // key_len
    EXPECT_EQ(get_le(bytes, 88, 8), 136u); // array_start
    EXPECT_EQ(get_le(bytes, 96, 8), 5u);   // array_len
    // The last field of the descriptor at 64 ends at 64 + 40 = 104. The rest of the block, up to
    // 128, is reserved.
    EXPECT_EQ(Bytes(bytes.begin() + 104, bytes.begin() + 128), Bytes(24, 0));
    EXPECT_EQ(Bytes(bytes.begin() + 128, bytes.begin() + 131), key_bytes("abc"));
    EXPECT_EQ(Bytes(bytes.begin() + 131, bytes.begin() + 136), Bytes(5, 0));
    EXPECT_EQ(Bytes(bytes.begin() + 136, bytes.end()), data);
}

TEST(StoreLayout, TwoItemWorkedExampleWithGaps) {
    Bytes one_double(8);
    double value = 2.5;
    // The array is the double's representation in memory, and the store is expected to hold those
    // bytes unchanged.
    std::memcpy(one_double.data(), &value, 8);
    // Inserted out of order: the file is sorted regardless.
    Bytes bytes = library_store(
        {{key_bytes("b"), CVL_FLOAT64, one_double}, {key_bytes("a"), CVL_INT8, {0x7e}}});
    // Three blocks of 64 bytes end at 192 and the two one-byte keys at 194. The first array is
    // padded up to 200 and ends at 201, the second is padded up to 208, and its 8 bytes end the
    // store at 216.
    ASSERT_EQ(bytes.size(), 216u);
    EXPECT_EQ(get_le(bytes, 12, 4), 2u);
    EXPECT_EQ(get_le(bytes, 16, 8), 216u);
    // Key "a" was inserted second but takes the first descriptor, because descriptors, keys and
    // arrays all follow the sorted order.
    EXPECT_EQ(bytes[64], CVL_INT8);
    EXPECT_EQ(bytes[128], CVL_FLOAT64);
    EXPECT_EQ(get_le(bytes, 64 + 8, 8), 192u);
    EXPECT_EQ(get_le(bytes, 128 + 8, 8), 193u);
    EXPECT_EQ(get_le(bytes, 64 + 24, 8), 200u);
    EXPECT_EQ(get_le(bytes, 128 + 24, 8), 208u);
    EXPECT_EQ(bytes[192], 'a');
    EXPECT_EQ(bytes[193], 'b');
    // The gap between the end of the keys and the first array must be zero bytes, as must the gap
    // between the arrays below.
    EXPECT_EQ(Bytes(bytes.begin() + 194, bytes.begin() + 200), Bytes(6, 0));
    EXPECT_EQ(bytes[200], 0x7e);
    EXPECT_EQ(Bytes(bytes.begin() + 201, bytes.begin() + 208), Bytes(7, 0));
    EXPECT_EQ(Bytes(bytes.begin() + 208, bytes.end()), one_double);
}

// The byte 0x80 is 128 unsigned and sorts after "b", which is 98. Compared as a signed char it
// would be -128 and come first. The prefix "a" must come before "ab".
TEST(StoreLayout, KeyOrderIsUnsignedBytesWithPrefixesFirst) {
    std::vector<Item> items = {{key_bytes("b"), CVL_INT8, {}},
                               {key_bytes("ab"), CVL_INT8, {}},
                               {Bytes{0x80}, CVL_INT8, {}},
                               {key_bytes("a"), CVL_INT8, {}}};
    Bytes bytes = library_store(items);
    std::vector<Bytes> order;
    for (size_t j = 0; j < items.size(); j++) {
        size_t d = 64 * (j + 1);
        // The keys are found through the start and length in each descriptor, so the test covers
        // the order of the descriptors and the key offsets together.
        size_t start = get_le(bytes, d + 8, 8);
        order.emplace_back(bytes.begin() + start, bytes.begin() + start + get_le(bytes, d + 16, 8));
    }
    EXPECT_EQ(order,
              (std::vector<Bytes>{key_bytes("a"), key_bytes("ab"), key_bytes("b"), Bytes{0x80}}));
}

// The library's writer against the plain one over many random stores.
TEST(StoreLayout, MatchesPlainWriterOnRandomStores) {
    for (uint64_t seed = 1; seed <= 200; seed++) {
        std::mt19937_64 rng(seed);
        // Gives 0 to 8 items, so the empty store is compared as well. The items go to the library
        // unsorted, and the plain writer sorts its own copy.
        std::vector<Item> items = random_items(rng, rng() % 9);
        ASSERT_EQ(library_store(items), naive_store(items)) << "seed " << seed;
    }
}

// ------------------------------------------------------------------ round trips

// Reads every item back from the bytes, lazily or whole, and compares with the items.
void expect_reads_back(const Bytes &bytes, const std::vector<Item> &items, int flags) {
    // Each call gets a new stream and a new handle, so no array loaded under one set of flags can
    // satisfy a get under another.
    FILE *file = stream_with(bytes);
    Store store;
    ASSERT_EQ(colvault_openf(&store, file, "r", flags), 0);
    EXPECT_EQ(store.s.num_items, items.size());
    EXPECT_EQ(store.s.file_size, bytes.size());
    for (const Item &item : items) {
        const char *key = reinterpret_cast<const char *>(item.key.data());
        EXPECT_EQ(colvault_contains(&store, key, item.key.size()), 1);
        void *array = nullptr;
        // The starting values 99 and -1 are neither a possible length nor a possible type of the
        // items, so the comparisons below show that the getter really wrote both outputs.
        size_t len = 99;
        int type = -1;
        ASSERT_EQ(colvault_get(&store, key, item.key.size(), &array, &len, &type), 0);
        // This holds for empty arrays too: a length of 0 still comes with a non-null pointer.
        ASSERT_NE(array, nullptr);
        EXPECT_EQ(type, item.type);
        EXPECT_EQ(len, item.array_len());
        EXPECT_EQ(
            Bytes(static_cast<uint8_t *>(array), static_cast<uint8_t *>(array) + item.data.size()),
            item.data);
        // With this flag each get hands over a buffer that the caller must free. Without it the
        // buffer belongs to the store and is released at close, so freeing it here would release
        // it twice.
        if (flags & CVL_GET_TAKES_OWNERSHIP) {
            std::free(array);
        }
    }
    EXPECT_EQ(colvault_close(&store), 0);
    std::fclose(file);
}

TEST(StoreRoundTrip, RandomStoresEveryFlagCombination) {
    for (uint64_t seed = 1; seed <= 100; seed++) {
        std::mt19937_64 rng(seed);
        std::vector<Item> items = random_items(rng, 1 + rng() % 8);
        Bytes bytes = library_store(items);
        // The two open flags occupy the low two bits, so 0 to 3 covers neither, each one alone and
        // both.
        for (int flags = 0; flags <= 3; flags++) {
            SCOPED_TRACE("seed " + std::to_string(seed) + " flags " + std::to_string(flags));
            expect_reads_back(bytes, items, flags);
        }
    }
}

// One typed putter and getter pair per element type, values at the type's extremes.
template <typename T> struct TypedApi {
    // The copying form takes a const array, which stays the caller's. Its last argument is the put
    // flags.
    int (*put)(colvault_t *, const char *, const T *, size_t, int);
    // The adopting form takes a non-const pointer, because on success the array belongs to the
    // store from then on.
    int (*oput)(colvault_t *, const char *, T *, size_t, int);
    int (*get)(colvault_t *, const char *, T **, size_t *);
    // The type code that the three functions are expected to store and to ask for.
    int code;
};

template <typename T> void check_typed_round_trip(const TypedApi<T> &api) {
    SCOPED_TRACE("type " + std::to_string(api.code));
    // For integer types min() equals lowest(), so that value appears twice. For floating types
    // min() is the smallest positive normal number, which is a separate extreme from the most
    // negative value.
    const std::vector<T> values = {std::numeric_limits<T>::lowest(), T(0), T(1),
                                   std::numeric_limits<T>::max(), std::numeric_limits<T>::min()};
    // The array will be adopted by the store, so it has to come from malloc and is not freed here
    // once the adopting put has succeeded.
    T *owned = static_cast<T *>(std::malloc(values.size() * sizeof(T)));
    std::copy(values.begin(), values.end(), owned);
    FILE *file = std::tmpfile();
    {
        Store store;
        ASSERT_EQ(colvault_openf(&store, file, "w", 0), 0);
        ASSERT_EQ(api.put(&store, "copied", values.data(), values.size(), 0), 0);
        // The borrowed array is the vector's own storage, which outlives the close further down,
        // where the bytes are still needed.
        ASSERT_EQ(api.put(&store, "borrowed", values.data(), values.size(), CVL_BORROWS_ARRAY), 0);
        ASSERT_EQ(api.oput(&store, "owned", owned, values.size(), 0), 0);
        // A null array is accepted when the length is 0. The same pointer with a length of 1 is
        // refused in PutAndGetMisuse.
        ASSERT_EQ(api.put(&store, "empty", nullptr, 0, 0), 0);
        ASSERT_EQ(colvault_close(&store), 0);
    }
    for (int flags : {0, CVL_READ_ALL}) {
        // The stream stands at the end of the store after writing and has moved again after the
        // first pass, so each open needs it back at the start.
        std::rewind(file);
        Store store;
        ASSERT_EQ(colvault_openf(&store, file, "r", flags), 0);
        for (const char *key : {"copied", "borrowed", "owned"}) {
            T *array = nullptr;
            size_t len = 0;
            ASSERT_EQ(api.get(&store, key, &array, &len), 0);
            EXPECT_EQ(std::vector<T>(array, array + len), values) << key;
            // Item 0 is whichever key sorts first, not the one just fetched. Every item in this
            // store has the same type, so any of them will do for the check.
            EXPECT_EQ(store.s.items[0].type, api.code);
        }
        T *array = nullptr;
        // Starts at a wrong value, so a length of 0 afterwards must have come from the getter.
        size_t len = 7;
        ASSERT_EQ(api.get(&store, "empty", &array, &len), 0);
        EXPECT_NE(array, nullptr);
        EXPECT_EQ(len, 0u);
    }
    std::fclose(file);
}

// Naming T explicitly makes a function of the wrong signature fail to compile. A wrong type code
// would compile, and is caught when the stored type is compared with it.
TEST(StoreRoundTrip, EveryTypedAccessor) {
    check_typed_round_trip<int8_t>(
        {colvault_puts_int8, colvault_oputs_int8, colvault_gets_int8, CVL_INT8});
    check_typed_round_trip<uint8_t>(
        {colvault_puts_uint8, colvault_oputs_uint8, colvault_gets_uint8, CVL_UINT8});
    check_typed_round_trip<int16_t>(
        {colvault_puts_int16, colvault_oputs_int16, colvault_gets_int16, CVL_INT16});
    check_typed_round_trip<uint16_t>(
        {colvault_puts_uint16, colvault_oputs_uint16, colvault_gets_uint16, CVL_UINT16});
    check_typed_round_trip<int32_t>(
        {colvault_puts_int32, colvault_oputs_int32, colvault_gets_int32, CVL_INT32});
    check_typed_round_trip<uint32_t>(
        {colvault_puts_uint32, colvault_oputs_uint32, colvault_gets_uint32, CVL_UINT32});
    check_typed_round_trip<int64_t>(
        {colvault_puts_int64, colvault_oputs_int64, colvault_gets_int64, CVL_INT64});
    check_typed_round_trip<uint64_t>(
        {colvault_puts_uint64, colvault_oputs_uint64, colvault_gets_uint64, CVL_UINT64});
    check_typed_round_trip<float>(
        {colvault_puts_float32, colvault_oputs_float32, colvault_gets_float32, CVL_FLOAT32});
    check_typed_round_trip<double>(
        {colvault_puts_float64, colvault_oputs_float64, colvault_gets_float64, CVL_FLOAT64});
}

TEST(StoreRoundTrip, TypedGetterFillsOutputsBeforeReportingMismatch) {
    const double values[] = {1.5, -2.5};
    Bytes bytes = library_store({{key_bytes("x"), CVL_FLOAT64,
                                  Bytes(reinterpret_cast<const uint8_t *>(values),
                                        reinterpret_cast<const uint8_t *>(values) + 16)}});
    FILE *file = stream_with(bytes);
    Store store;
    ASSERT_EQ(colvault_openf(&store, file, "r", 0), 0);
    int32_t *array = nullptr;
    size_t len = 0;
    // The mismatch is reported, yet the pointer and length are set from the stored item. The
    // length is 2, the count of stored doubles, although the 16 bytes would make four int32
    // values.
    EXPECT_EQ(colvault_gets_int32(&store, "x", &array, &len), CVL_ERR_TYPE_MISMATCH);
    EXPECT_EQ(len, 2u);
    ASSERT_NE(array, nullptr);
    EXPECT_EQ(std::memcmp(array, values, 16), 0);
    double *doubles = nullptr;
    EXPECT_EQ(colvault_gets_float64(&store, "x", &doubles, &len), 0);
    // Without CVL_GET_TAKES_OWNERSHIP the store keeps the loaded array and hands out the same
    // buffer again, so both gets must give one address.
    EXPECT_EQ(static_cast<void *>(doubles), static_cast<void *>(array));
    colvault_close(&store);
    std::fclose(file);
}

// ------------------------------------------------------------------ messages

TEST(StoreErrors, EveryMessage) {
    struct Case {
        int code;
        const char *message;
    };
    // CVL_ERR_IO is left out of the table because its text depends on errno, and it is checked
    // separately below. The last rows are codes that belong to no error, including 0 for success
    // and the positive value 1.
    const Case cases[] = {
        {CVL_ERR_GENERIC, "Generic error; please file a bug report"},
        {CVL_ERR_BAD_MODE, "Bad open mode; must be \"r\", \"w\", or \"a\""},
        {CVL_ERR_NO_MEMORY, "Out of memory"},
        {CVL_ERR_BAD_FILE_FORMAT, "File not in CVL format"},
        {CVL_ERR_VERSION_TOO_OLD,
         "File format version is too old. Please upgrade using 'cvl upgrade <filename>'"},
        {CVL_ERR_VERSION_TOO_NEW,
         "File format version is too new. Please upgrade your colvault library version"},
        {CVL_ERR_BAD_TYPE, "Unknown data type"},
        {CVL_ERR_EMPTY_KEY, "Keys cannot be empty"},
        {CVL_ERR_DUPLICATE_KEY, "Duplicate key provided"},
        {CVL_ERR_KEY_NOT_FOUND, "Key not found"},
        {CVL_ERR_ILLEGAL_OPERATION, "Cannot perform the requested operation in the current mode"},
        {CVL_ERR_TYPE_MISMATCH, "Mismatch between requested and stored types for array"},
        {CVL_ERR_EOF, "End of file"},
        {CVL_ERR_BAD_FLAGS,
         "Unknown flags specified. Only (CVL_GET_TAKES_OWNERSHIP and/orCVL_READ_ALL) or 0 can "
         "be specified for open, and CVL_BORROWS_ARRAY or 0 for put"},
        {0, "Unknown error"},
        {1, "Unknown error"},
        {-16, "Unknown error"},
        {0x4000, "Unknown error"},
        {INT32_MIN, "Unknown error"},
    };
    for (const Case &c : cases) {
        EXPECT_STREQ(cvl_strerror(c.code), c.message) << c.code;
    }
    // For an I/O error the message is taken from errno at the time of the call, so errno has to be
    // set right before it. A caller must likewise ask for the message before another call changes
    // errno.
    errno = ENOENT;
    EXPECT_STREQ(cvl_strerror(CVL_ERR_IO), std::strerror(ENOENT));
    errno = 0;
    EXPECT_STREQ(cvl_strerror(CVL_ERR_IO), "I/O error with errno unset. Please file a bug report");
}

TEST(StoreErrors, Version) {
    // This is the version of the library, which is separate from the format version 1.0 written
    // into the header of each store.
    cvl_version_t v = cvl_version();
    EXPECT_EQ(v.major, 2);
    EXPECT_EQ(v.minor, 1);
    EXPECT_EQ(v.patch, 1);
}

// ------------------------------------------------------------------ interface misuse

TEST(StoreErrors, OpenModesAndFlags) {
    struct Case {
        const char *mode;
        int flags;
        int expected;
    };
    // CVL_BORROWS_ARRAY is a flag for put and is refused at open. The value 3 sets both open flags
    // and is accepted for writing too, although they concern reading.
    const Case cases[] = {
        {"rw", 0, CVL_ERR_BAD_MODE},
        {"", 0, CVL_ERR_BAD_MODE},
        {"x", 0, CVL_ERR_BAD_MODE},
        {nullptr, 0, CVL_ERR_BAD_MODE},
        {"r", 4, CVL_ERR_BAD_FLAGS},
        {"r", -1, CVL_ERR_BAD_FLAGS},
        {"w", 4, CVL_ERR_BAD_FLAGS},
        {"w", CVL_BORROWS_ARRAY, CVL_ERR_BAD_FLAGS},
        {"r", 3, 0},
        {"w", 3, 0},
    };
    // The rows that are expected to succeed in mode "r" need a valid store in the stream, and an
    // empty one is enough.
    Bytes empty_store = library_store({});
    for (const Case &c : cases) {
        // A null mode is one of the cases, and std::string cannot be built from a null pointer.
        SCOPED_TRACE(std::string(c.mode ? c.mode : "(null)") + " " + std::to_string(c.flags));
        // A write case changes the stream at close, so each case starts with its own copy.
        FILE *file = stream_with(empty_store);
        Store store;
        EXPECT_EQ(colvault_openf(&store, file, c.mode, c.flags), c.expected);
        // Closing gives 0 even where the open was refused, so callers can close without looking at
        // how the open ended.
        EXPECT_EQ(colvault_close(&store), 0);
        std::fclose(file);
    }
    // Append is only known to the file-name entry point.
    FILE *file = stream_with(empty_store);
    Store store;
    EXPECT_EQ(colvault_openf(&store, file, "a", 0), CVL_ERR_BAD_MODE);
    std::fclose(file);
}

TEST(StoreErrors, PutAndGetMisuse) {
    const int32_t one = 1;
    int32_t *owned = static_cast<int32_t *>(std::malloc(sizeof(int32_t)));
    FILE *file = std::tmpfile();
    Store store;
    ASSERT_EQ(colvault_openf(&store, file, "w", 0), 0);
    struct Case {
        std::function<int()> call;
        int expected;
    };
    // The plain pointer is taken once, through the overloaded operator, and the lambdas below
    // share it.
    colvault_t *s = &store;
    // The cases run in order against one open store. The put of "k" that succeeds must come before
    // the ones expecting a duplicate, and the failures ahead of it must not have stored "k".
    // SIZE_MAX / 2 elements of 4 bytes is a byte count that does not fit in size_t.
    const Case cases[] = {
        {[&] { return colvault_puts(s, "k", &one, 1, CVL_INT32, 1); }, CVL_ERR_BAD_FLAGS},
        {[&] { return colvault_puts(s, "k", &one, 1, CVL_INT32, 0x200); }, CVL_ERR_BAD_FLAGS},
        {[&] { return colvault_oputs(s, "k", owned, 1, CVL_INT32, CVL_BORROWS_ARRAY); },
         CVL_ERR_BAD_FLAGS},
        {[&] { return colvault_puts(s, "k", &one, 1, 10, 0); }, CVL_ERR_BAD_TYPE},
        {[&] { return colvault_puts(s, "k", &one, 1, -1, 0); }, CVL_ERR_BAD_TYPE},
        {[&] { return colvault_oputs(s, "k", owned, 1, 10, 0); }, CVL_ERR_BAD_TYPE},
        {[&] { return colvault_put(s, "k", 0, &one, 1, CVL_INT32, 0); }, CVL_ERR_EMPTY_KEY},
        {[&] { return colvault_oputs(s, "", owned, 1, CVL_INT32, 0); }, CVL_ERR_EMPTY_KEY},
        // Arrays that cannot exist.
        {[&] { return colvault_puts(s, "k", nullptr, 1, CVL_INT32, 0); }, CVL_ERR_GENERIC},
        {[&] { return colvault_puts(s, "k", nullptr, 1, CVL_INT32, CVL_BORROWS_ARRAY); },
         CVL_ERR_GENERIC},
        {[&] { return colvault_puts(s, "k", &one, SIZE_MAX / 2, CVL_INT32, 0); }, CVL_ERR_GENERIC},
        {[&] { return colvault_containss(s, "k"); }, CVL_ERR_ILLEGAL_OPERATION},
        {[&] {
             // The outputs are left unset, since only the returned code is looked at.
             void *a;
             size_t n;
             int t;
             return colvault_gets(s, "k", &a, &n, &t);
         },
         CVL_ERR_ILLEGAL_OPERATION},
        {[&] { return colvault_puts(s, "k", &one, 1, CVL_INT32, 0); }, 0},
        {[&] { return colvault_puts_int32(s, "k", &one, 1, 0); }, CVL_ERR_DUPLICATE_KEY},
        {[&] { return colvault_oputs(s, "k", owned, 1, CVL_INT32, 0); }, CVL_ERR_DUPLICATE_KEY},
        {[&] { return colvault_puts(s, "k2", &one, 1, CVL_INT32, 0); }, 0},
    };
    for (size_t j = 0; j < sizeof(cases) / sizeof(cases[0]); j++) {
        EXPECT_EQ(cases[j].call(), cases[j].expected) << "case " << j;
    }
    std::free(owned); // every oput above failed, so the array stayed ours
    // Failed puts left nothing behind: two items, the first "k" kept.
    EXPECT_EQ(store.s.num_items, 2u);
    ASSERT_EQ(colvault_close(&store), 0);

    std::rewind(file);
    ASSERT_EQ(colvault_openf(&store, file, "r", 0), 0);
    // Which check speaks first in read mode: a copying put checks its flags and type before
    // the mode; an adopting put checks its flags, then the mode, then the type.
    int32_t *mine = static_cast<int32_t *>(std::malloc(sizeof(int32_t)));
    // In read mode even an empty key gives CVL_ERR_ILLEGAL_OPERATION, so the mode is checked
    // before the key. The type 10 cases show the difference between the two kinds of put: the
    // copying one reports the type, the adopting one the mode.
    const Case read_mode_cases[] = {
        {[&] { return colvault_puts(s, "z", &one, 1, CVL_INT32, 0); }, CVL_ERR_ILLEGAL_OPERATION},
        {[&] { return colvault_puts(s, "z", &one, 1, CVL_INT32, 1); }, CVL_ERR_BAD_FLAGS},
        {[&] { return colvault_puts(s, "z", &one, 1, 10, 0); }, CVL_ERR_BAD_TYPE},
        {[&] { return colvault_put(s, "z", 0, &one, 1, CVL_INT32, 0); }, CVL_ERR_ILLEGAL_OPERATION},
        {[&] { return colvault_oputs_int32(s, "z", mine, 1, 0); }, CVL_ERR_ILLEGAL_OPERATION},
        {[&] { return colvault_oputs(s, "z", mine, 1, CVL_INT32, CVL_BORROWS_ARRAY); },
         CVL_ERR_BAD_FLAGS},
        {[&] { return colvault_oputs(s, "z", mine, 1, 10, 0); }, CVL_ERR_ILLEGAL_OPERATION},
        {[&] { return colvault_oput(s, "z", 0, mine, 1, CVL_INT32, 0); },
         CVL_ERR_ILLEGAL_OPERATION},
    };
    for (size_t j = 0; j < sizeof(read_mode_cases) / sizeof(read_mode_cases[0]); j++) {
        EXPECT_EQ(read_mode_cases[j].call(), read_mode_cases[j].expected) << "read case " << j;
    }
    // No adopting put succeeded in read mode, so this array is still the test's to free.
    std::free(mine);
    EXPECT_EQ(colvault_containss(&store, "missing"), 0);
    EXPECT_EQ(colvault_containss(&store, "k"), 1);
    // The key is bounded by the length passed and not by its terminator, so "k2" with length 1
    // looks up "k".
    EXPECT_EQ(colvault_contains(&store, "k2", 1), 1); // a prefix of the stored key
    void *a;
    size_t n;
    int t;
    EXPECT_EQ(colvault_gets(&store, "missing", &a, &n, &t), CVL_ERR_KEY_NOT_FOUND);
    // A lookup with an empty key is an ordinary miss, whereas a put with one gives
    // CVL_ERR_EMPTY_KEY.
    EXPECT_EQ(colvault_get(&store, "k", 0, &a, &n, &t), CVL_ERR_KEY_NOT_FOUND);
    colvault_close(&store);
    std::fclose(file);
}

TEST(StoreErrors, MissingFileAndFailingWrites) {
    Store store;
    EXPECT_EQ(colvault_open(&store, "/nonexistent-dir/x.cvl", "r", 0), CVL_ERR_IO);
    // Relies on errno still being the one from the failed open, so no other call should be placed
    // between the two.
    EXPECT_STREQ(cvl_strerror(CVL_ERR_IO), std::strerror(ENOENT));
    colvault_close(&store);
    // Append has to read the existing file first, and a path whose directory is missing gives the
    // same I/O error as a plain read.
    EXPECT_EQ(colvault_open(&store, "/nonexistent-dir/x.cvl", "a", 0), CVL_ERR_IO);
    colvault_close(&store);

    // A full device: small stores fail when the stream is flushed at close, large ones
    // while being written.
    rmx_test::ScratchDir scratch;
    // An empty name means that this system offers no such device, and the rest of the test is then
    // skipped.
    const std::string full = rmx_test::full_device(scratch);
    if (full.empty()) {
        GTEST_SKIP() << "no full device";
    }
    for (size_t len : {size_t(1), size_t(1) << 20}) {
        std::vector<uint8_t> data(len);
        ASSERT_EQ(colvault_open(&store, full.c_str(), "w", 0), 0);
        ASSERT_EQ(colvault_puts_uint8(&store, "a", data.data(), len, 0), 0);
        // The open and the put succeed because nothing has been written to the device by then.
        // Close is the first call that can report the failure, so its result must not be ignored
        // after writing.
        EXPECT_EQ(colvault_close(&store), CVL_ERR_IO);
        // The handle lets go of its file even when close fails, so the next round can open it
        // again.
        EXPECT_EQ(store.s.file, nullptr);
    }
}

// ------------------------------------------------------------------ hostile files

// A valid two-item store ("a": 1 int8, "b": 1 float64) to mutate.
Bytes two_item_store() {
    // Offsets to keep in mind for the mutations below: descriptors at 64 and 128, keys at 192 and
    // 193, arrays at 200 and 208, and a total of 216 bytes.
    Bytes f64(8, 0x11);
    return library_store({{key_bytes("a"), CVL_INT8, {5}}, {key_bytes("b"), CVL_FLOAT64, f64}});
}

// Gives only the code of the open. The store is closed before the stream that it was lent, whether
// or not the open succeeded.
int open_result(const Bytes &bytes, int flags) {
    FILE *file = stream_with(bytes);
    Store store;
    int ret = colvault_openf(&store, file, "r", flags);
    colvault_close(&store);
    std::fclose(file);
    return ret;
}

TEST(StoreHostile, CraftedHeaders) {
    // Modulo 2^64 this value acts as -1. The case with big - 7 uses 2^64 - 8, which is a multiple
    // of 8 and so passes as aligned, while 8 bytes further on the sum wraps to 0.
    const uint64_t big = UINT64_MAX;
    struct Case {
        const char *name;
        std::function<void(Bytes &)> mutate;
        int expected;
    };
    // Each mutation aims at one check and leaves the rest of the store consistent as far as it
    // can. A float64 length of 2, for example, makes the array run from 208 to 224 in a file of
    // 216 bytes. A key_start of 194 breaks the rule that keys are packed, since "b" must follow
    // "a" at 193.
    const Case cases[] = {
        {"valid", [](Bytes &) {}, 0},
        {"empty stream", [](Bytes &b) { b.clear(); }, CVL_ERR_EOF},
        {"ten bytes", [](Bytes &b) { b.resize(10); }, CVL_ERR_BAD_FILE_FORMAT},
        {"magic", [](Bytes &b) { b[3] = 'X'; }, CVL_ERR_BAD_FILE_FORMAT},
        {"major 0", [](Bytes &b) { put_le(b, 8, 0, 2); }, CVL_ERR_VERSION_TOO_OLD},
        {"major 2", [](Bytes &b) { put_le(b, 8, 2, 2); }, CVL_ERR_VERSION_TOO_NEW},
        {"major 0xffff", [](Bytes &b) { put_le(b, 8, 0xffff, 2); }, CVL_ERR_VERSION_TOO_NEW},
        {"any minor", [](Bytes &b) { put_le(b, 10, 0xbeef, 2); }, 0},
        {"reserved header bytes", [](Bytes &b) { b[40] = 0xff; }, 0},
        {"file_size below header", [](Bytes &b) { put_le(b, 16, 63, 8); }, CVL_ERR_BAD_FILE_FORMAT},
        {"no items but 72 bytes",
         [](Bytes &b) {
             // A store without items must be exactly the 64-byte header. Here the stream and
             // file_size agree on 72, so only that rule can refuse it.
             b.resize(72);
             put_le(b, 12, 0, 4);
             put_le(b, 16, 72, 8);
         },
         CVL_ERR_BAD_FILE_FORMAT},
        {"file_size below descriptors", [](Bytes &b) { put_le(b, 16, 191, 8); },
         CVL_ERR_BAD_FILE_FORMAT},
        {"truncated descriptors", [](Bytes &b) { b.resize(150); }, CVL_ERR_BAD_FILE_FORMAT},
        {"type 10", [](Bytes &b) { b[128] = 10; }, CVL_ERR_BAD_TYPE},
        {"type 255", [](Bytes &b) { b[64] = 255; }, CVL_ERR_BAD_TYPE},
        {"key beyond file", [](Bytes &b) { put_le(b, 64 + 16, 100, 8); }, CVL_ERR_BAD_FILE_FORMAT},
        {"array beyond file", [](Bytes &b) { put_le(b, 128 + 32, 2, 8); }, CVL_ERR_BAD_FILE_FORMAT},
        {"key_start out of place", [](Bytes &b) { put_le(b, 128 + 8, 194, 8); },
         CVL_ERR_BAD_FILE_FORMAT},
        {"array misaligned", [](Bytes &b) { put_le(b, 64 + 24, 196, 8); }, CVL_ERR_BAD_FILE_FORMAT},
        {"gap after last array",
         [](Bytes &b) {
             // The stream and file_size agree on 224, but the last array ends at 216, so the size
             // does not match the end computed from the descriptors.
             b.resize(224);
             put_le(b, 16, 224, 8);
         },
         CVL_ERR_BAD_FILE_FORMAT},
        {"truncated keys", [](Bytes &b) { b.resize(193); }, CVL_ERR_BAD_FILE_FORMAT},
        // Sums that wrap around 2^64 must not pass as small offsets. Each file below is
        // consistent once its arithmetic is done modulo 2^64.
        {"key_len wraps",
         [&](Bytes &b) {
             put_le(b, 64 + 16, big, 8); // "a": 192 + (2^64 - 1) == 191
             put_le(b, 128 + 8, 191, 8); // "b" starts where the wrapped "a" ends
             put_le(b, 128 + 16, 2, 8);  // and ends at 193 as before
         },
         CVL_ERR_BAD_FILE_FORMAT},
        {"key_start wraps", [&](Bytes &b) { put_le(b, 64 + 8, big, 8); }, CVL_ERR_BAD_FILE_FORMAT},
        {"array bytes wrap",
         [&](Bytes &b) {
             put_le(b, 128 + 32, (uint64_t(1) << 61) + 1, 8); // 8 * len == 8 modulo 2^64
         },
         CVL_ERR_BAD_FILE_FORMAT},
        {"array_start wraps", [&](Bytes &b) { put_le(b, 128 + 24, big - 7, 8); },
         CVL_ERR_BAD_FILE_FORMAT},
        {"array_len max", [&](Bytes &b) { put_le(b, 64 + 32, big, 8); }, CVL_ERR_BAD_FILE_FORMAT},
        {"file_size max", [&](Bytes &b) { put_le(b, 16, big, 8); }, CVL_ERR_BAD_FILE_FORMAT},
        // Claims far larger than the stream: refused without allocating the claim.
        {"four billion items",
         [&](Bytes &b) {
             // The header and 2^32 - 1 descriptors of 64 bytes come to 2^38 bytes. The claimed
             // file size of 2^40 is large enough for them, so the claim has to be refused because
             // the stream is short.
             put_le(b, 12, 0xffffffffu, 4);
             put_le(b, 16, uint64_t(1) << 40, 8);
         },
         CVL_ERR_BAD_FILE_FORMAT},
    };
    for (const Case &c : cases) {
        // Every case starts from an untouched store, so mutations do not add up.
        Bytes bytes = two_item_store();
        c.mutate(bytes);
        // Both ways of opening must give the same code, so none of these defects may wait for a
        // get to be noticed.
        for (int flags : {0, CVL_READ_ALL}) {
            EXPECT_EQ(open_result(bytes, flags), c.expected) << c.name << " flags " << flags;
        }
    }
}

// A key region or array claimed to be huge (and consistent with a huge file_size) must be
// refused when the bytes are not there, not allocated.
TEST(StoreHostile, HugeClaimsAreNotAllocated) {
    const uint64_t huge = uint64_t(1) << 50;
    // One item whose array claims 2^50 bytes: the header is consistent.
    Bytes array_claim = library_store({{key_bytes("k"), CVL_UINT8, {1, 2, 3}}});
    // The key at 128 ends at 129 and the array starts at 136. With one byte per element, a length
    // of 2^50 makes the store end at 136 + 2^50, which is the file_size set next.
    put_le(array_claim, 64 + 32, huge, 8);
    put_le(array_claim, 16, 136 + huge, 8);
    // One item whose key claims 2^50 bytes.
    Bytes key_claim = library_store({{key_bytes("k"), CVL_UINT8, {1, 2, 3}}});
    put_le(key_claim, 64 + 16, huge, 8);
    // The claimed key runs from 128 to 128 + 2^50. That is a multiple of 8, so the array starts
    // there without padding and its 3 bytes give the file_size below.
    put_le(key_claim, 64 + 24, 128 + huge, 8);
    put_le(key_claim, 16, 128 + huge + 3, 8);

    EXPECT_EQ(open_result(array_claim, CVL_READ_ALL), CVL_ERR_BAD_FILE_FORMAT);
    // Keys are read at open even in lazy mode, so a missing key region is reported by the open
    // whatever the flags are.
    EXPECT_EQ(open_result(key_claim, 0), CVL_ERR_BAD_FILE_FORMAT);
    EXPECT_EQ(open_result(key_claim, CVL_READ_ALL), CVL_ERR_BAD_FILE_FORMAT);
    // Lazily, the header is fine and the failure comes with the get.
    FILE *file = stream_with(array_claim);
    Store store;
    ASSERT_EQ(colvault_openf(&store, file, "r", 0), 0);
    void *a;
    size_t n;
    int t;
    EXPECT_EQ(colvault_gets(&store, "k", &a, &n, &t), CVL_ERR_BAD_FILE_FORMAT);
    colvault_close(&store);
    std::fclose(file);
}

// Through a pipe the stream cannot tell its length; the buffer must grow with the data.
TEST(StoreHostile, PipesCannotTellTheirLength) {
    auto through_pipe = [](const Bytes &bytes) {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        // The whole store is written before anyone reads. That works without a second thread only
        // while the data fits in the pipe's buffer; these stores are 139 bytes long.
        EXPECT_EQ(write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        // Closing the write end lets the reader see the end of the data. With it open, a read past
        // the last byte would wait forever.
        close(fds[1]);
        // The stream takes over the read end, so the later fclose closes the descriptor too.
        return fdopen(fds[0], "rb");
    };
    Bytes bytes = library_store({{key_bytes("k"), CVL_UINT8, {1, 2, 3}}});
    Bytes claim = bytes;
    // The same kind of claim as in the previous test, 2^50 one-byte elements starting at 136, now
    // on a stream whose length cannot be asked for.
    put_le(claim, 64 + 32, uint64_t(1) << 50, 8);
    put_le(claim, 16, 136 + (uint64_t(1) << 50), 8);

    FILE *file = through_pipe(claim);
    Store store;
    EXPECT_EQ(colvault_openf(&store, file, "r", CVL_READ_ALL), CVL_ERR_BAD_FILE_FORMAT);
    colvault_close(&store);
    std::fclose(file);

    // Read whole, a valid store works; a second get after handing the array over must
    // report that the stream cannot be re-read, not read from a wrong place.
    file = through_pipe(bytes);
    // The handle was closed after the refused open above and is used again for the next store.
    ASSERT_EQ(colvault_openf(&store, file, "r", CVL_READ_ALL | CVL_GET_TAKES_OWNERSHIP), 0);
    uint8_t *array;
    size_t n;
    ASSERT_EQ(colvault_gets_uint8(&store, "k", &array, &n), 0);
    EXPECT_EQ(Bytes(array, array + n), (Bytes{1, 2, 3}));
    std::free(array);
    EXPECT_EQ(colvault_gets_uint8(&store, "k", &array, &n), CVL_ERR_IO);
    colvault_close(&store);
    std::fclose(file);

    // Lazily, a stream must be able to tell its position.
    file = through_pipe(bytes);
    EXPECT_EQ(colvault_openf(&store, file, "r", 0), CVL_ERR_IO);
    colvault_close(&store);
    std::fclose(file);
}

// Every prefix of a small store gives an error code, never a crash, both ways of reading.
TEST(StoreHostile, TruncationAtEveryOffset) {
    std::mt19937_64 rng(7);
    std::vector<Item> items = random_items(rng, 4);
    Bytes full = library_store(items);
    for (size_t len = 0; len <= full.size(); len++) {
        Bytes prefix(full.begin(), full.begin() + len);
        // No bytes at all count as the end of the stream, which lets a reader of several stores
        // stop normally. One byte or more that does not make a whole store is a format error.
        int expected_open = len == 0 ? CVL_ERR_EOF : CVL_ERR_BAD_FILE_FORMAT;
        if (len == full.size()) {
            // The last round has the complete store, which must open.
            expected_open = 0;
        }
        EXPECT_EQ(open_result(prefix, CVL_READ_ALL), expected_open) << len;

        FILE *file = stream_with(prefix);
        Store store;
        // A lazy open needs only the header, descriptors and keys, so it can succeed on a prefix
        // where the whole read above has failed.
        int ret = colvault_openf(&store, file, "r", 0);
        if (ret == 0) {
            // The keys were all there; an array may not be, but what is got is right.
            for (const Item &item : items) {
                void *a;
                size_t n;
                int t;
                int got = colvault_get(&store, reinterpret_cast<const char *>(item.key.data()),
                                       item.key.size(), &a, &n, &t);
                if (got == 0) {
                    EXPECT_EQ(Bytes(static_cast<uint8_t *>(a),
                                    static_cast<uint8_t *>(a) + item.data.size()),
                              item.data);
                } else {
                    EXPECT_EQ(got, CVL_ERR_BAD_FILE_FORMAT) << len;
                }
            }
            // The gets may have left arrays in memory. Closing and opening again drops them, so
            // that the ranges below have to be read from the stream.
            colvault_close(&store);
            std::rewind(file);
            ASSERT_EQ(colvault_openf(&store, file, "r", 0), 0);
            // Ranges are read from the file, which may end before them.
            for (const Item &item : items) {
                for (size_t start = 0; start < item.array_len(); start++) {
                    // Sized for the whole array, although a range from start fills only the first
                    // array_len - start elements. The comparison therefore begins at skip in the
                    // expected bytes and at 0 in this buffer.
                    Bytes got(item.data.size());
                    int r = colvault_read_range(
                        &store, reinterpret_cast<const char *>(item.key.data()), item.key.size(),
                        item.type, start, item.array_len() - start, got.data());
                    // Converts the starting element to bytes. For a 4-byte type and start 3, the
                    // range begins 12 bytes into the array.
                    const size_t skip = start * kElementSize[item.type];
                    if (r == 0) {
                        EXPECT_TRUE(std::equal(item.data.begin() + static_cast<long>(skip),
                                               item.data.end(), got.begin()));
                    } else {
                        EXPECT_EQ(r, CVL_ERR_BAD_FILE_FORMAT) << len;
                    }
                }
            }
        } else {
            // A failed lazy open must give the same code as the whole read, end of file for the
            // empty prefix and bad format for the others.
            EXPECT_EQ(ret, expected_open) << len;
        }
        colvault_close(&store);
        std::fclose(file);
    }
}

// Random byte changes in a valid store: whatever comes back is a code or valid data.
TEST(StoreHostile, RandomCorruption) {
    for (uint64_t seed = 1; seed <= 300; seed++) {
        std::mt19937_64 rng(seed);
        Bytes bytes = library_store(random_items(rng, 1 + rng() % 4));
        // The three changes can land on the same byte or write the value already there, so some
        // stores stay valid and have to open as usual.
        for (int k = 0; k < 3; k++) {
            bytes[rng() % bytes.size()] = static_cast<uint8_t>(rng());
        }
        for (int flags = 0; flags <= 3; flags++) {
            FILE *file = stream_with(bytes);
            Store store;
            int ret = colvault_openf(&store, file, "r", flags);
            // Errors are negative and success is 0, so a positive result would be neither.
            EXPECT_LE(ret, 0);
            // The loop body runs only after a successful open, as the item table is not to be
            // relied on otherwise.
            for (size_t j = 0; ret == 0 && j < store.s.num_items; j++) {
                cvl_item_t item = store.s.items[j];
                void *a;
                size_t n;
                int t;
                // Looks up the key as the opened store now holds it, which may differ from the one
                // written. Only the code and the readability of the result are checked, not the
                // contents.
                int got = colvault_get(&store, item.key, item.key_len, &a, &n, &t);
                EXPECT_LE(got, 0);
                if (got == 0) {
                    // Touch every byte so the sanitizer sees any overrun; the volatile
                    // sink keeps the reads from being optimised away.
                    uint8_t sum = 0;
                    // The length is in elements and has to be scaled by the type that came back.
                    // The type indexes the table here, so a store that was opened must not return
                    // one out of range.
                    for (size_t b = 0; b < n * kElementSize[t]; b++) {
                        sum += static_cast<uint8_t *>(a)[b];
                    }
                    volatile uint8_t sink = sum;
                    (void)sink;
                    if (flags & CVL_GET_TAKES_OWNERSHIP) {
                        std::free(a);
                    }
                }
            }
            colvault_close(&store);
            std::fclose(file);
        }
    }
}

// ------------------------------------------------------------------ lazy and read-all

TEST(StoreReading, LazyReadsOnGetAndReadAllAtOpen) {
    Bytes bytes = library_store({{key_bytes("x"), CVL_UINT8, {1, 2, 3}}});
    for (int flags : {0, CVL_READ_ALL}) {
        FILE *file = stream_with(bytes);
        Store store;
        ASSERT_EQ(colvault_openf(&store, file, "r", flags), 0);
        if (flags & CVL_READ_ALL) {
            // Read whole, the stream ends exactly after the store.
            EXPECT_EQ(std::ftell(file), static_cast<long>(bytes.size()));
            // The field is looked at before any get, so a pointer here shows that the open loaded
            // the array. In lazy mode it stays null until the first get.
            EXPECT_NE(store.s.items[0].array, nullptr);
        } else {
            EXPECT_EQ(store.s.items[0].array, nullptr);
        }
        // Change the array in the stream after open: only a lazy store sees it.
        std::fseek(file, 136, SEEK_SET);
        std::fputc(9, file);
        // The write has to be flushed before the store reads from the same stream, since C does
        // not allow a read to follow a write directly.
        std::fflush(file);
        uint8_t *array;
        size_t n;
        ASSERT_EQ(colvault_gets_uint8(&store, "x", &array, &n), 0);
        // The store opened whole returns the 1 that it loaded earlier, and the lazy one returns
        // the 9 just written.
        EXPECT_EQ(array[0], (flags & CVL_READ_ALL) ? 1 : 9);
        colvault_close(&store);
        std::fclose(file);
    }
}

TEST(StoreReading, TakesOwnershipGivesDistinctBuffers) {
    // The four bytes of "x" are the int16 values 1 and 2 in little-endian order. The item "e" is
    // there to check ownership of an empty array.
    Bytes bytes =
        library_store({{key_bytes("x"), CVL_INT16, {1, 0, 2, 0}}, {key_bytes("e"), CVL_INT16, {}}});
    for (int flags : {CVL_GET_TAKES_OWNERSHIP, CVL_GET_TAKES_OWNERSHIP | CVL_READ_ALL}) {
        FILE *file = stream_with(bytes);
        Store store;
        ASSERT_EQ(colvault_openf(&store, file, "r", flags), 0);
        for (const char *key : {"x", "e"}) {
            int16_t *first, *second;
            size_t n1, n2;
            ASSERT_EQ(colvault_gets_int16(&store, key, &first, &n1), 0);
            ASSERT_EQ(colvault_gets_int16(&store, key, &second, &n2), 0);
            // Both buffers are still allocated at this point, so different addresses mean two
            // separate allocations and not a reused one. This must hold for the empty array as
            // well.
            EXPECT_NE(first, second);
            ASSERT_NE(first, nullptr);
            ASSERT_NE(second, nullptr);
            EXPECT_EQ(n1, n2);
            EXPECT_EQ(std::vector<int16_t>(first, first + n1),
                      std::vector<int16_t>(second, second + n2));
            // Each buffer is freed separately, which would be a double free if the store had
            // handed out the same one twice or kept it for itself.
            std::free(first);
            std::free(second);
        }
        EXPECT_EQ(colvault_close(&store), 0);
        std::fclose(file);
    }
}

// Every range of every array, read from the file or from memory (read whole, got, or handed
// over and so gone again), is the array's bytes, for a store that does not start the stream.
TEST(StoreReading, RangesAreTheArraysBytes) {
    for (uint64_t seed = 1; seed <= 20; seed++) {
        std::mt19937_64 rng(seed);
        const std::vector<Item> items = random_items(rng, 1 + rng() % 5);
        // Puts 1 to 50 unrelated bytes ahead of the store. Offsets and the alignment to 8 count
        // from the start of the store, so it must also work at an odd position in the stream.
        Bytes bytes = random_bytes(rng, 1 + rng() % 50);
        const long store_start = static_cast<long>(bytes.size());
        const Bytes store_bytes = library_store(items);
        bytes.insert(bytes.end(), store_bytes.begin(), store_bytes.end());
        for (int flags : {0, CVL_READ_ALL, CVL_GET_TAKES_OWNERSHIP}) {
            FILE *file = stream_with(bytes);
            ASSERT_EQ(std::fseek(file, store_start, SEEK_SET), 0);
            Store store;
            ASSERT_EQ(colvault_openf(&store, file, "r", flags), 0);
            for (const Item &item : items) {
                const char *key = reinterpret_cast<const char *>(item.key.data());
                const size_t size = kElementSize[item.type], len = item.array_len();
                // About half of the items are fetched first, so that ranges are tried both before
                // and after the array has been in memory. Where ownership is taken, the array is
                // gone again and the range has to come from the file.
                if (rng() % 2 == 0) {
                    void *a;
                    size_t n;
                    int t;
                    ASSERT_EQ(colvault_get(&store, key, item.key.size(), &a, &n, &t), 0);
                    if (flags & CVL_GET_TAKES_OWNERSHIP) {
                        std::free(a);
                    }
                }
                // Takes in the empty ranges, including the one that starts at the very end. An
                // array of 39 elements has 40 * 41 / 2 = 820 ranges.
                for (size_t start = 0; start <= len; start++) {
                    for (size_t count = 0; start + count <= len; count++) {
                        // One byte more than the range needs. It must still be 0xab afterwards,
                        // and is removed before the contents are compared.
                        Bytes got(count * size + 1, 0xab);
                        ASSERT_EQ(colvault_read_range(&store, key, item.key.size(), item.type,
                                                      start, count, got.data()),
                                  0);
                        EXPECT_EQ(got.back(), 0xab) << "wrote past the range";
                        got.pop_back();
                        EXPECT_EQ(got, Bytes(item.data.begin() + static_cast<long>(start * size),
                                             item.data.begin() +
                                                 static_cast<long>((start + count) * size)))
                            << "seed " << seed << " flags " << flags << " start " << start
                            << " count " << count;
                    }
                }
            }
            colvault_close(&store);
            std::fclose(file);
        }
    }
}

TEST(StoreErrors, ReadRangeMisuse) {
    const int32_t values[3] = {1, 2, 3};
    FILE *file = std::tmpfile();
    Store store;
    ASSERT_EQ(colvault_openf(&store, file, "w", 0), 0);
    ASSERT_EQ(colvault_puts_int32(&store, "k", values, 3, 0), 0);
    // The fourth element lies outside the stored array and must stay 0 through all the cases.
    int32_t out[4] = {0, 0, 0, 0};
    // Ranges can be read only in read mode, even for an item that was just put.
    EXPECT_EQ(colvault_read_range(&store, "k", 1, CVL_INT32, 0, 1, out), CVL_ERR_ILLEGAL_OPERATION);
    ASSERT_EQ(colvault_close(&store), 0);
    std::rewind(file);
    ASSERT_EQ(colvault_openf(&store, file, "r", 0), 0);
    struct Case {
        const char *key;
        int type;
        size_t start, count;
        int32_t *dest;
        int expected;
    };
    // A range may start at the end if it is empty, and may then have a null destination, but start
    // 4 is past the 3 elements. In the SIZE_MAX rows a plain sum would wrap: 1 + SIZE_MAX is 0 and
    // SIZE_MAX + 2 is 1, both of which would look like valid ends.
    const Case cases[] = {
        {"k", CVL_INT32, 0, 3, out, 0},
        {"k", CVL_INT32, 3, 0, out, 0},
        {"k", CVL_INT32, 3, 0, nullptr, 0},
        {"k", 10, 0, 1, out, CVL_ERR_BAD_TYPE},
        {"k", -1, 0, 1, out, CVL_ERR_BAD_TYPE},
        {"missing", CVL_INT32, 0, 1, out, CVL_ERR_KEY_NOT_FOUND},
        {"k", CVL_UINT32, 0, 1, out, CVL_ERR_TYPE_MISMATCH},
        {"k", CVL_INT32, 4, 0, out, CVL_ERR_GENERIC},
        {"k", CVL_INT32, 2, 2, out, CVL_ERR_GENERIC},
        {"k", CVL_INT32, 1, SIZE_MAX, out, CVL_ERR_GENERIC},
        {"k", CVL_INT32, SIZE_MAX, 2, out, CVL_ERR_GENERIC},
        {"k", CVL_INT32, 0, 1, nullptr, CVL_ERR_GENERIC},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(colvault_read_range(&store, c.key, std::strlen(c.key), c.type, c.start, c.count,
                                      c.dest),
                  c.expected)
            << c.key << " type " << c.type << " start " << c.start << " count " << c.count;
    }
    // The first case wrote 1, 2, 3. The refused reads after it must not have touched the
    // destination, and the element past the array is still 0.
    EXPECT_EQ(std::vector<int32_t>(out, out + 4), std::vector<int32_t>({1, 2, 3, 0}));
    colvault_close(&store);
    std::fclose(file);
}

TEST(StoreWriting, BorrowedArraysAreReadAtClose) {
    int32_t values[3] = {1, 2, 3};
    FILE *file = std::tmpfile();
    Store store;
    ASSERT_EQ(colvault_openf(&store, file, "w", 0), 0);
    // With this flag the store keeps only the pointer, so the array must stay alive until close.
    // Whatever it contains at that moment is what gets written.
    ASSERT_EQ(colvault_puts_int32(&store, "b", values, 3, CVL_BORROWS_ARRAY), 0);
    ASSERT_EQ(colvault_puts_int32(&store, "c", values, 3, 0), 0);
    // Borrowing a null array is allowed when its length is 0.
    ASSERT_EQ(colvault_puts(&store, "n", nullptr, 0, CVL_INT32, CVL_BORROWS_ARRAY), 0);
    values[0] = 42; // the borrowed item sees the change, the copied one does not
    ASSERT_EQ(colvault_close(&store), 0);
    std::rewind(file);
    ASSERT_EQ(colvault_openf(&store, file, "r", 0), 0);
    int32_t *array;
    size_t n;
    ASSERT_EQ(colvault_gets_int32(&store, "b", &array, &n), 0);
    EXPECT_EQ(array[0], 42);
    ASSERT_EQ(colvault_gets_int32(&store, "c", &array, &n), 0);
    EXPECT_EQ(array[0], 1);
    ASSERT_EQ(colvault_gets_int32(&store, "n", &array, &n), 0);
    EXPECT_EQ(n, 0u);
    colvault_close(&store);
    std::fclose(file);
}

TEST(StoreWriting, PrintState) {
    FILE *file = std::tmpfile();
    Store store;
    ASSERT_EQ(colvault_openf(&store, file, "w", 0), 0);
    // Two empty arrays make the numbers below simple. The keys start at 192 and end at 194, both
    // arrays start at 200 after padding, and the file size is therefore 200.
    ASSERT_EQ(colvault_puts_int8(&store, "b", nullptr, 0, 0), 0);
    ASSERT_EQ(colvault_puts_int8(&store, "a", nullptr, 0, 0), 0);
    ASSERT_EQ(colvault_close(&store), 0);
    std::rewind(file);
    ASSERT_EQ(colvault_openf(&store, file, "r", 0), 0);
    char *text = nullptr;
    size_t size = 0;
    // The text buffer is allocated by the memory stream. The pointer and size are reliable only
    // after the stream is flushed or closed, and the caller must free the buffer.
    FILE *out = open_memstream(&text, &size);
    colvault_print_state(&store.s, out);
    std::fclose(out);
    std::string s(text, size);
    std::free(text);
    const std::string rule(28, '=');
    // A search that may match only at position 0 is a test for a prefix. The expected text stops
    // at the opening quote after "file = ", so what is printed there is not compared.
    EXPECT_EQ(s.rfind(rule + "\ncolvault state\nfile_version = 1.0\nmode  = 1\nflags = 0\n"
                             "num_items = 2\nfile_size = 200\nown_file  = 0\nfile = '",
                      0),
              0u)
        << s;
    EXPECT_NE(s.find("a: type=0, key_start=192, key_len=1, key="), std::string::npos) << s;
    EXPECT_NE(s.find(", array_start=200, array_len=0, array="), std::string::npos) << s;
    // The last 29 characters must be the line of 28 signs and its newline, so nothing may be
    // printed after the closing rule.
    EXPECT_EQ(s.substr(s.size() - rule.size() - 1), rule + "\n");
    colvault_close(&store);
    std::fclose(file);
}

// ------------------------------------------------------------------ streams and files

TEST(StoreStreams, SeveralStoresInOneStream) {
    std::mt19937_64 rng(11);
    std::vector<std::vector<Item>> stores;
    for (int k = 0; k < 3; k++) {
        // The middle store is empty, which checks that a bare header between two others is neither
        // skipped nor mistaken for the end.
        stores.push_back(random_items(rng, k == 1 ? 0 : 3));
    }
    FILE *file = std::tmpfile();
    // All the stores are written to one stream, each starting where the previous close left the
    // position.
    for (const auto &items : stores) {
        Store store;
        ASSERT_EQ(colvault_openf(&store, file, "w", 0), 0);
        for (const Item &item : items) {
            ASSERT_EQ(colvault_put(&store, reinterpret_cast<const char *>(item.key.data()),
                                   item.key.size(), item.data.data(), item.array_len(), item.type,
                                   0),
                      0);
        }
        ASSERT_EQ(colvault_close(&store), 0);
    }
    Bytes all = stream_contents(file);
    Bytes expected;
    std::vector<long> starts;
    for (const auto &items : stores) {
        // The offset of each store is the sum of the sizes before it. No padding is put between
        // stores, so a start need not be a multiple of 8.
        starts.push_back(static_cast<long>(expected.size()));
        Bytes one = naive_store(items);
        expected.insert(expected.end(), one.begin(), one.end());
    }
    ASSERT_EQ(all, expected);

    // Read whole, one after another; then the stream is empty.
    for (int flags : {CVL_READ_ALL, CVL_READ_ALL | CVL_GET_TAKES_OWNERSHIP}) {
        std::rewind(file);
        for (const auto &items : stores) {
            Store store;
            ASSERT_EQ(colvault_openf(&store, file, "r", flags), 0);
            for (const Item &item : items) {
                // Twice: with ownership handed over, the second get re-reads the stream
                // at this store's own offset.
                for (int k = 0; k < 2; k++) {
                    void *a;
                    size_t n;
                    int t;
                    // The position is the end of this store, where the next open has to begin. The
                    // second get moves it when it re-reads the array.
                    long pos = std::ftell(file);
                    ASSERT_EQ(colvault_get(&store, reinterpret_cast<const char *>(item.key.data()),
                                           item.key.size(), &a, &n, &t),
                              0);
                    EXPECT_EQ(Bytes(static_cast<uint8_t *>(a),
                                    static_cast<uint8_t *>(a) + item.data.size()),
                              item.data);
                    if (flags & CVL_GET_TAKES_OWNERSHIP) {
                        std::free(a);
                        // Puts the stream back after a possible re-read. Without this the next
                        // store would be looked for in the middle of the current one.
                        std::fseek(file, pos, SEEK_SET);
                    }
                }
            }
            ASSERT_EQ(colvault_close(&store), 0);
        }
        Store store;
        // After the last store no bytes are left, and the end-of-file code tells a reading loop to
        // stop.
        EXPECT_EQ(colvault_openf(&store, file, "r", flags), CVL_ERR_EOF);
    }
    // Lazily, each store is found through its own offset.
    for (size_t k = 0; k < stores.size(); k++) {
        // A lazy open does not read the arrays, so the position afterwards is not the start of the
        // next store and has to be set for each one.
        std::fseek(file, starts[k], SEEK_SET);
        Store store;
        ASSERT_EQ(colvault_openf(&store, file, "r", 0), 0);
        EXPECT_EQ(store.s.file_offset, starts[k]);
        for (const Item &item : stores[k]) {
            void *a;
            size_t n;
            int t;
            ASSERT_EQ(colvault_get(&store, reinterpret_cast<const char *>(item.key.data()),
                                   item.key.size(), &a, &n, &t),
                      0);
            EXPECT_EQ(
                Bytes(static_cast<uint8_t *>(a), static_cast<uint8_t *>(a) + item.data.size()),
                item.data);
        }
    }
    std::fclose(file);
}

// Gives each test its own empty file under a unique name and removes it afterwards. The helpers
// open the file by name on every call, so they see what the name refers to at that moment, even
// after it has been replaced.
class StoreFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        // A writable array and not a pointer to a literal, because mkstemp replaces the X
        // characters in place.
        char name[] = "/tmp/test_store_XXXXXX";
        int fd = mkstemp(name);
        ASSERT_GE(fd, 0);
        // Only the name is needed, as the tests open the file through the library.
        close(fd);
        path_ = name;
    }
    void TearDown() override { std::remove(path_.c_str()); }
    Bytes file_bytes() {
        FILE *f = std::fopen(path_.c_str(), "rb");
        Bytes out;
        // An int and not a char, so that the byte 0xff can be told from EOF.
        int c;
        while ((c = std::fgetc(f)) != EOF) {
            out.push_back(static_cast<uint8_t>(c));
        }
        std::fclose(f);
        return out;
    }
    // Replaces the whole content of the file, which resets it between the steps of a test.
    void write_file(const Bytes &bytes) {
        FILE *f = std::fopen(path_.c_str(), "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    std::string path_;
};

TEST_F(StoreFiles, WriteReadAndOwnFile) {
    Store store;
    ASSERT_EQ(colvault_open(&store, path_.c_str(), "w", 0), 0);
    // Opening by name adds this flag to the caller's, since the library opened the file itself and
    // has to close it. With colvault_openf the stream stays the caller's.
    EXPECT_EQ(store.s.flags, CVL_OWN_FILE);
    const uint64_t v[2] = {7, 8};
    ASSERT_EQ(colvault_puts_uint64(&store, "v", v, 2, 0), 0);
    ASSERT_EQ(colvault_close(&store), 0);
    EXPECT_EQ(file_bytes(), naive_store({{key_bytes("v"), CVL_UINT64,
                                          Bytes(reinterpret_cast<const uint8_t *>(v),
                                                reinterpret_cast<const uint8_t *>(v) + 16)}}));
    ASSERT_EQ(colvault_open(&store, path_.c_str(), "r", CVL_READ_ALL), 0);
    EXPECT_EQ(store.s.flags, CVL_READ_ALL | CVL_OWN_FILE);
    uint64_t *array;
    size_t n;
    ASSERT_EQ(colvault_gets_uint64(&store, "v", &array, &n), 0);
    EXPECT_EQ(array[1], 8u);
    EXPECT_EQ(colvault_close(&store), 0);
    // A failed open closes the file it opened and leaves nothing to release but the handle.
    EXPECT_EQ(colvault_open(&store, path_.c_str(), "r", 4), CVL_ERR_BAD_FLAGS);
    EXPECT_EQ(store.s.file, nullptr);
    EXPECT_EQ(colvault_close(&store), 0);
    // A write open refused for its flags must not have truncated the file first.
    const Bytes before = file_bytes();
    EXPECT_EQ(colvault_open(&store, path_.c_str(), "w", 4), CVL_ERR_BAD_FLAGS);
    EXPECT_EQ(colvault_close(&store), 0);
    EXPECT_EQ(file_bytes(), before);
}

TEST_F(StoreFiles, AppendKeepsOldItems) {
    Store store;
    ASSERT_EQ(colvault_open(&store, path_.c_str(), "w", 0), 0);
    const int8_t x[] = {1, 2}, y[] = {3}, z[] = {4, 5, 6};
    ASSERT_EQ(colvault_puts_int8(&store, "y", y, 1, 0), 0);
    ASSERT_EQ(colvault_puts_int8(&store, "x", x, 2, 0), 0);
    ASSERT_EQ(colvault_close(&store), 0);
    ASSERT_EQ(colvault_open(&store, path_.c_str(), "a", 0), 0);
    // Append becomes an ordinary write mode with the old items already in the handle. That is why
    // the put of "x" below is a duplicate even though it was stored in an earlier session.
    EXPECT_EQ(store.s.mode, CVL_WRITE_MODE);
    EXPECT_EQ(colvault_puts_int8(&store, "x", x, 2, 0), CVL_ERR_DUPLICATE_KEY);
    ASSERT_EQ(colvault_puts_int8(&store, "z", z, 3, 0), 0);
    ASSERT_EQ(colvault_close(&store), 0);
    auto item = [](const char *k, const int8_t *d, size_t n) {
        return Item{key_bytes(k), CVL_INT8, Bytes(d, d + n)};
    };
    // The result is one sorted store with a single header, the same as if all three items had been
    // written together, and not a second store added at the end.
    EXPECT_EQ(file_bytes(), naive_store({item("x", x, 2), item("y", y, 1), item("z", z, 3)}));
}

// A store written by name replaces the file only once it is complete: until close the name
// holds what it held (an interrupt or a failed write leaves it so), and a name that is a
// symbolic link stays one, its target replaced.
TEST_F(StoreFiles, WritingByNameReplacesTheFileOnlyAtClose) {
    const Bytes original = library_store({{key_bytes("x"), CVL_INT8, {1}}});
    const std::string link = path_ + ".link";
    ASSERT_EQ(symlink(path_.c_str(), link.c_str()), 0);
    const int8_t y[] = {2, 3};
    // Both modes are tried from the same starting file, which is written back at the top of each
    // round.
    for (const char *mode : {"w", "a"}) {
        write_file(original);
        Store store;
        ASSERT_EQ(colvault_open(&store, link.c_str(), mode, 0), 0) << mode;
        ASSERT_EQ(colvault_puts_int8(&store, "y", y, 2, 0), 0) << mode;
        // The put has been accepted but the name still gives the old bytes, so new content is not
        // visible before close.
        EXPECT_EQ(file_bytes(), original) << mode;
        ASSERT_EQ(colvault_close(&store), 0) << mode;
        EXPECT_NE(file_bytes(), original) << mode;
        char target[4096];
        // readlink does not add a terminator, so its result is the length to use. It fails with -1
        // if the name is no longer a link, which the next check catches.
        const ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
        ASSERT_GT(n, 0) << mode;
        EXPECT_EQ(std::string(target, static_cast<size_t>(n)), path_) << mode;
    }
    // TearDown removes only the target, so the link has to be removed here.
    std::remove(link.c_str());
}

// Append rewrites the file; a failure before the rewrite must leave the old file intact.
TEST_F(StoreFiles, FailedAppendLeavesFileIntact) {
    Bytes original = library_store({{key_bytes("x"), CVL_INT8, {1}}});
    write_file(original);
    Store store;
    EXPECT_EQ(colvault_open(&store, path_.c_str(), "a", 4), CVL_ERR_BAD_FLAGS);
    EXPECT_EQ(colvault_close(&store), 0);
    EXPECT_EQ(file_bytes(), original);
    // Five bytes cannot hold a header, so the reading step of append refuses the file before
    // anything is written.
    Bytes not_a_store = {'h', 'e', 'l', 'l', 'o'};
    write_file(not_a_store);
    EXPECT_EQ(colvault_open(&store, path_.c_str(), "a", 0), CVL_ERR_BAD_FILE_FORMAT);
    EXPECT_EQ(colvault_close(&store), 0);
    EXPECT_EQ(file_bytes(), not_a_store);
}

// ------------------------------------------------------------------ allocation failures

// Runs the operation with the n-th allocation failing for n = 1, 2, ... until it runs
// through; every failure must come back as the out-of-memory code (the sanitizer build
// checks that nothing leaks on the way).
void for_each_allocation_failure(const std::function<int()> &operation,
                                 const std::function<void()> &after_failure = {}) {
    // An operation with three allocations fails for n = 1, 2 and 3. With n = 4 the failure never
    // fires, the operation has to succeed, and the loop ends.
    for (int64_t n = 1;; n++) {
        cvl_fault_fail_nth_allocation(n);
        int ret = operation();
        bool fired = cvl_fault_fired();
        // Disarms the failure before the checks, so that after_failure and the next round's
        // preparation do not run into it.
        cvl_fault_fail_nth_allocation(0);
        if (!fired) {
            ASSERT_EQ(ret, 0) << "without failure";
            // If nothing fired in the first round, the operation made no counted allocation and
            // the test would have covered nothing.
            ASSERT_GT(n, 1) << "the operation allocated nothing";
            return;
        }
        ASSERT_EQ(ret, CVL_ERR_NO_MEMORY) << "allocation " << n;
        if (after_failure) {
            after_failure();
        }
    }
}

// Runs steps until one fails, closes the store whatever happened, and gives the first
// failure.
int run_steps(colvault_t *store, const std::vector<std::function<int()>> &steps) {
    int ret = 0;
    for (const auto &step : steps) {
        ret = step();
        if (ret != 0) {
            break;
        }
    }
    // The close runs even after a failed step, so nothing stays open between rounds. Its own
    // result is returned only if all the steps succeeded, because an earlier failure is the one to
    // report.
    int closed = colvault_close(store);
    return ret != 0 ? ret : closed;
}

TEST(StoreAllocation, WriteReadAndAppend) {
    char name[] = "/tmp/test_store_alloc_XXXXXX";
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    close(fd);
    const double d[] = {1, 2, 3};
    const int32_t i[] = {4, 5};
    // Needs no initial value, because the first step of every sequence below is an open, and
    // run_steps closes it at the end.
    colvault_t store;

    for_each_allocation_failure([&] {
        double *owned = static_cast<double *>(std::malloc(sizeof(d)));
        std::memcpy(owned, d, sizeof(d));
        // The store owns the array only after a successful adopting put. If that put or an earlier
        // step fails, the array still belongs to the test and is freed below.
        bool adopted = false;
        int ret = run_steps(
            &store,
            {[&] { return colvault_open(&store, name, "w", 0); },
             [&] { return colvault_puts_float64(&store, "d", d, 3, 0); },
             [&] { return colvault_puts_int32(&store, "i", i, 2, CVL_BORROWS_ARRAY); },
             [&] { return colvault_puts(&store, "e", nullptr, 0, CVL_INT8, CVL_BORROWS_ARRAY); },
             [&] {
                 int r = colvault_oputs_float64(&store, "o", owned, 3, 0);
                 adopted = r == 0;
                 return r;
             }});
        if (!adopted) {
            std::free(owned);
        }
        return ret;
    });
    for (int flags = 0; flags <= 3; flags++) {
        for_each_allocation_failure([&] {
            return run_steps(&store, {[&] { return colvault_open(&store, name, "r", flags); },
                                      [&] {
                                          int r = colvault_containss(&store, "i");
                                          // The lookup gives 1 for present, 0 for absent or a
                                          // negative error, but a step must give 0 for success. An
                                          // absent key becomes -100, which is neither of the codes
                                          // the loop accepts.
                                          return r == 1 ? 0 : (r < 0 ? r : -100);
                                      },
                                      [&] {
                                          for (const char *key : {"d", "e", "o", "i"}) {
                                              void *a;
                                              size_t n;
                                              int t;
                                              int r = colvault_gets(&store, key, &a, &n, &t);
                                              if (r != 0) {
                                                  return r;
                                              }
                                              if (flags & CVL_GET_TAKES_OWNERSHIP) {
                                                  // Each array is released as soon as it is fetched,
                                                  // so a failure at a later key leaves none behind.
                                                  std::free(a);
                                              }
                                          }
                                          return 0;
                                      },
                                      [&] {
                                          // Room for the two elements requested, numbers 1 and 2
                                          // of the three stored under "o".
                                          double x[2];
                                          return colvault_read_range(&store, "o", 1, CVL_FLOAT64, 1,
                                                                     2, x);
                                      }});
        });
    }
    // Append: after every failure the file still holds the old store.
    FILE *f = std::fopen(name, "rb");
    Bytes before = stream_contents(f);
    std::fclose(f);
    auto still_intact = [&] {
        FILE *g = std::fopen(name, "rb");
        Bytes now = stream_contents(g);
        std::fclose(g);
        ASSERT_EQ(now, before);
    };
    // All the rounds append "z" to the same file. If a failed round had already stored it, the
    // next one would get CVL_ERR_DUPLICATE_KEY and not the expected code.
    for_each_allocation_failure(
        [&] {
            return run_steps(&store, {[&] { return colvault_open(&store, name, "a", 0); },
                                      [&] { return colvault_puts_int32(&store, "z", i, 2, 0); }});
        },
        still_intact);
    colvault_t check;
    ASSERT_EQ(colvault_open(&check, name, "r", 0), 0);
    // The four items of the first part, "d", "i", "e" and "o", and the "z" from the append that
    // ran through.
    EXPECT_EQ(check.num_items, 5u);
    colvault_close(&check);
    std::remove(name);
}

// ------------------------------------------------------------------ fuzzing seeds

// The fuzzer's seed stores, made by our own writer. With CVL_SEED_CORPUS_DIR set the
// seeds are written there (fuzz/corpus/store holds the committed copies).
TEST(StoreSeedCorpus, WrittenByOurWriter) {
    std::vector<std::pair<std::string, Bytes>> seeds;
    seeds.emplace_back("empty", library_store({}));
    Bytes five(20);
    for (size_t j = 0; j < 5; j++) {
        put_le(five, 4 * j, j, 4);
    }
    seeds.emplace_back("one_item", library_store({{key_bytes("abc"), CVL_INT32, five}}));
    seeds.emplace_back("two_items", two_item_store());
    std::vector<Item> every_type;
    for (int type = 0; type < CVL_NUM_TYPES; type++) {
        // Three elements per type with every byte set to 1, under keys from "type/0" to "type/9".
        every_type.push_back(
            {key_bytes("type/" + std::to_string(type)), type, Bytes(3 * kElementSize[type], 1)});
    }
    every_type.push_back({key_bytes("type/empty"), CVL_FLOAT64, {}});
    seeds.emplace_back("every_type", library_store(every_type));
    Bytes two = library_store({{key_bytes("x"), CVL_UINT8, {1, 2, 3}}});
    Bytes second = library_store({{key_bytes("y"), CVL_INT16, {4, 0}}});
    // Two complete stores back to back. An open reads only the first, so the bytes of the second
    // must not count as an error.
    two.insert(two.end(), second.begin(), second.end());
    seeds.emplace_back("two_stores", two);
    std::mt19937_64 rng(3);
    seeds.emplace_back("random", library_store(random_items(rng, 6)));

    for (const auto &seed : seeds) {
        for (int flags = 0; flags <= 3; flags++) {
            // Each seed must open under every combination of flags before it is written out, so
            // the files hold valid stores.
            EXPECT_EQ(open_result(seed.second, flags), 0) << seed.first;
        }
    }
    const char *dir = std::getenv("CVL_SEED_CORPUS_DIR");
    // Without the variable the test ends here, having checked the seeds in memory and written no
    // files.
    if (dir == nullptr) {
        return;
    }
    for (const auto &seed : seeds) {
        std::string path = std::string(dir) + "/" + seed.first + ".cvl";
        // The directory must already exist, since fopen creates only the file. An older seed of
        // the same name is overwritten.
        FILE *f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr) << path;
        ASSERT_EQ(std::fwrite(seed.second.data(), 1, seed.second.size(), f), seed.second.size());
        std::fclose(f);
    }
}

} // namespace
