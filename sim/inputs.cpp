// Text inputs of the simulator besides the model: sample groups and recombination maps.
#include "sim/simulator.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sstream>

namespace {

// Succeeds when the whole string is one finite number: strtod must stop at the last character, so
// "12x" fails, as do "inf", "nan" and values that raise ERANGE. On failure `*out` keeps its old
// value.
bool parse_double(const std::string &s, double *out) {
    if (s.empty()) {
        return false;
    }
    char *end = nullptr;
    errno = 0;
    double x = std::strtod(s.c_str(), &end);
    if (end != s.c_str() + s.size() || errno == ERANGE || !std::isfinite(x)) {
        return false;
    }
    *out = x;
    return true;
}

std::string lower(std::string s) {
    // The unsigned char parameter matters: std::tolower is undefined for negative values other
    // than EOF, which a plain char above 0x7F may become.
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

struct Interval {
    double start, end, rate;
};

// Parses one map file and keeps the state of that parse, so an object serves a single read().
// take() collects the rows as intervals in file order; read() then turns them into gap-free
// positions and rates that start at 0.
class MapReader {
  public:
    MapReader(const char *path, double length) : path_(path), length_(length) {}

    int read(sim::RecombinationMap *out, std::string *error) {
        std::string text;
        int ret = sim::read_text_file(path_.c_str(), &text, error);
        if (ret != 0) {
            return ret;
        }
        std::istringstream lines(text);
        std::string line;
        while (std::getline(lines, line)) {
            line_no_++;
            std::istringstream words(line);
            std::vector<std::string> w;
            for (std::string x; words >> x;) {
                w.push_back(x);
            }
            if (w.empty() || w[0][0] == '#') {
                continue;
            }
            if (!take(w)) {
                *error = message_;
                return RMX_ERR_FILE_FORMAT;
            }
        }
        if (intervals_.empty()) {
            *error = path_ + ": no rates in the file";
            return RMX_ERR_FILE_FORMAT;
        }
        // Rows of the headed format were stored with end equal to start, because an end is known
        // once the following row has been read.
        if (hapmap_) {
            // A rate holds up to the next position; the last one up to the end of the sequence.
            for (size_t j = 0; j + 1 < intervals_.size(); j++) {
                intervals_[j].end = intervals_[j + 1].start;
            }
            intervals_.back().end =
                length_ > 0 ? std::max(length_, intervals_.back().start) : intervals_.back().start;
        }
        // A length of 0 takes the end of the sequence from the last interval. In a headed file
        // that is the last position, whose own rate then covers nothing.
        double end = length_ > 0 ? length_ : intervals_.back().end;
        if (!(end > 0)) {
            *error = path_ + ": the map covers no sequence";
            return RMX_ERR_FILE_FORMAT;
        }
        sim::RecombinationMap m;
        m.position.push_back(0.0);
        // Extends the map from its last position to `to`. Clipping at the end and skipping empty
        // stretches keeps the positions strictly increasing, with one rate fewer than positions.
        auto add = [&](double to, double rate) {
            to = std::min(to, end);
            if (to > m.position.back()) {
                m.position.push_back(to);
                m.rate.push_back(rate);
            }
        };
        // Uncovered stretches get rate 0. With length 50, intervals 10-20 (rate a) and 30-40 (rate
        // b) give positions 0, 10, 20, 30, 40, 50 and rates 0, a, 0, b, 0.
        for (const Interval &iv : intervals_) {
            add(iv.start, 0.0);
            add(iv.end, iv.rate);
        }
        add(end, 0.0);
        *out = std::move(m);
        return 0;
    }

  private:
    bool fail(const std::string &what) {
        message_ = path_ + ":" + std::to_string(line_no_) + ": " + what;
        return false;
    }

    bool take(const std::vector<std::string> &w) {
        double first;
        // In a header neither of the first two words is a number. Testing the second as well keeps
        // a row such as "chr1 0 1000 1e-8" as data. `first` is scratch space here.
        if (!seen_data_ && !hapmap_ && !parse_double(w[0], &first) &&
            (w.size() < 2 || !parse_double(w[1], &first))) {
            // A header: find the position and rate columns by name.
            for (size_t j = 0; j < w.size(); j++) {
                std::string name = lower(w[j]);
                if (name.find("pos") != std::string::npos && pos_col_ < 0) {
                    pos_col_ = static_cast<int>(j);
                } else if (name.find("rate") != std::string::npos && rate_col_ < 0) {
                    rate_col_ = static_cast<int>(j);
                }
            }
            if (pos_col_ < 0 || rate_col_ < 0) {
                return fail("a header must name a position and a rate column");
            }
            hapmap_ = true;
            return true;
        }
        seen_data_ = true;
        if (hapmap_) {
            size_t need = static_cast<size_t>(std::max(pos_col_, rate_col_)) + 1;
            double pos, rate;
            if (w.size() < need || !parse_double(w[static_cast<size_t>(pos_col_)], &pos) ||
                !parse_double(w[static_cast<size_t>(rate_col_)], &rate)) {
                return fail("expected a position and a rate");
            }
            // cM/Mb to crossovers per unit per generation.
            rate *= 1e-8;
            if (pos < 0 || rate < 0) {
                return fail("positions and rates must not be negative");
            }
            // A strict increase is needed so that the ends read() fills in lie beyond their
            // starts.
            if (!intervals_.empty() && !(pos > intervals_.back().start)) {
                return fail("positions must increase");
            }
            intervals_.push_back(Interval{pos, pos, rate});
            return true;
        }
        // With four words the first is a chromosome name, skipped without being compared between
        // rows. Rates in this format are used as given, with no change of units.
        size_t at = w.size() == 4 ? 1 : 0;
        Interval iv{};
        if ((w.size() != 3 && w.size() != 4) || !parse_double(w[at], &iv.start) ||
            !parse_double(w[at + 1], &iv.end) || !parse_double(w[at + 2], &iv.rate)) {
            return fail("expected 'start end rate' (after an optional chromosome name)");
        }
        if (iv.start < 0 || !(iv.end > iv.start) || iv.rate < 0) {
            return fail("need 0 <= start < end and a rate that is not negative");
        }
        // Intervals may touch or leave gaps; read() fills the gaps.
        if (!intervals_.empty() && iv.start < intervals_.back().end) {
            return fail("intervals must be sorted and must not overlap");
        }
        intervals_.push_back(iv);
        return true;
    }

    std::string path_;
    double length_;
    size_t line_no_ = 0;
    bool hapmap_ = false;
    bool seen_data_ = false;
    int pos_col_ = -1, rate_col_ = -1;
    std::vector<Interval> intervals_;
    std::string message_;
};

} // namespace

int sim::read_recombination_map(const char *path, double sequence_length, RecombinationMap *out,
                                std::string *error) {
    std::string ignored;
    if (error == nullptr) {
        error = &ignored;
    }
    // The negated comparison also rejects NaN. A length of 0 is valid and leaves the length to the
    // map.
    if (path == nullptr || !(sequence_length >= 0)) {
        *error = "no map file or a negative sequence length";
        return RMX_ERR_BAD_PARAM_VALUE;
    }
    try {
        return MapReader(path, sequence_length).read(out, error);
    } catch (const std::bad_alloc &) {
        return RMX_ERR_NO_MEMORY;
    }
}

// Splits at the first ':' and the first '@'. In "A:10@50" they sit at 1 and 4, so the count is the
// 2 characters from index 2, "10", and the time is "50". Without '@' the time stays 0. The time is
// in the model's units and is checked against the deme's lifetime when the simulation starts.
int sim::parse_sample_group(const std::string &text, const Demography &model, SampleGroup *out,
                            std::string *error) {
    std::string ignored;
    if (error == nullptr) {
        error = &ignored;
    }
    try {
        size_t colon = text.find(':');
        size_t at = text.find('@');
        if (colon == std::string::npos || (at != std::string::npos && at < colon)) {
            *error = "'" + text + "' is not DEME:N or DEME:N@TIME";
            return RMX_ERR_BAD_PARAM_VALUE;
        }
        std::string name = text.substr(0, colon);
        std::string count =
            text.substr(colon + 1, at == std::string::npos ? std::string::npos : at - colon - 1);
        long deme = model.find(name);
        if (deme < 0) {
            *error = "the model has no deme '" + name + "'";
            return RMX_ERR_BAD_PARAM_VALUE;
        }
        double n = 0, time = 0;
        // The count is parsed as a double, so "1e3" means 1000, while "2.5" fails the floor test.
        // The upper bound keeps the conversion to uint32_t in range.
        if (!parse_double(count, &n) || n < 1 || n != std::floor(n) || n > INT32_MAX / 4) {
            *error = "'" + count + "' is not a positive whole number of samples";
            return RMX_ERR_BAD_PARAM_VALUE;
        }
        if (at != std::string::npos && (!parse_double(text.substr(at + 1), &time) || time < 0)) {
            *error = "'" + text.substr(at + 1) + "' is not a sampling time (0 or more)";
            return RMX_ERR_BAD_PARAM_VALUE;
        }
        *out = SampleGroup{static_cast<size_t>(deme), static_cast<uint32_t>(n), time};
        return 0;
    } catch (const std::bad_alloc &) {
        return RMX_ERR_NO_MEMORY;
    }
}
