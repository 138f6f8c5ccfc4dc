// The library's face towards the interpreter: the routine table, argument
// conversion, the translation of failures into R conditions, and the
// current-time text.
//
// Rule of the unit: an interpreter long jump never crosses a C++ frame that
// owns something. Interpreter code that can leave non-locally runs through
// unwind_protect(); the RNG scope is entered before anything is owned and
// left after every holder is gone; the final stop() or resumed jump happens
// once the call's C++ objects have all been destroyed.
#include "tolvane.h"

#include <R_ext/Rdynload.h>
#include <R_ext/Visibility.h>

#include <typeinfo>

using Rcpp::CharacterVector;
using Rcpp::List;
using Rcpp::String;

namespace tolvane {

SEXP as_argument(SEXP value) {
    switch (TYPEOF(value)) {
    case SYMSXP:
    case LANGSXP:
    case PROMSXP:
    case DOTSXP:
    case BCODESXP: {
        // base's own quote, whatever the search path holds
        SEXP quote = Rf_findVarInFrame(R_BaseEnv, Rf_install("quote"));
        return Rf_lang2(quote, value);
    }
    default:
        return value;
    }
}

SEXP new_names(SEXP* cache, const char* const* names, int n, R_xlen_t length) {
    if (*cache == NULL) {
        // an allocation error can only leave the cache empty, never half made
        SEXP made = PROTECT(Rf_allocVector(STRSXP, n));
        for (int i = 0; i < n; ++i) SET_STRING_ELT(made, i, Rf_mkChar(names[i]));
        R_PreserveObject(made);
        UNPROTECT(1);
        *cache = made;
    }
    SEXP out = Rf_allocVector(STRSXP, length);
    for (int i = 0; i < n; ++i) SET_STRING_ELT(out, i, STRING_ELT(*cache, i));
    return out;
}

std::string current_time_text() {
    auto evaluate = [] {
        SEXP as_character =
            PROTECT(Rf_findFun(Rf_install("as.character"), R_GlobalEnv));
        SEXP sys_time = PROTECT(Rf_findFun(Rf_install("Sys.time"), R_GlobalEnv));
        SEXP time_call = PROTECT(Rf_lang1(sys_time));
        SEXP now = PROTECT(Rf_eval(time_call, R_GlobalEnv));
        // the value itself is the argument: Sys.time runs exactly once
        SEXP text_call = PROTECT(
            Rf_lcons(as_character, Rf_cons(as_argument(now), R_NilValue)));
        SEXP text = Rf_eval(text_call, R_GlobalEnv);
        UNPROTECT(5);
        return text;
    };
    Rcpp::Shield<SEXP> text(unwind_protect(evaluate));
    if (TYPEOF(text) == CHARSXP) return R_CHAR(text);
    if (Rf_isString(text) && Rf_xlength(text) == 1)
        return R_CHAR(STRING_ELT(text, 0));
    throw Rcpp::not_compatible(
        "Expecting a single string value: [type=%s; extent=%i].",
        Rf_type2char(TYPEOF(text)), Rf_xlength(text));
}

}  // namespace tolvane

