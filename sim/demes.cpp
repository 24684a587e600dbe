// Reading Demes models: YAML through libyaml's document loader (which keeps the place of
// every node for messages), checked against the format's structure while it is read, then
// resolved and checked as a whole.
#include "sim/demes.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <new>
#include <optional>
#include <set>

#include <yaml.h>

#include <ramix/core.h>

namespace {

// Stands for "infinitely long ago": the start time of a deme without ancestors, and the value that
// number() gives for the spellings of infinity.
constexpr double kInf = std::numeric_limits<double>::infinity();
// Slack for sums of decimal fractions. Three proportions of 0.3333333333 sum to 0.9999999999 and
// pass as 1, while three of 0.333 sum to 0.999 and are refused.
constexpr double kTolerance = 1e-9;

// The first problem found; carries the message to the caller.
struct ModelError {
    std::string message;
};

// Where a value stands in the document. The node belongs to the libyaml document, so a Place must
// not be used after that document is deleted. The path is the readable form used in messages, such
// as demes[0].epochs[1].end_time.
struct Place {
    const yaml_node_t *node = nullptr;
    std::string path;
};

// A value kept with its place, so that a check made much later, after defaults are merged, can
// still point at the line that supplied it, even when that line is in a defaults block.
struct Number {
    double value = 0;
    Place place;
};

struct Text {
    std::string value;
    Place place;
};

// Only the place of the whole list is kept, so messages about one name point at the start of the
// list and quote the name.
struct Names {
    std::vector<std::string> value;
    Place place;
};

struct Numbers {
    std::vector<double> value;
    Place place;
};

// Fifteen significant digits hide binary rounding: 0.1 + 0.2 prints as 0.3, where seventeen digits
// would show 0.30000000000000004. Infinity prints as inf. The longest result is far shorter than
// the buffer.
std::string format_number(double x) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.15g", x);
    return buf;
}

// Typed access to the loaded nodes. Each reader checks the node's type before touching its data,
// because libyaml keeps scalar, sequence and mapping data in one union, and reports a mismatch
// through fail(). The object borrows the libyaml document and does not free it.
class Document {
  public:
    Document(yaml_document_t *doc, std::string file) : doc_(doc), file_(std::move(file)) {}

    // Builds "file:line:column: path: message" and throws it. The line and column are left out
    // when there is no node, as for an empty document, and the path is left out at the root.
    // Callers rely on this never returning: they use the checked value right after the call
    // without an else.
    [[noreturn]] void fail(const Place &at, const std::string &message) const {
        std::string text = file_;
        if (at.node != nullptr) {
            // libyaml counts lines and columns from 0, editors count from 1.
            text += ":" + std::to_string(at.node->start_mark.line + 1) + ":" +
                    std::to_string(at.node->start_mark.column + 1);
        }
        text += ": ";
        if (!at.path.empty()) {
            text += at.path + ": ";
        }
        // The exception holds a finished string and no Place, so it does not depend on the
        // document staying alive.
        throw ModelError{text + message};
    }

    // Null when the input holds no document at all; run() checks for that before anything else
    // reads the root.
    const yaml_node_t *root() const { return yaml_document_get_root_node(doc_); }
    const yaml_node_t *node(int id) const { return yaml_document_get_node(doc_, id); }

    // The entries of a mapping, each key checked against `allowed` and given once.
    std::map<std::string, Place>
    fields(const Place &at, std::initializer_list<const char *> allowed, const char *what) const {
        // Must come first: for another kind of node, data.mapping would read the wrong member of
        // the union.
        if (at.node->type != YAML_MAPPING_NODE) {
            fail(at, std::string("must be a mapping (") + what + ")");
        }
        // Sorted by name, so callers that loop over the result meet the fields alphabetically and
        // not in document order. If two values are bad, the one reported is the one whose field
        // name sorts first.
        std::map<std::string, Place> out;
        // top points one past the last pair in use, so the loop stops there and not at the end of
        // the allocated space.
        for (auto *pair = at.node->data.mapping.pairs.start; pair < at.node->data.mapping.pairs.top;
             pair++) {
            const yaml_node_t *key = node(pair->key);
            // The key's own node with the path of the enclosing mapping: the message points at the
            // misspelt word while naming the object that contains it.
            Place key_place{key, at.path};
            if (key->type != YAML_SCALAR_NODE) {
                fail(key_place, "keys must be plain names");
            }
            std::string name(reinterpret_cast<const char *>(key->data.scalar.value),
                             key->data.scalar.length);
            bool known = std::any_of(allowed.begin(), allowed.end(),
                                     [&](const char *a) { return name == a; });
            if (!known) {
                std::string list;
                for (const char *a : allowed) {
                    list += list.empty() ? "" : ", ";
                    list += a;
                }
                fail(key_place,
                     "unknown field '" + name + "' in " + what + " (expected one of " + list + ")");
            }
            // At the root the path is the bare name, "demes"; below it the name is joined with a
            // dot, so "demes[0]" and "name" give "demes[0].name".
            std::string path = at.path.empty() ? name : at.path + "." + name;
            // emplace leaves an existing entry alone and returns false in second, which is how a
            // repeated key is noticed. libyaml itself passes repeated keys through, so without
            // this test one of the two values would be dropped silently.
            if (!out.emplace(name, Place{node(pair->value), path}).second) {
                fail(key_place, "field '" + name + "' given twice");
            }
        }
        return out;
    }

    // The elements of a list with their index in the path, counted from 0. An empty list gives an
    // empty vector; callers that need an element check for that themselves.
    std::vector<Place> items(const Place &at) const {
        if (at.node->type != YAML_SEQUENCE_NODE) {
            fail(at, "must be a list");
        }
        std::vector<Place> out;
        size_t j = 0;
        for (auto *item = at.node->data.sequence.items.start;
             item < at.node->data.sequence.items.top; item++, j++) {
            out.push_back(Place{node(*item), at.path + "[" + std::to_string(j) + "]"});
        }
        return out;
    }

