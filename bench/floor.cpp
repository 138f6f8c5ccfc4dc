// The floor of a routine call: a .Call that enters and leaves Rcpp's
// random-number scope and does nothing else.
#include <Rcpp.h>

extern "C" SEXP tolvane_bench_floor() {
    Rcpp::internal::enterRNGScope();
    Rcpp::internal::exitRNGScope();
    return R_NilValue;
}

// The same with build_folvex's nineteen arguments, which the interpreter
// evaluates and passes whatever the routine does with them.
extern "C" SEXP tolvane_bench_floor19(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                                      SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                                      SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                                      SEXP) {
    Rcpp::internal::enterRNGScope();
    Rcpp::internal::exitRNGScope();
    return R_NilValue;
}
