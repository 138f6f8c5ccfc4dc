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

#ifdef ENABLE_NLS
#include <libintl.h>
#endif

#include <climits>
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

namespace {

// The call of the innermost function frame on the interpreter's stack, as
// sys.call() gives it, without the source reference that sys.call() adds.
// While a routine runs no R code of its own, that frame is the one of the R
// function that made the .Call, and its call is the call that the warning
// of a native routine names (NULL when the .Call was made at the prompt):
// the context that unwind protection adds has no call, and the .Call
// builtin's is skipped, as the interpreter skips it. Asked for only when a
// warning is raised, so that calls without warnings pay nothing for it.
SEXP caller_call() {
    // (function() sys.call(-1))(), the function enclosed by base: from its
    // own frame, sys.call(-1) is the call of the frame below
    SEXP sys_call = Rf_install("sys.call");
    SEXP which = PROTECT(Rf_ScalarInteger(-1));
    SEXP body = PROTECT(Rf_lang2(sys_call, which));
    SEXP function = Rf_install("function");
    SEXP maker = PROTECT(Rf_lang3(function, R_NilValue, body));
    SEXP probe = PROTECT(Rf_eval(maker, R_BaseEnv));
    SEXP expr = PROTECT(Rf_lang1(probe));
    SEXP call = PROTECT(Rf_eval(expr, R_BaseEnv));
    if (TYPEOF(call) != LANGSXP) {
        UNPROTECT(6);
        return R_NilValue;
    }
    SEXP srcref = Rf_install("srcref");
    if (Rf_getAttrib(call, srcref) != R_NilValue) {
        call = PROTECT(Rf_shallow_duplicate(call));
        Rf_setAttrib(call, srcref, R_NilValue);
        UNPROTECT(1);
    }
    UNPROTECT(6);
    return call;
}

}  // namespace

void warn_from_caller(const char* message) {
    unwind_protect([message] {
        SEXP call = PROTECT(caller_call());
        Rf_warningcall(call, "%s", message);
        UNPROTECT(1);
        return R_NilValue;
    });
}