    // Takes the length from libyaml and does not stop at a zero byte. The node must already be
    // known to be a scalar, here and in plain().
    static std::string scalar(const yaml_node_t *n) {
        return std::string(reinterpret_cast<const char *>(n->data.scalar.value),
                           n->data.scalar.length);
    }
    // True for a scalar written without quotes or block style. YAML gives only such scalars a type
    // other than string, so number() and text() use this to tell 5 from "5".
    static bool plain(const yaml_node_t *n) {
        return n->data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
    }

    // A number; infinity (.inf, or the string "Infinity") only where `infinite_ok`.
    double number(const Place &at, bool infinite_ok) const {
        if (at.node->type != YAML_SCALAR_NODE) {
            fail(at, "must be a number");
        }
        std::string s = scalar(at.node);
        double x = 0;
        // The word Infinity is taken with or without quotes, the dotted spellings only without.
        // Negative infinity matches none of them and fails in parse_number, as does .nan, so NaN
        // cannot get out of this function.
        if (s == "Infinity" || (plain(at.node) && (s == ".inf" || s == ".Inf" || s == ".INF" ||
                                                   s == "+.inf" || s == "+.Inf" || s == "+.INF"))) {
            x = kInf;
        } else if (!plain(at.node) || !parse_number(s, &x)) {
            fail(at, "must be a number, not '" + s + "'");
        }
        // Comes after the parsing so that a field that must be finite reports "must be finite"
        // instead of claiming that .inf is no number.
        if (std::isinf(x) && !infinite_ok) {
            fail(at, "must be finite");
        }
        return x;
    }

    std::string text(const Place &at) const {
        if (at.node->type != YAML_SCALAR_NODE) {
            fail(at, "must be a string");
        }
        std::string s = scalar(at.node);
        double x;
        // An unquoted scalar that YAML would read as null, a boolean or a number is refused
        // instead of being taken as text. An unquoted 100 fails here, while "100" in quotes is
        // returned as the string 100.
        if (plain(at.node) && (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL" ||
                               s == "true" || s == "false" || parse_number(s, &x))) {
            fail(at, "must be a string, not '" + s + "' (quote it)");
        }
        return s;
    }

    Names names(const Place &at) const {
        Names out{{}, at};
        for (const Place &item : items(at)) {
            out.value.push_back(text(item));
        }
        return out;
    }

    Numbers numbers(const Place &at) const {
        Numbers out{{}, at};
        for (const Place &item : items(at)) {
            // List elements may not be infinite. The element's own Place is used for this message
            // only; the result keeps just the place of the list.
            out.value.push_back(number(item, false));
        }
        return out;
    }

  private:
    // Accepts s only if all of it is one finite decimal number, and leaves *out alone otherwise.
    // text() also calls it, to find strings that look like numbers, so a change here moves the
    // line between numbers and names as well.
    static bool parse_number(const std::string &s, double *out) {
        // strtod skips leading white space and would accept " 5"; the first character is tested
        // here to prevent that.
        if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) {
            return false;
        }
        const char *begin = s.c_str();
        char *end = nullptr;
        // strtod sets errno on a range error but does not clear it on success, so a value left by
        // an earlier call would make a good number look out of range.
        errno = 0;
        double x = std::strtod(begin, &end);
        // strtod also takes "inf", "nan" and hexadecimal, which YAML does not.
        if (end != begin + s.size() || errno == ERANGE || !std::isfinite(x) ||
            s.find_first_of("xXnNiI") != std::string::npos) {
            return false;
        }
        *out = x;
        return true;
    }

    yaml_document_t *doc_;
    std::string file_;
};

// Values of one object of the document as read, before defaults apply.
struct EpochIn {
    // An empty optional means "not written", which differs from a written 0: only the former lets
    // a default apply.
    std::optional<Number> end_time, start_size, end_size, cloning_rate, selfing_rate;
    std::optional<Text> size_function;
    Place place;
};

struct MigrationIn {
    std::optional<Text> source, dest;
    std::optional<Names> demes;
    std::optional<Number> start_time, end_time, rate;
    Place place;
};

struct PulseIn {
    std::optional<Names> sources;
    std::optional<Text> dest;
    std::optional<Number> time;
    std::optional<Numbers> proportions;
    Place place;
};

struct DemeDefaultsIn {
    std::optional<Text> description;
    std::optional<Names> ancestors;
    std::optional<Numbers> proportions;
    std::optional<Number> start_time;
};

// The object's own value if it was written, else the fallback. Calls nest to give an order of
// precedence. The result refers to one of the arguments, so those must outlive its use; the
// callers here store it with auto, which makes a copy. A written rate of 0 still wins over a
// default of 0.1.
template <class T>
const std::optional<T> &pick(const std::optional<T> &own, const std::optional<T> &fallback) {
    return own ? own : fallback;
}

// Turns the tree into a sim::Demography. The read_ methods check single fields and keep them as
// optionals; the resolve_ methods merge in defaults, turn names into indices and check the values
// against the demes already resolved. One Resolver serves one run, since the defaults and
// migration places it collects are not cleared.
class Resolver {
  public:
    explicit Resolver(const Document &doc) : doc_(doc) {}

