// The processing log: one entry per analysis step, and appending an entry.
#include "tolvane.h"

namespace tolvane {

namespace {
const char* const entry_names[] = {"step", "time", "n_cells", "n_genes",
                                   "params"};
const int entry_length = sizeof(entry_names) / sizeof(entry_names[0]);
SEXP entry_name_cache = NULL;
}  // namespace

Rcpp::List build_log_entry(const Rcpp::String& step, int n_cells,
                           int n_genes, const Rcpp::List& params) {
    // first, so that a failure here leaves nothing behind
    const std::string time = current_time_text();

    Rcpp::Shield<SEXP> entry(Rf_allocVector(VECSXP, entry_length));
    Rcpp::Shield<SEXP> names(
        new_names(&entry_name_cache, entry_names, entry_length, entry_length));
    SET_VECTOR_ELT(entry, 0, Rf_ScalarString(step.get_sexp()));
    SET_VECTOR_ELT(entry, 1, Rf_mkString(time.c_str()));
    SET_VECTOR_ELT(entry, 2, Rf_ScalarInteger(n_cells));
    SET_VECTOR_ELT(entry, 3, Rf_ScalarInteger(n_genes));
    SET_VECTOR_ELT(entry, 4, params);
    Rf_setAttrib(entry, R_NamesSymbol, names);
    return Rcpp::List(entry);
}

Rcpp::List append_log_entry(const Rcpp::List& log, const Rcpp::List& entry) {
    // one list of exactly n + 1 elements; the elements are shared, not copied
    const R_xlen_t n = Rf_xlength(log);
    Rcpp::Shield<SEXP> out(Rf_allocVector(VECSXP, n + 1));
    if (ALTREP(log)) {
        for (R_xlen_t i = 0; i < n; ++i)
            SET_VECTOR_ELT(out, i, VECTOR_ELT(log, i));
    } else {
        // reading the element pointers directly saves a checked call per
        // element; the writes still go through SET_VECTOR_ELT
        const SEXP* elements = static_cast<const SEXP*>(DATAPTR_RO(log));
        for (R_xlen_t i = 0; i < n; ++i) SET_VECTOR_ELT(out, i, elements[i]);
    }
    SET_VECTOR_ELT(out, n, entry);
    return Rcpp::List(out);
}

}  // namespace tolvane