const char* interpreter_text(const char* text) {
#ifdef ENABLE_NLS
    return dgettext("R", text);
#else
    return text;
#endif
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

// What the error condition of a failed call is made from, copied out of the
// exception while it is being handled, so that the condition can be made
// after the handling has ended and the random-number scope has been left.
struct Failure {
    std::string type;
    std::string message;
    bool include_call = true;

    // False when the copy itself failed (out of memory).
    bool take(const std::exception& ex, bool with_call) noexcept {
        try {
            type = demangle(typeid(ex).name());
            message = ex.what();
            include_call = with_call;
            return true;
        } catch (...) {
            return false;
        }
    }
};

SEXP error_condition(const Failure& failure, SEXP cppstack) {
    SEXP call = PROTECT(failure.include_call ? last_call() : R_NilValue);
    SEXP classes = PROTECT(get_exception_classes(failure.type));
    SEXP condition = make_condition(failure.message, call, cppstack, classes);
    UNPROTECT(2);
    return condition;
}

SEXP try_error() {
    const char* text = "c++ exception (unknown reason)";
    SEXP message = PROTECT(Rf_mkString(text));
    SEXP simple_error = Rf_install("simpleError");
    SEXP expr = PROTECT(Rf_lang2(simple_error, message));
    SEXP condition = PROTECT(eval_or_null(expr));
    SEXP error = PROTECT(Rf_mkString(text));
    Rf_setAttrib(error, R_ClassSymbol, PROTECT(Rf_mkString("try-error")));
    if (condition != R_NilValue)
        Rf_setAttrib(error, Rf_install("condition"), condition);
    UNPROTECT(5);
    return error;
}

enum Outcome { returned, interrupted, jumped, failed, failed_unknown };

// Runs body() inside the random-number scope and leaves the scope before
// anything of the failure is made, since making the error condition runs R
// code (sys.calls(), simpleError(), which R code may mask) that must see
// the random-number state stored back. Puts the result, the jump token or
// the condition in value, protected in slot.
template <typename Body>
Outcome run_in_scope(Body& body, SEXP& value, PROTECT_INDEX slot,
                     PROTECT_INDEX stack_slot) {
    Outcome outcome = returned;
    Failure failure;
    SEXP cppstack = R_NilValue;

    Rcpp::internal::enterRNGScope();
    try {
        auto held = body();
        value = held;
        REPROTECT(value, slot);
    } catch (Rcpp::internal::InterruptedException&) {
        outcome = interrupted;
    } catch (Rcpp::LongjumpException& jump) {
        outcome = jumped;
        value = jump.token;
        REPROTECT(value, slot);
        R_ReleaseObject(jump.token);
    } catch (Rcpp::exception& ex) {
        outcome = failure.take(ex, ex.include_call()) ? failed : failed_unknown;
        if (outcome == failed && failure.include_call) ex.copy_stack_trace_to_r();
    } catch (std::exception& ex) {
        outcome = failure.take(ex, true) ? failed : failed_unknown;
    } catch (...) {
        outcome = failed_unknown;
    }
    if (outcome == failed) {
        // taken now: R code run below may call into Rcpp and replace it
        cppstack = failure.include_call ? rcpp_get_stack_trace() : R_NilValue;
        REPROTECT(cppstack, stack_slot);
        rcpp_set_stack_trace(R_NilValue);
    }
    Rcpp::internal::exitRNGScope();

    if (outcome == failed) {
        value = error_condition(failure, cppstack);
        REPROTECT(value, slot);
    } else if (outcome == failed_unknown) {
        value = try_error();
        REPROTECT(value, slot);
    }
    return outcome;
}

// One .Call from entry to return. body() converts the arguments, calls the
// worker and returns the holder of its result; everything it owns is gone
// when it returns or throws, and everything run_in_scope() owned is gone
// before the failure is reported or the jump resumed.
template <typename Body>
SEXP run_routine(SEXP stop_sym, Body&& body) {
    SEXP value = R_NilValue;  // the result, the jump token or the condition
    PROTECT_INDEX slot, stack_slot;
    PROTECT_WITH_INDEX(value, &slot);
    PROTECT_WITH_INDEX(R_NilValue, &stack_slot);
    const Outcome outcome = run_in_scope(body, value, slot, stack_slot);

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
    case failed:
    case failed_unknown: {
        SEXP expr = PROTECT(Rf_lang2(stop_sym, value));
        Rf_eval(expr, R_BaseEnv);
        UNPROTECT(1);
        value = R_NilValue;
        break;
    }
    }
    UNPROTECT(2);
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

// The interpreter's coercion of a one-element vector to integer.
int coerced_integer(SEXP x) {
    SEXP y = unwind_protect([x] { return Rf_coerceVector(x, INTSXP); });
    return INTEGER_ELT(y, 0);
}

// Whether the interpreter's coercion of the number d to integer gives NA
// with its warning: a number that is not NaN or NA but lies outside the
// 32-bit range.
bool outside_integer_range(double d) {
    return !ISNAN(d) && (d >= INT_MAX + 1. || d <= INT_MIN);
}

const char* const range_warning = "NAs introduced by coercion to integer range";
const char* const imaginary_warning = "imaginary parts discarded in coercion";

// A number whose coercion warns is converted here, as the interpreter
// converts it, and the interpreter's warning text is raised with the call
// of the R function that made the .Call: the interpreter's own warning,
// raised inside unwind protection, would carry no call. Every other value
// goes through the interpreter's coercion.
int as_integer(SEXP x) {
    const R_xlen_t n = Rf_xlength(x);
    if (n != 1)
        throw Rcpp::not_compatible("Expecting a single value: [extent=%i].", n);
    switch (TYPEOF(x)) {
    case INTSXP:
        return INTEGER_ELT(x, 0);
    case REALSXP:
        if (outside_integer_range(REAL_ELT(x, 0))) {
            tolvane::warn_from_caller(tolvane::interpreter_text(range_warning));
            return NA_INTEGER;
        }
        return coerced_integer(x);
    case CPLXSXP: {
        const Rcomplex z = COMPLEX_ELT(x, 0);
        if (!ISNAN(z.r) && !ISNAN(z.i)) {
            if (outside_integer_range(z.r)) {
                tolvane::warn_from_caller(
                    tolvane::interpreter_text(range_warning));
                return NA_INTEGER;
            }
            if (z.i != 0) {
                tolvane::warn_from_caller(
                    tolvane::interpreter_text(imaginary_warning));
                return static_cast<int>(z.r);
            }
        }
        return coerced_integer(x);
    }
    case LGLSXP:
    case RAWSXP:
        return coerced_integer(x);
    default:
        throw Rcpp::not_compatible(
            "Not compatible with requested type: [type=%s; target=%s].",
            Rf_type2char(TYPEOF(x)), Rf_type2char(INTSXP));
    }
}

// Evaluates fun(x) in the global environment, fun looked up there by name.
SEXP call_by_name(const char* fun, SEXP x) {
    return unwind_protect([fun, x] {
        // the symbol first: making it may allocate, and would collect an
        // argument made before it
        SEXP fun_sym = Rf_install(fun);
        SEXP expr = PROTECT(Rf_lang2(fun_sym, tolvane::as_argument(x)));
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