    // The order matters: defaults are stored before the demes that use them, and all demes exist
    // before migrations and pulses look up names and lifetimes. On failure it throws and leaves
    // *out partly filled, which is why parse() hands it a local model.
    void run(sim::Demography *out) {
        Place root{doc_.root(), ""};
        if (root.node == nullptr) {
            doc_.fail(root, "the document is empty");
        }
        auto top = doc_.fields(root,
                               {"description", "doi", "time_units", "generation_time", "metadata",
                                "defaults", "demes", "pulses", "migrations"},
                               "the model");
        // Gives null for an absent field. The pointer leads into the map above and stays valid
        // because the map is not changed afterwards.
        auto field = [&](const char *name) -> const Place * {
            auto it = top.find(name);
            return it == top.end() ? nullptr : &it->second;
        };
        if (field("time_units") == nullptr) {
            doc_.fail(root, "'time_units' is required");
        }
        out->time_units = doc_.text(*field("time_units"));
        if (const Place *p = field("generation_time")) {
            out->generation_time = positive(*p);
            // Times counted in generations need no conversion, so a generation_time other than 1
            // would contradict the unit.
            if (out->time_units == "generations" && out->generation_time != 1) {
                doc_.fail(*p, "must be 1 when time_units is 'generations'");
            }
        } else if (out->time_units != "generations") {
            doc_.fail(*field("time_units"),
                      "time units other than generations need a generation_time");
        }
        if (const Place *p = field("metadata")) {
            // Only the kind of node is checked; whatever the mapping contains is accepted unread
            // and does not reach the model.
            if (p->node->type != YAML_MAPPING_NODE) {
                doc_.fail(*p, "must be a mapping");
            }
        }
        if (const Place *p = field("description")) {
            out->description = description(*p);
        }
        if (const Place *p = field("doi")) {
            // Called only for its checks, a list of strings; the result is not kept.
            doc_.names(*p);
        }
        if (const Place *p = field("defaults")) {
            read_defaults(*p);
        }
        if (field("demes") == nullptr) {
            doc_.fail(root, "'demes' is required: a list of at least one deme");
        }
        std::vector<Place> demes = doc_.items(*field("demes"));
        if (demes.empty()) {
            doc_.fail(*field("demes"), "a model needs at least one deme");
        }
        for (const Place &d : demes) {
            resolve_deme(d, out);
        }
        if (const Place *p = field("migrations")) {
            for (const Place &m : doc_.items(*p)) {
                resolve_migration(read_migration(m), m, out);
            }
        }
        // Runs once after all migrations are in, because each one has to be compared with the
        // others that enter the same deme.
        check_migrations(*out);
        if (const Place *p = field("pulses")) {
            for (const Place &m : doc_.items(*p)) {
                resolve_pulse(read_pulse(m), out);
            }
        }
        // Oldest first, whatever the order in the document. The sort is stable so that pulses at
        // the same time keep their written order, which matters because applying them in another
        // order can give different ancestry.
        std::stable_sort(
            out->pulses.begin(), out->pulses.end(),
            [](const sim::DemePulse &a, const sim::DemePulse &b) { return a.time > b.time; });
    }

  private:
    double positive(const Place &at) const {
        double x = doc_.number(at, false);
        // Written as a negated comparison, like the other range checks here, so that a NaN would
        // fail it too.
        if (!(x > 0)) {
            doc_.fail(at, "must be positive");
        }
        return x;
    }
    Number read_positive(const Place &at) const { return Number{positive(at), at}; }
    // An end time may be 0, the present, but must be finite; a start time, below, may be infinite
    // but must be above 0. Together they leave room for a non-empty interval.
    Number read_end_time(const Place &at) const {
        double x = doc_.number(at, false);
        if (!(x >= 0)) {
            doc_.fail(at, "must not be negative");
        }
        return Number{x, at};
    }
    Number read_start_time(const Place &at) const {
        double x = doc_.number(at, true);
        if (!(x > 0)) {
            doc_.fail(at, "must be positive");
        }
        return Number{x, at};
    }
    Number read_rate(const Place &at) const {
        double x = doc_.number(at, false);
        if (!(x >= 0 && x <= 1)) {
            doc_.fail(at, "must be between 0 and 1");
        }
        return Number{x, at};
    }
    Numbers read_proportions(const Place &at) const {
        Numbers out = doc_.numbers(at);
        for (size_t j = 0; j < out.value.size(); j++) {
            if (!(out.value[j] > 0 && out.value[j] <= 1)) {
                // The list is walked again to get the place of the offending element, since
                // Numbers keeps only the place of the whole list. This costs time only on the way
                // to an error.
                doc_.fail(doc_.items(at)[j], "a proportion must be in (0, 1]");
            }
        }
        return out;
    }
    // Free text, so unlike text() it also takes an unquoted scalar that looks like a number or a
    // boolean: a description of 2020 is fine.
    std::string description(const Place &at) const {
        if (at.node->type != YAML_SCALAR_NODE) {
            doc_.fail(at, "must be a string");
        }
        return Document::scalar(at.node);
    }

    // Used for real epochs and for both kinds of epoch defaults, so nothing is required here;
    // resolve_deme decides what is missing after merging. The last else stands for the one name
    // left in the allowed list. A field added to that list needs its own branch, or it would be
    // stored as selfing_rate. The same holds for the migration and pulse readers.
    EpochIn read_epoch(const Place &at) const {
        EpochIn e;
        e.place = at;
        for (auto &[name, p] : doc_.fields(at,
                                           {"end_time", "start_size", "end_size", "size_function",
                                            "cloning_rate", "selfing_rate"},
                                           "an epoch")) {
            if (name == "end_time") {
                e.end_time = read_end_time(p);
            } else if (name == "start_size") {
                e.start_size = read_positive(p);
            } else if (name == "end_size") {
                e.end_size = read_positive(p);
            } else if (name == "size_function") {
                e.size_function = Text{doc_.text(p), p};
            } else if (name == "cloning_rate") {
                e.cloning_rate = read_rate(p);
            } else {
                e.selfing_rate = read_rate(p);
            }
        }
        return e;
    }