namespace {

using tolvane::unwind_protect;

// Evaluates a call of the interpreter's while a failure is being reported.
// A failure inside it (a masking definition that errors, say) must not
// replace the report, so its jump is dropped and the value is NULL.
SEXP eval_or_null(SEXP call) {
    try {
        return unwind_protect([call] { return Rf_eval(call, R_GlobalEnv); });
    } catch (Rcpp::LongjumpException& jump) {
        R_ReleaseObject(jump.token);
        return R_NilValue;
    }
}

// The call a condition reports: the next-to-last entry of sys.calls() as
// evaluated in the global environment, its only entry when it has one, and
// NULL when it is empty or is not a list of calls.
SEXP last_call() {
    SEXP expr = PROTECT(Rf_lang1(Rf_install("sys.calls")));
    SEXP calls = PROTECT(eval_or_null(expr));
    SEXP call = R_NilValue;
    const R_xlen_t n = Rf_xlength(calls);
    const R_xlen_t pick = n >= 2 ? n - 2 : 0;
    if (TYPEOF(calls) == LISTSXP && n > 0) {
        call = CAR(Rf_nthcdr(calls, static_cast<int>(pick)));
    } else if (TYPEOF(calls) == VECSXP && n > 0) {
        call = VECTOR_ELT(calls, pick);
    }
    UNPROTECT(2);
    return TYPEOF(call) == LANGSXP ? call : R_NilValue;
}

SEXP error_condition(const std::exception& ex, bool include_call) {
    SEXP call = PROTECT(include_call ? last_call() : R_NilValue);
    SEXP cppstack =
        PROTECT(include_call ? rcpp_get_stack_trace() : R_NilValue);
    SEXP classes = PROTECT(get_exception_classes(demangle(typeid(ex).name())));
    SEXP condition = make_condition(ex.what(), call, cppstack, classes);
    UNPROTECT(3);
    PROTECT(condition);
    rcpp_set_stack_trace(R_NilValue);
    UNPROTECT(1);
    return condition;
}

SEXP try_error() {
    const char* text = "c++ exception (unknown reason)";
    SEXP message = PROTECT(Rf_mkString(text));
    SEXP expr = PROTECT(Rf_lang2(Rf_install("simpleError"), message));
    SEXP condition = PROTECT(eval_or_null(expr));
    SEXP error = PROTECT(Rf_mkString(text));
    Rf_setAttrib(error, R_ClassSymbol, PROTECT(Rf_mkString("try-error")));
    if (condition != R_NilValue)
        Rf_setAttrib(error, Rf_install("condition"), condition);
    UNPROTECT(5);
    return error;
}

// One .Call from entry to return. body() converts the arguments, calls the
// worker and returns the holder of its result; everything it owns is gone
// when it returns or throws.
template <typename Body>
SEXP run_routine(SEXP stop_sym, Body&& body) {
    enum { returned, interrupted, jumped, failed } outcome = returned;
    int nprot = 0;
    SEXP value = R_NilValue;  // the result, the jump token or the condition

    Rcpp::internal::enterRNGScope();
    try {
        auto held = body();
        value = PROTECT(static_cast<SEXP>(held));
        ++nprot;
    } catch (Rcpp::internal::InterruptedException&) {
        outcome = interrupted;
    } catch (Rcpp::LongjumpException& jump) {
        outcome = jumped;
        value = PROTECT(jump.token);
        ++nprot;
        R_ReleaseObject(jump.token);
    } catch (Rcpp::exception& ex) {
        outcome = failed;
        ex.copy_stack_trace_to_r();
        value = PROTECT(error_condition(ex, ex.include_call()));
        ++nprot;
    } catch (std::exception& ex) {
        outcome = failed;
        value = PROTECT(error_condition(ex, true));
        ++nprot;
    } catch (...) {
        outcome = failed;
        value = PROTECT(try_error());
        ++nprot;
    }
    Rcpp::internal::exitRNGScope();

    switch (outcome) {
    case returned:
        break;
    case interrupted:
        Rf_onintr();
        value = R_NilValue;
        break;
    case jumped:
        R_ContinueUnwind(value);
        break;
    case failed: {
        SEXP expr = PROTECT(Rf_lang2(stop_sym, value));
        ++nprot;
        Rf_eval(expr, R_BaseEnv);
        value = R_NilValue;
        break;
    }
    }
    UNPROTECT(nprot);
    return value;
}

// Argument conversions. Each either returns the converted holder or throws.

String as_string_scalar(SEXP x) {
    if (!Rf_isString(x) || Rf_xlength(x) != 1)
        throw Rcpp::not_compatible(
            "Expecting a single string value: [type=%s; extent=%i].",
            Rf_type2char(TYPEOF(x)), Rf_xlength(x));
    return String(STRING_ELT(x, 0));
}

int as_integer(SEXP x) {
    const R_xlen_t n = Rf_xlength(x);
    if (n != 1)
        throw Rcpp::not_compatible("Expecting a single value: [extent=%i].", n);
    switch (TYPEOF(x)) {
    case INTSXP:
        return INTEGER_ELT(x, 0);
    case LGLSXP:
    case REALSXP:
    case CPLXSXP:
    case RAWSXP: {
        // coercion warns (out of range, imaginary part dropped), and a
        // warning can jump
        SEXP y = unwind_protect([x] { return Rf_coerceVector(x, INTSXP); });
        return INTEGER_ELT(y, 0);
    }
    default:
        throw Rcpp::not_compatible(
            "Not compatible with requested type: [type=%s; target=%s].",
            Rf_type2char(TYPEOF(x)), Rf_type2char(INTSXP));
    }
}

// Evaluates fun(x) in the global environment, fun looked up there by name.
SEXP call_by_name(const char* fun, SEXP x) {
    return unwind_protect([fun, x] {
        SEXP expr =
            PROTECT(Rf_lang2(Rf_install(fun), tolvane::as_argument(x)));
        SEXP value = Rf_eval(expr, R_GlobalEnv);
        UNPROTECT(1);
        return value;
    });
}

CharacterVector as_character_vector(SEXP x) {
    switch (TYPEOF(x)) {
    case STRSXP:
        return CharacterVector(x);
    case SYMSXP:
        return CharacterVector(Rf_ScalarString(PRINTNAME(x)));
    case LGLSXP:
    case INTSXP:
    case REALSXP:
    case CPLXSXP:
    case RAWSXP: {
        SEXP value = call_by_name("as.character", x);
        if (TYPEOF(value) != STRSXP)
            throw Rcpp::not_compatible(
                "as.character() did not return a character vector: "
                "[type=%s].",
                Rf_type2char(TYPEOF(value)));
        return CharacterVector(value);
    }
    default:
        throw Rcpp::not_compatible("Not compatible with STRSXP: [type=%s].",
                                   Rf_type2char(TYPEOF(x)));
    }
}

List as_list(SEXP x) {
    if (TYPEOF(x) == VECSXP) return List(x);
    SEXP value = call_by_name("as.list", x);
    if (TYPEOF(value) != VECSXP)
        throw Rcpp::not_compatible(
            "as.list() did not return a list: [type=%s].",
            Rf_type2char(TYPEOF(value)));
    return List(value);
}

// The routines. Arguments are converted from the last to the first, one
// statement each, so the order does not rest on the compiler's order of
// evaluating function arguments.

SEXP call_build_log_entry(SEXP step, SEXP n_cells, SEXP n_genes,
                          SEXP params) {
    static SEXP stop_sym = Rf_install("stop");
    return run_routine(stop_sym, [&] {
        const List params_ = as_list(params);
        const int n_genes_ = as_integer(n_genes);
        const int n_cells_ = as_integer(n_cells);
        const String step_ = as_string_scalar(step);
        return tolvane::build_log_entry(step_, n_cells_, n_genes_, params_);
    });
}

SEXP call_append_log_entry(SEXP log, SEXP entry) {
    static SEXP stop_sym = Rf_install("stop");
    return run_routine(stop_sym, [&] {
        const List entry_ = as_list(entry);
        const List log_ = as_list(log);
        return tolvane::append_log_entry(log_, entry_);
    });
}

SEXP call_build_folvex(SEXP object_id, SEXP rds_self, SEXP animal_id,
                       SEXP species, SEXP sex, SEXP age, SEXP condition,
                       SEXP tissue, SEXP project, SEXP researcher, SEXP date,
                       SEXP notes, SEXP parent_id, SEXP rds_parent,
                       SEXP lineage, SEXP children, SEXP rds_children,
                       SEXP extra_keys, SEXP extra_values) {
    static SEXP stop_sym = Rf_install("stop");
    return run_routine(stop_sym, [&] {
        const CharacterVector extra_values_ = as_character_vector(extra_values);
        const CharacterVector extra_keys_ = as_character_vector(extra_keys);
        const CharacterVector rds_children_ = as_character_vector(rds_children);
        const CharacterVector children_ = as_character_vector(children);
        const CharacterVector lineage_ = as_character_vector(lineage);
        const String rds_parent_ = as_string_scalar(rds_parent);
        const String parent_id_ = as_string_scalar(parent_id);
        const String notes_ = as_string_scalar(notes);
        const String date_ = as_string_scalar(date);
        const String researcher_ = as_string_scalar(researcher);
        const String project_ = as_string_scalar(project);
        const String tissue_ = as_string_scalar(tissue);
        const String condition_ = as_string_scalar(condition);
        const String age_ = as_string_scalar(age);
        const String sex_ = as_string_scalar(sex);
        const String species_ = as_string_scalar(species);
        const String animal_id_ = as_string_scalar(animal_id);
        const String rds_self_ = as_string_scalar(rds_self);
        const String object_id_ = as_string_scalar(object_id);
        return tolvane::build_folvex(
            object_id_, rds_self_, animal_id_, species_, sex_, age_,
            condition_, tissue_, project_, researcher_, date_, notes_,
            parent_id_, rds_parent_, lineage_, children_, rds_children_,
            extra_keys_, extra_values_);
    });
}

SEXP call_validate_folvex(SEXP record) {
    static SEXP stop_sym = Rf_install("stop");
    return run_routine(stop_sym, [&] {
        const List record_ = as_list(record);
        Rcpp::LogicalVector answer(Rf_allocVector(LGLSXP, 1));
        LOGICAL(answer)[0] = tolvane::validate_folvex(record_) ? TRUE : FALSE;
        return answer;
    });
}

const R_CallMethodDef call_routines[] = {
    {"_Tolvane_build_log_entry", (DL_FUNC)&call_build_log_entry, 4},
    {"_Tolvane_append_log_entry", (DL_FUNC)&call_append_log_entry, 2},
    {"_Tolvane_build_folvex", (DL_FUNC)&call_build_folvex, 19},
    {"_Tolvane_validate_folvex", (DL_FUNC)&call_validate_folvex, 1},
    {NULL, NULL, 0}};

}  // namespace

extern "C" attribute_visible void R_init_Tolvane(DllInfo* dll) {
    R_registerRoutines(dll, NULL, call_routines, NULL, NULL);
    R_useDynamicSymbols(dll, FALSE);
}
