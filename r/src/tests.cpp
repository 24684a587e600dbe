// Diagnostic source of the bindings: each entry point provokes one failure path on demand.
#include "RcppRamix.h"
#include "handles.h"

namespace {

// Takes the node table's flags and time columns away for the duration of a conversion and
// puts them back however the conversion ends.
class NodeColumnsRemoved {
  public:
    explicit NodeColumnsRemoved(rmx_node_table_t &nodes)
        : nodes_(nodes), flags_(nodes.flags), time_(nodes.time) {
        nodes_.flags = nullptr;
        nodes_.time = nullptr;
    }
    ~NodeColumnsRemoved() {
        nodes_.flags = flags_;
        nodes_.time = time_;
    }
    NodeColumnsRemoved(const NodeColumnsRemoved &) = delete;
    NodeColumnsRemoved &operator=(const NodeColumnsRemoved &) = delete;

  private:
    rmx_node_table_t &nodes_;
    rmx_flags_t *flags_;
    double *time_;
};

} // namespace

void test_rmx_bug_assert_c() {
    RcppRamix_bug_assert_c();
}

void test_rmx_bug_assert_cpp() {
    RCPPRAMIX_BUG_ASSERT("tests", false);
}

void test_rmx_trace_error_c() {
    RcppRamix_trace_error_c();
}

void test_rmx_trace_error_cpp() {
    (void)rmx_trace_error(RMX_ERR_GENERIC);
}

// A node table without its flags and time columns cannot be copied: the copy's column append
// refuses them with RMX_ERR_BAD_PARAM_VALUE. The columns are back before the error leaves.
SEXP test_ts_ptr_to_tc_ptr_forced_error(SEXP ts) {
    rmx_treeseq_t *treeseq = rcppramix::treeseq_of(ts, "test_ts_ptr_to_tc_ptr_forced_error");
    NodeColumnsRemoved removed(treeseq->tables->nodes);
    return ts_ptr_to_tc_ptr(ts, 0);
}

SEXP test_tc_ptr_to_ts_ptr_forced_error(SEXP tc) {
    rmx_table_collection_t *tables = rcppramix::tables_of(tc, "test_tc_ptr_to_ts_ptr_forced_error");
    NodeColumnsRemoved removed(tables->nodes);
    return tc_ptr_to_ts_ptr(tc, 0);
}