    MigrationIn read_migration(const Place &at) const {
        MigrationIn m;
        m.place = at;
        for (auto &[name, p] :
             doc_.fields(at, {"source", "dest", "demes", "start_time", "end_time", "rate"},
                         "a migration")) {
            if (name == "source") {
                m.source = Text{doc_.text(p), p};
            } else if (name == "dest") {
                m.dest = Text{doc_.text(p), p};
            } else if (name == "demes") {
                m.demes = doc_.names(p);
            } else if (name == "start_time") {
                m.start_time = read_start_time(p);
            } else if (name == "end_time") {
                m.end_time = read_end_time(p);
            } else {
                m.rate = read_rate(p);
            }
        }
        return m;
    }

    PulseIn read_pulse(const Place &at) const {
        PulseIn q;
        q.place = at;
        for (auto &[name, p] :
             doc_.fields(at, {"sources", "dest", "time", "proportions"}, "a pulse")) {
            if (name == "sources") {
                q.sources = doc_.names(p);
            } else if (name == "dest") {
                q.dest = Text{doc_.text(p), p};
            } else if (name == "time") {
                q.time = Number{positive(p), p};
            } else {
                q.proportions = read_proportions(p);
            }
        }
        return q;
    }

    // Values in defaults are range-checked even if nothing ends up using them. Deme names in them
    // are looked up only when a deme, migration or pulse falls back on them, because no deme
    // exists yet at this point.
    void read_defaults(const Place &at) {
        for (auto &[name, p] :
             doc_.fields(at, {"epoch", "migration", "pulse", "deme"}, "defaults")) {
            if (name == "epoch") {
                epoch_defaults_ = read_epoch(p);
            } else if (name == "migration") {
                migration_defaults_ = read_migration(p);
            } else if (name == "pulse") {
                pulse_defaults_ = read_pulse(p);
            } else {
                for (auto &[key, q] :
                     doc_.fields(p, {"description", "ancestors", "proportions", "start_time"},
                                 "deme defaults")) {
                    if (key == "description") {
                        deme_defaults_.description = Text{description(q), q};
                    } else if (key == "ancestors") {
                        deme_defaults_.ancestors = doc_.names(q);
                    } else if (key == "proportions") {
                        deme_defaults_.proportions = read_proportions(q);
                    } else {
                        deme_defaults_.start_time = read_start_time(q);
                    }
                }
            }
        }
    }

    // Turns a name into an index into model.demes, or fails at the name's place. While demes are
    // being resolved it sees only earlier ones, so ancestors must come first in the document and
    // ancestry cannot form a cycle. Indices stay valid because demes are only ever appended.
    size_t deme_index(const sim::Demography &model, const Text &name, const char *role) const {
        long j = model.find(name.value);
        if (j < 0) {
            doc_.fail(name.place, std::string(role) + " '" + name.value +
                                      "' is not a deme defined before this point");
        }
        return static_cast<size_t>(j);
    }

    static bool valid_identifier(const std::string &s) {
        if (s.empty() || std::isdigit(static_cast<unsigned char>(s[0]))) {
            return false;
        }
        return std::all_of(s.begin(), s.end(), [](char c) {
            // Bytes with the high bit set are accepted, which lets accented and other non-ASCII
            // letters in UTF-8 through without decoding them. So "déme" and "_a1" pass, "2pop" and
            // "a-b" do not. The casts to unsigned char are needed because isalnum is undefined for
            // negative values.
            return std::isalnum(static_cast<unsigned char>(c)) || c == '_' ||
                   (static_cast<unsigned char>(c) & 0x80) != 0;
        });
    }

    // Time runs backwards here, so the older bound comes first: a deme living from 500 to 100 ago
    // prints as (500, 100], and one without ancestors that reaches the present as (inf, 0].
    static std::string interval(const sim::Deme &d) {
        return "(" + format_number(d.start_time) + ", " + format_number(d.end_time()) + "]";
    }

