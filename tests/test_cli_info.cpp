// `ramix info` reads the node columns of a file in pieces and scans them several values at a
// time: its sample count and time range are compared with a plain pass over the same tables,
// for node counts on both sides of the pieces' and the scans' boundaries, and a time that is
// not finite is reported wherever it lies.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>
#include <unistd.h>

#include <colvault/colvault.h>
#include <ramix/tables.h>

#include "support/run_command.h"
#include "support/owned_tables.h"
#include "support/scratch_files.h"

namespace {

using Output = rmx_test::CommandOutput;

Output run(const std::string &command) {
    return rmx_test::run_command(command, rmx_test::Stderr::KEEP);
}

// The value column of one line of the summary, or "" when the line is missing.
std::string value(const std::string &text, const std::string &key) {
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = std::min(text.find('\n', at), text.size());
        const std::string line = text.substr(at, end - at);
        if (line.compare(0, key.size(), key) == 0 && line.size() > key.size() &&
            line[key.size()] == ' ') {
            const size_t v = line.find_first_not_of(' ', key.size());
            return v == std::string::npos ? "" : line.substr(v);
        }
        at = end + 1;
    }
    return "";
}

// The arrays of a store, in the file's order, to be edited and written again.
struct StoreItem {
    std::string key;
    int type;
    std::vector<uint8_t> bytes;
    size_t length;
};

const size_t kElementSize[CVL_NUM_TYPES] = {1, 1, 2, 2, 4, 4, 8, 8, 4, 8};

std::vector<StoreItem> read_store(const std::string &path) {
    std::vector<StoreItem> items;
    colvault_t store;
    EXPECT_EQ(colvault_open(&store, path.c_str(), "r", CVL_READ_ALL), 0);
    for (size_t j = 0; j < store.num_items; j++) {
        const cvl_item_t &it = store.items[j];
        const auto *data = static_cast<const uint8_t *>(it.array);
        items.push_back({std::string(it.key, it.key_len), it.type,
                         std::vector<uint8_t>(data, data + it.array_len * kElementSize[it.type]),
                         it.array_len});
    }
    colvault_close(&store);
    return items;
}

void write_store(const std::string &path, const std::vector<StoreItem> &items) {
    colvault_t store;
    ASSERT_EQ(colvault_open(&store, path.c_str(), "w", 0), 0);
    for (const StoreItem &it : items) {
        ASSERT_EQ(colvault_puts(&store, it.key.c_str(), it.bytes.data(), it.length, it.type, 0), 0)
            << it.key;
    }
    ASSERT_EQ(colvault_close(&store), 0);
}

class CliInfo : public ::testing::Test {
  protected:
    void SetUp() override {
        if (access("./ramix", X_OK) != 0) {
            GTEST_SKIP() << "the tool is not built next to the tests";
        }
        ASSERT_TRUE(dir_.ok());
        path_ = dir_.file("nodes.trees");
    }
    // Nodes with random flags (other bits than the sample flag too) and times drawn from
    // whole numbers, fractions, negatives and zeros of both signs.
    void fill(rmx_table_collection_t &tc, size_t num_nodes, uint64_t seed) {
        std::mt19937_64 rng(seed);
        tc.sequence_length = 100;
        for (size_t u = 0; u < num_nodes; u++) {
            const auto flags = static_cast<rmx_flags_t>(rng() & 0xf);
            double time;
            switch (rng() % 4) {
            case 0:
                time = static_cast<double>(rng() % 1000);
                break;
            case 1:
                time = std::ldexp(static_cast<double>(rng() % 100000), -7) - 300;
                break;
            case 2:
                time = rng() % 2 == 0 ? 0.0 : -0.0;
                break;
            default:
                time =
                    std::ldexp(static_cast<double>(rng() >> 11), -40) * (rng() % 2 == 0 ? 1 : -1);
            }
            ASSERT_GE(
                rmx_node_table_add_row(&tc.nodes, flags, time, RMX_NULL, RMX_NULL, nullptr, 0), 0);
        }
    }
    rmx_test::ScratchDir dir_;
    std::string path_;
};

