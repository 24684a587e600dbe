#include "handles.h"

#include <cstdlib>
#include <string>

#include "RcppRamix.h"

namespace rcppramix {
namespace {

// Tags tell the two kinds of handle apart; the R side cannot, since both are plain external
// pointers to it.
SEXP treeseq_tag() {
    static SEXP tag = Rf_install("RcppRamix_treeseq");
    return tag;
}

SEXP tables_tag() {
    static SEXP tag = Rf_install("RcppRamix_table_collection");
    return tag;
}

const char *kind_of_tag(SEXP tag) {
    if (tag == treeseq_tag()) {
        return "a tree sequence handle";
    }
    if (tag == tables_tag()) {
        return "a table collection handle";
    }
    return "an external pointer of another kind";
}

template <class T> T *object_of(SEXP handle, const char *operation, SEXP tag, const char *wanted) {
    // The glue library's own checks and messages: not an external pointer, or a null address.
    Rcpp::XPtr<T> pointer(handle);
    T *object = pointer.checked_get();
    if (R_ExternalPtrTag(handle) != tag) {
        Rcpp::stop("%s expects %s, not %s", operation, wanted,
                   kind_of_tag(R_ExternalPtrTag(handle)));
    }
    return object;
}

} // namespace

void raise_library_error(int code) {
    throw Rcpp::exception(rmx_strerror(code));
}

void bug_detected(const char *unit, int line) {
    Rcpp::stop("Bug detected in %s at line %d. %s", unit, line, RMX_BUG_REPORT_TEXT);
}

rmx_treeseq_t *treeseq_of(SEXP handle, const char *operation) {
    return object_of<rmx_treeseq_t>(handle, operation, treeseq_tag(), "a tree sequence handle");
}

rmx_table_collection_t *tables_of(SEXP handle, const char *operation) {
    return object_of<rmx_table_collection_t>(handle, operation, tables_tag(),
                                             "a table collection handle");
}

const rmx_table_collection_t *collection_of(SEXP handle, const char *operation) {
    if (TYPEOF(handle) == EXTPTRSXP && R_ExternalPtrTag(handle) == treeseq_tag()) {
        return treeseq_of(handle, operation)->tables;
    }
    return tables_of(handle, operation);
}

SEXP new_handle(bool treeseq, int (*fill)(void *object, void *context), void *context) {
    // The external pointer and its finalizer come first, with a null address, so that an R
    // allocation failure cannot strand a filled object; the finalizer ignores a null address.
    Rcpp::Shield<SEXP> handle(
        R_MakeExternalPtr(nullptr, treeseq ? treeseq_tag() : tables_tag(), R_NilValue));
    R_RegisterCFinalizerEx(handle, treeseq ? ts_ptr_finalizer : tc_ptr_finalizer, TRUE);

    void *object = std::calloc(1, treeseq ? sizeof(rmx_treeseq_t) : sizeof(rmx_table_collection_t));
    if (object == nullptr) {
        raise_library_error(RMX_ERR_NO_MEMORY);
    }
    int code = fill(object, context);
    if (code != 0) {
        std::string message = rmx_strerror(code);
        if (treeseq) {
            rmx_treeseq_free(static_cast<rmx_treeseq_t *>(object));
        } else {
            rmx_table_collection_free(static_cast<rmx_table_collection_t *>(object));
        }
        std::free(object);
        throw Rcpp::exception(message.c_str());
    }
    R_SetExternalPtrAddr(handle, object);
    return handle;
}

} // namespace rcppramix

// The address is cleared before the object is freed, so no operation can ever reach a
// half-freed object through another copy of the handle.
void ts_ptr_finalizer(SEXP handle) {
    if (TYPEOF(handle) != EXTPTRSXP) {
        return;
    }
    auto *treeseq = static_cast<rmx_treeseq_t *>(R_ExternalPtrAddr(handle));
    if (treeseq == nullptr) {
        return;
    }
    R_ClearExternalPtr(handle);
    rmx_treeseq_free(treeseq);
    std::free(treeseq);
}

void tc_ptr_finalizer(SEXP handle) {
    if (TYPEOF(handle) != EXTPTRSXP) {
        return;
    }
    auto *tables = static_cast<rmx_table_collection_t *>(R_ExternalPtrAddr(handle));
    if (tables == nullptr) {
        return;
    }
    R_ClearExternalPtr(handle);
    rmx_table_collection_free(tables);
    std::free(tables);
}