    // Builds one deme and appends it to the model only when every check has passed. Name,
    // ancestors, proportions, start time and epochs are settled in that order because each step
    // uses the results of those before it.
    void resolve_deme(const Place &at, sim::Demography *model) {
        auto f = doc_.fields(
            at,
            {"name", "description", "ancestors", "proportions", "start_time", "epochs", "defaults"},
            "a deme");
        auto field = [&](const char *name) -> const Place * {
            auto it = f.find(name);
            return it == f.end() ? nullptr : &it->second;
        };
        sim::Deme deme;
        if (field("name") == nullptr) {
            doc_.fail(at, "a deme needs a 'name'");
        }
        deme.name = doc_.text(*field("name"));
        if (!valid_identifier(deme.name)) {
            doc_.fail(*field("name"), "'" + deme.name +
                                          "' is not a valid name (letters, digits and _, "
                                          "not starting with a digit)");
        }
        if (model->find(deme.name) >= 0) {
            doc_.fail(*field("name"), "deme '" + deme.name + "' is defined twice");
        }
        // Epoch defaults given inside this deme. They rank between an epoch's own fields and the
        // model-wide epoch defaults.
        std::optional<EpochIn> local_defaults;
        if (const Place *p = field("defaults")) {
            for (auto &[key, q] : doc_.fields(*p, {"epoch"}, "deme defaults")) {
                (void)key;
                local_defaults = read_epoch(q);
            }
        }
        if (const Place *p = field("description")) {
            deme.description = description(*p);
        } else if (deme_defaults_.description) {
            deme.description = deme_defaults_.description->value;
        }
        std::optional<Names> ancestors;
        // A written list replaces the default even when it is empty, so "ancestors: []" is how a
        // root deme opts out of default ancestors.
        if (const Place *p = field("ancestors")) {
            ancestors = doc_.names(*p);
        } else {
            ancestors = deme_defaults_.ancestors;
        }
        // When the list came from defaults this points there, so errors lead to the line that has
        // to change.
        Place ancestors_place = ancestors ? ancestors->place : at;
        if (ancestors) {
            for (size_t j = 0; j < ancestors->value.size(); j++) {
                const std::string &a = ancestors->value[j];
                // The deme is not in the model yet, so the lookup below would call it undefined;
                // this gives the clearer message.
                if (a == deme.name) {
                    doc_.fail(ancestors_place, "a deme cannot be its own ancestor");
                }
                size_t k = deme_index(*model, Text{a, ancestors_place}, "ancestor");
                if (std::find(deme.ancestors.begin(), deme.ancestors.end(), k) !=
                    deme.ancestors.end()) {
                    doc_.fail(ancestors_place, "ancestor '" + a + "' is listed twice");
                }
                deme.ancestors.push_back(k);
            }
        }
        std::optional<Numbers> proportions;
        if (const Place *p = field("proportions")) {
            proportions = read_proportions(*p);
        } else {
            proportions = deme_defaults_.proportions;
        }
        if (proportions) {
            deme.proportions = proportions->value;
        } else if (deme.ancestors.size() == 1) {
            // With one ancestor the whole ancestry comes from it. With none and no proportions
            // given, both lists stay empty and the size check below holds as 0 == 0.
            deme.proportions = {1.0};
        } else if (!deme.ancestors.empty()) {
            doc_.fail(ancestors_place, "a deme with several ancestors needs 'proportions'");
        }
        Place proportions_place = proportions ? proportions->place : ancestors_place;
        // Also catches default proportions that reach a deme without ancestors, or with a
        // different number of them.
        if (deme.proportions.size() != deme.ancestors.size()) {
            doc_.fail(proportions_place,
                      "needs one proportion per ancestor (" +
                          std::to_string(deme.ancestors.size()) + " ancestors, " +
                          std::to_string(deme.proportions.size()) + " proportions)");
        }
        if (!deme.proportions.empty()) {
            double sum = 0;
            for (double x : deme.proportions) {
                sum += x;
            }
            if (std::fabs(sum - 1) > kTolerance) {
                doc_.fail(proportions_place,
                          "proportions must sum to 1, not " + format_number(sum));
            }
        }
        std::optional<Number> start;
        if (const Place *p = field("start_time")) {
            start = read_start_time(*p);
        } else {
            start = deme_defaults_.start_time;
        }
        Place start_place = start ? start->place : at;
        if (start) {
            // Without a written or default start time, a deme with one ancestor begins when that
            // ancestor ends: if the ancestor's last epoch ends at 500, the start is 500. An
            // ancestor that lives to time 0 gives no usable start, since the first epoch must end
            // later than its deme starts. Several ancestors may end at different times, so nothing
            // is assumed for them.
            deme.start_time = start->value;
        } else if (deme.ancestors.size() == 1 && model->demes[deme.ancestors[0]].end_time() > 0) {
            deme.start_time = model->demes[deme.ancestors[0]].end_time();
        } else if (deme.ancestors.empty()) {
            deme.start_time = kInf;
        } else {
            doc_.fail(at, "the start_time of a deme with several ancestors, or with an ancestor "
                          "that lives to the present, must be given");
        }
        // The two must agree: either there are no ancestors and the deme reaches back to infinity,
        // or there are ancestors and a finite time at which it splits from them. The test can fail
        // only for a start time that was written or came from defaults.
        if (std::isinf(deme.start_time) != deme.ancestors.empty()) {
            doc_.fail(start_place, deme.ancestors.empty()
                                       ? "a deme without ancestors must start at infinity"
                                       : "a deme with ancestors must start at a finite time");
        }
        for (size_t k : deme.ancestors) {
            const sim::Deme &a = model->demes[k];
            // Every ancestor has to be alive at the moment the deme branches off, or there would
            // be no population to descend from.
            if (!a.exists_at(deme.start_time)) {
                doc_.fail(start_place, "start time " + format_number(deme.start_time) +
                                           " is outside the lifetime " + interval(a) +
                                           " of ancestor '" + a.name + "'");
            }
        }
        std::vector<Place> epochs;
        Place epochs_place = field("epochs") ? *field("epochs") : at;
        if (field("epochs") != nullptr) {
            epochs = doc_.items(epochs_place);
            if (epochs.empty()) {
                doc_.fail(epochs_place, "a deme needs at least one epoch");
            }
        }
        std::vector<EpochIn> in;
        if (epochs.empty()) {
            // Leaving out 'epochs' means one epoch made entirely of defaults. The blank entry
            // takes the deme's node and an invented path, so that messages about it still have a
            // position. A written but empty list was refused above.
            EpochIn blank;
            blank.place = Place{at.node, at.path + ".epochs"};
            in.push_back(blank);
        }
        for (const Place &e : epochs) {
            in.push_back(read_epoch(e));
        }
        const EpochIn empty;
        const EpochIn &top = epoch_defaults_ ? *epoch_defaults_ : empty;
        const EpochIn &mine = local_defaults ? *local_defaults : empty;
        // The older bound of the epoch being read: the deme's start time for the first, then the
        // end of the one before. Epochs therefore join without gaps and need no start time of
        // their own.
        double previous_end = deme.start_time;
        for (size_t j = 0; j < in.size(); j++) {
            const EpochIn &e = in[j];
            // The epoch's own value wins, then the deme's epoch default, then the model's. With
            // end times of 200, 100 and 50 in those places the result is 200; without the first it
            // is 100.
            auto end = pick(e.end_time, pick(mine.end_time, top.end_time));
            auto start_size = pick(e.start_size, pick(mine.start_size, top.start_size));
            auto end_size = pick(e.end_size, pick(mine.end_size, top.end_size));
            auto size_function = pick(e.size_function, pick(mine.size_function, top.size_function));
            auto cloning = pick(e.cloning_rate, pick(mine.cloning_rate, top.cloning_rate));
            auto selfing = pick(e.selfing_rate, pick(mine.selfing_rate, top.selfing_rate));
            sim::DemeEpoch epoch;
            if (end) {
                // A default end_time reaches the last epoch too; 0, the present, is used only if
                // no level gives one.
                epoch.end_time = end->value;
            } else if (j + 1 == in.size()) {
                epoch.end_time = 0;
            } else {
                doc_.fail(e.place, "every epoch but the last needs an end_time");
            }
            const Place &end_place = end ? end->place : e.place;
            // Strict, so an epoch of zero length is refused. This also stops two epochs of one
            // deme from both inheriting the same default end_time of 100: the second would need
            // 100 < 100.
            if (!(epoch.end_time < previous_end)) {
                doc_.fail(
                    end_place,
                    "end_time " + format_number(epoch.end_time) + " must be more recent than " +
                        (j == 0 ? "the deme's start_time " : "the previous epoch's end_time ") +
                        format_number(previous_end));
            }
            if (!start_size && !end_size) {
                if (j == 0) {
                    doc_.fail(e.place, "the first epoch needs a start_size or an end_size");
                }
                // With no size written and none from defaults, the epoch carries on at the size
                // where the previous one ended. back() is that previous epoch: j is above 0 here,
                // and each epoch is appended at the end of its turn.
                start_size = Number{deme.epochs.back().end_size, e.place};
            }
            epoch.start_size = start_size ? start_size->value : end_size->value;
            epoch.end_size = end_size ? end_size->value : epoch.start_size;
            // Left unsaid, the function follows from the sizes: 1000 to 1000 is constant, 1000 to
            // 5000 exponential.
            std::string function = size_function                        ? size_function->value
                                   : epoch.start_size == epoch.end_size ? "constant"
                                                                        : "exponential";
            const Place &function_place = size_function ? size_function->place : e.place;
            if (function == "constant") {
                if (epoch.start_size != epoch.end_size) {
                    doc_.fail(function_place, "a constant epoch needs start_size == end_size");
                }
            } else if (function == "exponential") {
                // An epoch called exponential whose sizes are equal has a growth rate of zero, so
                // it is stored as a flat one.
                epoch.exponential = epoch.start_size != epoch.end_size;
            } else {
                doc_.fail(function_place, "size_function '" + function +
                                              "' cannot be simulated (constant or exponential)");
            }
            // Change at an exponential rate over infinite time has no finite rate. The word itself
            // is refused here, even if the two sizes are equal.
            if (std::isinf(previous_end) && function != "constant") {
                doc_.fail(function_place, "an epoch reaching back to infinity must be constant");
            }
            if (std::isinf(previous_end) && epoch.start_size != epoch.end_size) {
                doc_.fail(e.place,
                          "an epoch reaching back to infinity needs start_size == end_size");
            }
            // The coalescent has no place for these; refusing is better than a silently
            // different model.
            if (cloning && cloning->value != 0) {
                doc_.fail(cloning->place, "cloning is not supported by this simulator");
            }
            if (selfing && selfing->value != 0) {
                doc_.fail(selfing->place, "selfing is not supported by this simulator");
            }
            previous_end = epoch.end_time;
            deme.epochs.push_back(epoch);
        }
        model->demes.push_back(std::move(deme));
    }

