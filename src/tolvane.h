// Shared declarations of the Tolvane library: the workers behind the four
// .Call routines, the current-time text, and the helper that runs
// interpreter code so that its long jumps unwind C++ frames properly.
#ifndef TOLVANE_H
#define TOLVANE_H

#include <Rcpp.h>

#include <string>
#include <type_traits>

namespace tolvane {

// Runs fn(), which may call into the interpreter (evaluate, look up, coerce,
// warn), under R_UnwindProtect. A long jump out of fn() (error, interrupt,
// handler exit, restart) stops at this frame and is rethrown as
// Rcpp::LongjumpException carrying the continuation token, so the C++ frames
// in between unwind and release what they hold; the call boundary resumes
// the jump once nothing is owned any more. fn() must not throw, and its
// result is unprotected once this returns.
template <typename Fn>
inline SEXP unwind_protect(Fn&& fn) {
    typedef typename std::remove_reference<Fn>::type Body;
    return Rcpp::unwindProtect(
        [](void* data) -> SEXP { return (*static_cast<Body*>(data))(); },
        static_cast<void*>(&fn));
}

// The value as an argument expression of a constructed call: the value
// itself when it evaluates to itself, quote(value) otherwise, so that a
// symbol, call or promise handed over as data is never evaluated.
SEXP as_argument(SEXP value);

// A new character vector of the given length whose first n elements are
// the n names. The name strings are made on first use and kept, in *cache
// (which must start as NULL), for the library's lifetime: they are the same
// every time, and making them is a visible part of a call's cost.
SEXP new_names(SEXP* cache, const char* const* names, int n, R_xlen_t length);

// Raises the R warning message (formatted already) with the call of the R
// function that made the .Call, as a native routine's warning names it.
// Runs under unwind_protect(): a handler or option that turns the warning
// into a jump leaves as Rcpp::LongjumpException.
void warn_from_caller(const char* message);

// The interpreter's own translation of one of its message texts.
const char* interpreter_text(const char* text);

// as.character(Sys.time()) as the interpreter in the calling session
// computes it, both functions looked up from the global environment.
std::string current_time_text();

// The dataset record.
Rcpp::List build_folvex(
    const Rcpp::String& object_id, const Rcpp::String& rds_self,
    const Rcpp::String& animal_id, const Rcpp::String& species,
    const Rcpp::String& sex, const Rcpp::String& age,
    const Rcpp::String& condition, const Rcpp::String& tissue,
    const Rcpp::String& project, const Rcpp::String& researcher,
    const Rcpp::String& date, const Rcpp::String& notes,
    const Rcpp::String& parent_id, const Rcpp::String& rds_parent,
    const Rcpp::CharacterVector& lineage,
    const Rcpp::CharacterVector& children,
    const Rcpp::CharacterVector& rds_children,
    const Rcpp::CharacterVector& extra_keys,
    const Rcpp::CharacterVector& extra_values);

bool validate_folvex(const Rcpp::List& record);

// The processing log.
Rcpp::List build_log_entry(const Rcpp::String& step, int n_cells,
                           int n_genes, const Rcpp::List& params);

Rcpp::List append_log_entry(const Rcpp::List& log, const Rcpp::List& entry);

}  // namespace tolvane

#endif