TEST_F(CliInfo, SamplesAndTimeRangeMatchAPlainPass) {
    // Pieces are 2^16 flags and 2^15 times; the scans take 4 flags and 8 times at once.
    const size_t sizes[] = {0,     1,     3,     7,     8,     9,      17,     1000,   32767,
                            32768, 32769, 65535, 65536, 65537, 131071, 131072, 131077, 300001};
    uint64_t seed = 0;
    for (size_t num_nodes : sizes) {
        seed++;
        rmx_test::Collection t;
        ASSERT_EQ(t.init_result, 0);
        fill(t.tc, num_nodes, seed);
        const bool whole_times = seed % 3 == 0;
        rmx_size_t samples = 0;
        double lo = INFINITY, hi = -INFINITY;
        bool discrete = true;
        for (rmx_size_t u = 0; u < t.tc.nodes.num_rows; u++) {
            double &time = t.tc.nodes.time[u];
            if (whole_times) {
                time = std::round(time);
            }
            samples += (t.tc.nodes.flags[u] & RMX_NODE_IS_SAMPLE) != 0;
            lo = time < lo ? time : lo;
            hi = time > hi ? time : hi;
            discrete = discrete && std::trunc(time) == time;
        }
        ASSERT_EQ(rmx_table_collection_dump(&t.tc, path_.c_str(), 0), 0);
        for (const char *options : {"", "--trees "}) {
            const Output out = run("./ramix info " + std::string(options) + path_);
            SCOPED_TRACE(std::string(options) + std::to_string(num_nodes) + " nodes");
            ASSERT_EQ(out.status, 0) << out.text;
            EXPECT_EQ(value(out.text, "nodes"), std::to_string(num_nodes));
            EXPECT_EQ(value(out.text, "samples"), std::to_string(samples));
            const std::string range = value(out.text, "time range");
            if (num_nodes == 0) {
                EXPECT_EQ(range, "(no times)");
            } else {
                const size_t dots = range.find(" .. ");
                ASSERT_NE(dots, std::string::npos) << range;
                // Printed to the shortest text that reads back as the same double.
                EXPECT_EQ(std::strtod(range.substr(0, dots).c_str(), nullptr), lo) << range;
                EXPECT_EQ(std::strtod(range.substr(dots + 4).c_str(), nullptr), hi) << range;
            }
            if (*options != '\0') {
                EXPECT_EQ(value(out.text, "discrete time"), discrete ? "yes" : "no");
            } else {
                EXPECT_EQ(value(out.text, "discrete time"), "");
            }
        }
    }
}

TEST_F(CliInfo, ATimeThatIsNotFiniteIsReportedWhereverItLies) {
    const size_t num_nodes = 131077;
    rmx_test::Collection t;
    ASSERT_EQ(t.init_result, 0);
    fill(t.tc, num_nodes, 42);
    const double bad_values[] = {std::numeric_limits<double>::quiet_NaN(), INFINITY, -INFINITY};
    // First and last rows, inside a scan of eight and at its edges, the last rows of a piece
    // and of the scanned part, and the rows left over after the last full scan.
    const size_t rows[] = {0,     1,     5,     7,      8,      32767,  32768,
                           65535, 65536, 65537, 131071, 131072, 131075, 131076};
    for (double bad : bad_values) {
        for (size_t row : rows) {
            const double saved = t.tc.nodes.time[row];
            t.tc.nodes.time[row] = bad;
            ASSERT_EQ(rmx_table_collection_dump(&t.tc, path_.c_str(), 0), 0);
            t.tc.nodes.time[row] = saved;
            const Output out = run("./ramix info " + path_);
            EXPECT_EQ(out.status, 1) << bad << " at row " << row << "\n" << out.text;
            EXPECT_NE(out.text.find(rmx_strerror(RMX_ERR_TIME_NONFINITE)), std::string::npos)
                << bad << " at row " << row << "\n"
                << out.text;
        }
    }
}