    void resolve_migration(const MigrationIn &m, const Place &at, sim::Demography *model) const {
        // Without defaults this binds to an empty temporary, which the const reference keeps alive
        // to the end of the function. resolve_pulse does the same.
        const MigrationIn &d = migration_defaults_ ? *migration_defaults_ : MigrationIn{};
        auto rate = pick(m.rate, d.rate);
        auto source = pick(m.source, d.source);
        auto dest = pick(m.dest, d.dest);
        auto demes = pick(m.demes, d.demes);
        auto start = pick(m.start_time, d.start_time);
        auto end = pick(m.end_time, d.end_time);
        if (!rate) {
            doc_.fail(at, "a migration needs a 'rate'");
        }
        std::vector<std::pair<size_t, size_t>> pairs;
        // Judged after defaults are merged, so a 'demes' list from defaults next to a written
        // source and dest counts as giving both forms and is refused.
        if (!demes && source && dest) {
            size_t s = deme_index(*model, *source, "source");
            size_t t = deme_index(*model, *dest, "dest");
            if (s == t) {
                doc_.fail(dest->place, "source and dest must differ");
            }
            pairs.emplace_back(s, t);
        } else if (demes && !source && !dest) {
            if (demes->value.size() < 2) {
                doc_.fail(demes->place, "symmetric migration needs at least two demes");
            }
            std::vector<size_t> ids;
            for (const std::string &name : demes->value) {
                size_t k = deme_index(*model, Text{name, demes->place}, "deme");
                if (std::find(ids.begin(), ids.end(), k) != ids.end()) {
                    doc_.fail(demes->place, "deme '" + name + "' is listed twice");
                }
                ids.push_back(k);
            }
            // Each unordered pair gives one migration in either direction: three demes make 3
            // pairs and 6 entries, all with the same rate.
            for (size_t a = 0; a < ids.size(); a++) {
                for (size_t b = a + 1; b < ids.size(); b++) {
                    pairs.emplace_back(ids[a], ids[b]);
                    pairs.emplace_back(ids[b], ids[a]);
                }
            }
        } else {
            doc_.fail(at, "a migration has either 'source' and 'dest' or 'demes'");
        }
        for (auto [s, t] : pairs) {
            const sim::Deme &a = model->demes[s];
            const sim::Deme &b = model->demes[t];
            sim::DemeMigration out;
            out.source = s;
            out.dest = t;
            out.rate = rate->value;
            // Missing bounds default to the time both demes are alive. For (inf, 0] and (500, 100]
            // that is min(inf, 500) = 500 down to max(0, 100) = 100.
            out.start_time = start ? start->value : std::min(a.start_time, b.start_time);
            out.end_time = end ? end->value : std::max(a.end_time(), b.end_time());
            const Place &start_place = start ? start->place : at;
            const Place &end_place = end ? end->place : at;
            // Both bounds must lie within both lifetimes, ends included. This applies to the
            // defaults above as well, so demes living (1000, 600] and (500, 0] are refused here:
            // the start of 500 is later than the first one's end.
            for (const sim::Deme *x : {&a, &b}) {
                const char *role = x == &a ? "source" : "dest";
                if (!(out.start_time <= x->start_time && out.start_time >= x->end_time())) {
                    doc_.fail(start_place, "migration start time " + format_number(out.start_time) +
                                               " is outside the lifetime " + interval(*x) + " of " +
                                               role + " '" + x->name + "'");
                }
                if (!(out.end_time <= x->start_time && out.end_time >= x->end_time())) {
                    doc_.fail(end_place, "migration end time " + format_number(out.end_time) +
                                             " is outside the lifetime " + interval(*x) + " of " +
                                             role + " '" + x->name + "'");
                }
            }
            // Demes that merely touch pass the checks above and are caught here: (1000, 500] and
            // (500, 0] give a start and an end of 500, an interval of no length.
            if (!(out.start_time > out.end_time)) {
                doc_.fail(start ? start_place : end_place,
                          "start_time " + format_number(out.start_time) +
                              " must be older than end_time " + format_number(out.end_time) +
                              " (the demes may not live together)");
            }
            // Pushed together with the migration itself, so entry i in both lists belongs to the
            // same migration; check_migrations depends on that.
            migration_places_.push_back(at);
            model->migrations.push_back(out);
        }
    }

    // Rates into one deme may overlap in time only between different sources, and sum to at
    // most one.
    void check_migrations(const sim::Demography &model) const {
        const auto &ms = model.migrations;
        for (size_t i = 0; i < ms.size(); i++) {
            for (size_t j = 0; j < i; j++) {
                // Two intervals overlap when each starts before the other has ended, going back in
                // time. 1000 to 500 and 500 to 0 only touch, since 500 > 500 is false, so a rate
                // may change at 500 by writing two migrations.
                if (ms[i].source == ms[j].source && ms[i].dest == ms[j].dest &&
                    ms[i].start_time > ms[j].end_time && ms[j].start_time > ms[i].end_time) {
                    doc_.fail(migration_places_[i], "overlaps an earlier migration from '" +
                                                        model.demes[ms[i].source].name + "' to '" +
                                                        model.demes[ms[i].dest].name + "'");
                }
            }
            // Sums change only where an interval ends, so looking just after each end is enough.
            double t = ms[i].end_time;
            // Includes migration i itself. Take 0.6 from 1000 to 0 and 0.5 from 500 to 200 into
            // the same deme: at t = 0 the sum is 0.6, at t = 200 it is 1.1, and the second
            // migration is reported.
            double sum = 0;
            for (const auto &m : ms) {
                if (m.dest == ms[i].dest && m.end_time <= t && t < m.start_time) {
                    sum += m.rate;
                }
            }
            if (sum > 1 + kTolerance) {
                doc_.fail(migration_places_[i], "migration rates into '" +
                                                    model.demes[ms[i].dest].name +
                                                    "' sum to more than 1");
            }
        }
    }

    // Unlike a migration, a pulse needs all four fields once defaults are merged; nothing is
    // worked out from the demes. The first missing one is named in the error.
    void resolve_pulse(const PulseIn &q, sim::Demography *model) const {
        const PulseIn &d = pulse_defaults_ ? *pulse_defaults_ : PulseIn{};
        auto sources = pick(q.sources, d.sources);
        auto dest = pick(q.dest, d.dest);
        auto time = pick(q.time, d.time);
        auto proportions = pick(q.proportions, d.proportions);
        const char *missing = !sources       ? "sources"
                              : !dest        ? "dest"
                              : !time        ? "time"
                              : !proportions ? "proportions"
                                             : nullptr;
        if (missing != nullptr) {
            doc_.fail(q.place, std::string("a pulse needs '") + missing + "'");
        }
        sim::DemePulse out;
        out.time = time->value;
        out.dest = deme_index(*model, *dest, "dest");
        const sim::Deme &to = model->demes[out.dest];
        // The dest may receive a pulse at the very time it starts but not at the time it ends: for
        // a deme living from 500 to 100, a time of 500 passes and 100 fails.
        if (!(out.time <= to.start_time && out.time > to.end_time())) {
            doc_.fail(time->place, "pulse time " + format_number(out.time) +
                                       " is outside the lifetime " + interval(to) + " of dest '" +
                                       to.name + "'");
        }
        if (sources->value.empty()) {
            doc_.fail(sources->place, "a pulse needs at least one source");
        }
        for (const std::string &name : sources->value) {
            size_t k = deme_index(*model, Text{name, sources->place}, "source");
            if (k == out.dest) {
                doc_.fail(sources->place, "the dest cannot also be a source");
            }
            if (std::find(out.sources.begin(), out.sources.end(), k) != out.sources.end()) {
                doc_.fail(sources->place, "source '" + name + "' is listed twice");
            }
            const sim::Deme &from = model->demes[k];
            if (!from.exists_at(out.time)) {
                doc_.fail(time->place, "pulse time " + format_number(out.time) +
                                           " is outside the lifetime " + interval(from) +
                                           " of source '" + from.name + "'");
            }
            out.sources.push_back(k);
        }
        out.proportions = proportions->value;
        // Checked after the loop, when out.sources is complete; sources and proportions are
        // matched by position.
        if (out.proportions.size() != out.sources.size()) {
            doc_.fail(proportions->place, "needs one proportion per source");
        }
        double sum = 0;
        for (double x : out.proportions) {
            sum += x;
        }
        // The sum may be below 1, in which case the rest of the dest's ancestry remains its own.
        // It is therefore an upper limit only, unlike the proportions of a deme's ancestors, which
        // must make up the whole.
        if (sum > 1 + kTolerance) {
            doc_.fail(proportions->place, "proportions sum to more than 1");
        }
        model->pulses.push_back(out);
    }