// Node columns the summary must not trust: lengths that disagree, other types, a column
// missing, a length larger than the file. Each is refused with the reason, and nothing is
// read past an array's end (the sanitizer build would see it).
TEST_F(CliInfo, MalformedNodeColumnsAreRefused) {
    rmx_test::Collection t;
    ASSERT_EQ(t.init_result, 0);
    fill(t.tc, 1000, 7);
    ASSERT_EQ(rmx_table_collection_dump(&t.tc, path_.c_str(), 0), 0);
    const std::vector<StoreItem> good = read_store(path_);
    const std::string bad_path = dir_.file("bad.trees");
    // Edits of the item under a key; false drops it.
    using Edit = std::function<bool(StoreItem &)>;
    auto resize = [](StoreItem &it, size_t length) {
        it.length = length;
        it.bytes.resize(length * kElementSize[it.type], 0);
        return true;
    };
    auto grow = [&](long delta) -> Edit {
        return [=](StoreItem &it) {
            return resize(it, static_cast<size_t>(static_cast<long>(it.length) + delta));
        };
    };
    auto retype = [](int type) -> Edit {
        return [type](StoreItem &it) {
            it.type = type;
            return true;
        };
    };
    const Edit empty = [&](StoreItem &it) { return resize(it, 0); };
    const Edit drop = [](StoreItem &) { return false; };
    struct Case {
        const char *name;
        const char *key;
        Edit edit;
        int expected;
    };
    const Case cases[] = {
        {"time one short", "nodes/time", grow(-1), RMX_ERR_FILE_FORMAT},
        {"flags one long", "nodes/flags", grow(1), RMX_ERR_FILE_FORMAT},
        {"time empty", "nodes/time", empty, RMX_ERR_FILE_FORMAT},
        {"metadata offsets one short", "nodes/metadata_offset", grow(-1), RMX_ERR_FILE_FORMAT},
        {"flags signed", "nodes/flags", retype(CVL_INT32), RMX_ERR_BAD_COLUMN_TYPE},
        {"time as integers", "nodes/time", retype(CVL_INT64), RMX_ERR_BAD_COLUMN_TYPE},
        {"time missing", "nodes/time", drop, RMX_ERR_REQUIRED_COL_NOT_FOUND},
        {"flags missing", "nodes/flags", drop, RMX_ERR_REQUIRED_COL_NOT_FOUND},
    };
    for (const Case &c : cases) {
        std::vector<StoreItem> items;
        for (StoreItem it : good) {
            if (it.key != c.key || c.edit(it)) {
                items.push_back(it);
            }
        }
        write_store(bad_path, items);
        const Output out = run("./ramix info " + bad_path);
        EXPECT_EQ(out.status, 1) << c.name << "\n" << out.text;
        EXPECT_NE(out.text.find(rmx_strerror(c.expected)), std::string::npos) << c.name << "\n"
                                                                              << out.text;
    }
    // A descriptor claiming far more elements than the file holds.
    write_store(bad_path, good);
    FILE *file = std::fopen(bad_path.c_str(), "r+b");
    ASSERT_NE(file, nullptr);
    for (size_t j = 0; j < good.size(); j++) {
        if (good[j].key == "nodes/time") {
            const uint8_t huge[8] = {0, 0, 0, 0, 0, 0, 0, 0x10};
            ASSERT_EQ(std::fseek(file, static_cast<long>(CVL_ITEM_DESCRIPTOR_SIZE * (j + 1) + 32),
                                 SEEK_SET),
                      0);
            ASSERT_EQ(std::fwrite(huge, 1, sizeof huge, file), sizeof huge);
        }
    }
    ASSERT_EQ(std::fclose(file), 0);
    const Output out = run("./ramix info " + bad_path);
    EXPECT_EQ(out.status, 1) << out.text;
    EXPECT_NE(out.text.find(cvl_strerror(CVL_ERR_BAD_FILE_FORMAT)), std::string::npos) << out.text;
}

} // namespace