    // Borrowed; the Document, and the libyaml document behind it, must outlive the Resolver.
    const Document &doc_;
    std::optional<EpochIn> epoch_defaults_;
    std::optional<MigrationIn> migration_defaults_;
    std::optional<PulseIn> pulse_defaults_;
    DemeDefaultsIn deme_defaults_;
    // The place of each entry in model.migrations, by the same index, for errors found after all
    // are read. Mutable because resolve_migration, a const method, appends to it.
    mutable std::vector<Place> migration_places_;
};

// Loads the text, resolves it and turns exceptions into return codes. It gives 0 on success, and
// *out is replaced only then; after any failure the caller's model is as it was. The message in
// *error is set for a faulty document but not when memory runs out, and error must not be null.
int parse(const char *text, size_t length, const std::string &name, sim::Demography *out,
          std::string *error) {
    yaml_parser_t parser;
    if (!yaml_parser_initialize(&parser)) {
        return RMX_ERR_NO_MEMORY;
    }
    // libyaml keeps the pointer and does not copy the text, so the text has to stay in place until
    // loading is done.
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char *>(text), length);
    yaml_document_t doc;
    if (!yaml_parser_load(&parser, &doc)) {
        *error = name + ":" + std::to_string(parser.problem_mark.line + 1) + ":" +
                 std::to_string(parser.problem_mark.column + 1) +
                 ": not valid YAML: " + (parser.problem != nullptr ? parser.problem : "unreadable");
        // The context says what libyaml was reading when it met the problem and may be absent.
        if (parser.context != nullptr) {
            *error += std::string(" (") + parser.context + ")";
        }
        yaml_parser_delete(&parser);
        return parser.error == YAML_MEMORY_ERROR ? RMX_ERR_NO_MEMORY : RMX_ERR_FILE_FORMAT;
    }
    int ret = 0;
    try {
        // Filled locally and moved out at the end, because run() writes to its model as it goes
        // and may throw halfway.
        sim::Demography model;
        Document d(&doc, name);
        Resolver(d).run(&model);
        *out = std::move(model);
    } catch (const ModelError &e) {
        *error = e.message;
        // Both exceptions are caught here, and not left to the caller, so that control reaches the
        // two delete calls below.
        ret = RMX_ERR_FILE_FORMAT;
    } catch (const std::bad_alloc &) {
        ret = RMX_ERR_NO_MEMORY;
    }
    yaml_document_delete(&doc);
    yaml_parser_delete(&parser);
    return ret;
}

} // namespace

// Replaces *text with the whole content of the file, unchanged byte for byte. None of the pointers
// may be null. After a read error *text may hold the part read so far.
int sim::read_text_file(const char *path, std::string *text, std::string *error) {
    std::FILE *f = std::fopen(path, "rb");
    if (f == nullptr) {
        *error = std::string(path) + ": " + std::strerror(errno);
        return RMX_ERR_IO;
    }
    text->clear();
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        text->append(buf, n);
    }
    // fread returns 0 at the end of the file and on an error alike, so the stream has to be asked,
    // and before fclose makes it unusable.
    bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) {
        *error = std::string(path) + ": read error";
        return RMX_ERR_IO;
    }
    return 0;
}

// Position of the deme in demes, or -1. A linear search that returns the first match; the resolver
// refuses repeated names, so in a model it built there is only one.
long sim::Demography::find(const std::string &name) const {
    for (size_t j = 0; j < demes.size(); j++) {
        if (demes[j].name == name) {
            return static_cast<long>(j);
        }
    }
    return -1;
}

// A null text counts as empty, with length ignored, and ends in the error "the document is empty".
// A null name becomes "model" in messages, and a null error discards them.
int sim::parse_demes(const char *text, size_t length, const char *name, Demography *out,
                     std::string *error) {
    std::string ignored;
    try {
        return parse(text != nullptr ? text : "", text != nullptr ? length : 0,
                     name != nullptr ? name : "model", out, error != nullptr ? error : &ignored);
    } catch (const std::bad_alloc &) {
        // Reached when memory runs out outside the inner try in parse(), for example while the
        // name is copied or a YAML error message is put together.
        return RMX_ERR_NO_MEMORY;
    }
}

int sim::read_demes(const char *path, Demography *out, std::string *error) {
    std::string ignored;
    // Redirected once at the top, because both functions called below write through error without
    // testing it.
    if (error == nullptr) {
        error = &ignored;
    }
    if (path == nullptr) {
        *error = "no model file";
        return RMX_ERR_BAD_PARAM_VALUE;
    }
    try {
        std::string text;
        int ret = read_text_file(path, &text, error);
        if (ret != 0) {
            return ret;
        }
        // The path doubles as the document name, so messages start with the file the user gave.
        return parse(text.data(), text.size(), path, out, error);
    } catch (const std::bad_alloc &) {
        return RMX_ERR_NO_MEMORY;
    }
}
