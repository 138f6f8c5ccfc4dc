// The fast paths of the JSON form of a processing log (R/json.R): writing
// the parameters of many entries as JSON text, and turning the parsed JSON
// of a log back into entries. Each does exactly what the R functions
// encode_values() and decode_log() do for the values it knows, and gives
// up (returns NULL) on anything else, so that the R code, which names the
// place of every problem, takes over. Tests hold the two to each other.
//
// Boundary: this unit is plain C in a C++ file. It owns nothing that needs
// a destructor, throws no C++ exception, and keeps its buffers in R_alloc
// memory, which the interpreter releases when the call ends, also when an
// allocation fails and the interpreter jumps out of it. Every R value it
// makes is protected until it is stored in a protected value.

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <errno.h>
#include <limits.h>

namespace {

const int max_depth = 64;
// Named lists longer than this are left to R: their names are compared
// pairwise here.
const R_xlen_t max_pairwise = 256;

// ---- Text ----------------------------------------------------------------

// Whether the bytes are valid UTF-8 as R's validUTF8() takes it: no
// overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(const unsigned char* s, size_t n) {
    size_t i = 0;
    while (i < n) {
        unsigned char c = s[i];
        if (c < 0x80) {
            i++;
            continue;
        }
        int len;
        unsigned int cp;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + len > n) return false;
        for (int k = 1; k < len; k++) {
            unsigned char d = s[i + k];
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
            cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += len;
    }
    return true;
}

bool all_ascii(const char* s) {
    for (; *s; s++) {
        if ((unsigned char)*s >= 0x80) return false;
    }
    return true;
}

// Whether a string's bytes are its UTF-8 text: ASCII, marked UTF-8, or
// native in a UTF-8 session, and valid. Latin-1 and other strings are left
// to R, which converts them.
bool utf8_bytes(SEXP s, bool utf8_locale) {
    const char* p = R_CHAR(s);
    if (all_ascii(p)) return true;
    cetype_t enc = Rf_getCharCE(s);
    if (enc == CE_UTF8 || (enc == CE_NATIVE && utf8_locale)) {
        return valid_utf8((const unsigned char*)p, strlen(p));
    }
    return false;
}

// ---- A growing buffer in R_alloc memory -------------------------------------

struct Buffer {
    char* data;
    size_t len;
    size_t cap;
};

void reserve(Buffer* b, size_t more) {
    if (b->len + more <= b->cap) return;
    size_t cap = b->cap ? b->cap : 4096;
    while (cap < b->len + more) cap *= 2;
    char* data = R_alloc(cap, 1);
    if (b->len) memcpy(data, b->data, b->len);
    b->data = data;
    b->cap = cap;
}

void put(Buffer* b, const char* s, size_t n) {
    reserve(b, n);
    memcpy(b->data + b->len, s, n);
    b->len += n;
}

void puts_(Buffer* b, const char* s) { put(b, s, strlen(s)); }

void quote(Buffer* b, const char* s) {
    put(b, "\"", 1);
    for (; *s; s++) {
        unsigned char c = (unsigned char)*s;
        switch (c) {
            case '"': put(b, "\\\"", 2); break;
            case '\\': put(b, "\\\\", 2); break;
            case '\b': put(b, "\\b", 2); break;
            case '\t': put(b, "\\t", 2); break;
            case '\n': put(b, "\\n", 2); break;
            case '\f': put(b, "\\f", 2); break;
            case '\r': put(b, "\\r", 2); break;
            default:
                if (c < 0x20) {
                    char esc[8];
                    snprintf(esc, sizeof esc, "\\u%04x", c);
                    put(b, esc, 6);
                } else {
                    put(b, (const char*)&c, 1);
                }
        }
    }
    put(b, "\"", 1);
}

// A finite double as the R writer gives it: 15 significant digits when
// they read back as the same number, 17 otherwise, and ".0" when there is
// neither a point nor an exponent.
void put_double(Buffer* b, double x) {
    char s[40];
    snprintf(s, sizeof s, "%.15g", x);
    if (R_strtod(s, NULL) != x) snprintf(s, sizeof s, "%.17g", x);
    puts_(b, s);
    if (!strchr(s, '.') && !strchr(s, 'e')) puts_(b, ".0");
}

// ---- Writing -----------------------------------------------------------------

struct Writer {
    Buffer buf;
    bool utf8_locale;
    SEXP type_name;  // "$type"
};

// Whether x carries no attribute but its names.
bool names_only(SEXP x) {
    for (SEXP a = ATTRIB(x); a != R_NilValue; a = CDR(a)) {
        if (TAG(a) != R_NamesSymbol) return false;
    }
    return true;
}

bool valid_names(SEXP names, bool utf8_locale) {
    for (R_xlen_t i = 0; i < XLENGTH(names); i++) {
        SEXP s = STRING_ELT(names, i);
        if (s != NA_STRING && !utf8_bytes(s, utf8_locale)) return false;
    }
    return true;
}

void put_string_or_null(Writer* w, SEXP s) {
    if (s == NA_STRING) puts_(&w->buf, "null");
    else quote(&w->buf, R_CHAR(s));
}

void put_names(Writer* w, SEXP names) {
    puts_(&w->buf, ",\"names\":[");
    for (R_xlen_t i = 0; i < XLENGTH(names); i++) {
        if (i) put(&w->buf, ",", 1);
        put_string_or_null(w, STRING_ELT(names, i));
    }
    put(&w->buf, "]", 1);
}

void put_element(Writer* w, SEXP x, R_xlen_t i) {
    Buffer* b = &w->buf;
    switch (TYPEOF(x)) {
        case LGLSXP: {
            int v = LOGICAL(x)[i];
            puts_(b, v == NA_LOGICAL ? "null" : v ? "true" : "false");
            break;
        }
        case INTSXP: {
            int v = INTEGER(x)[i];
            if (v == NA_INTEGER) {
                puts_(b, "null");
            } else {
                char s[16];
                snprintf(s, sizeof s, "%d", v);
                puts_(b, s);
            }
            break;
        }
        case REALSXP: {
            double v = REAL(x)[i];
            if (R_IsNA(v)) puts_(b, "null");
            else if (ISNAN(v)) puts_(b, "\"NaN\"");
            else if (!R_FINITE(v)) puts_(b, v > 0 ? "\"Inf\"" : "\"-Inf\"");
            else put_double(b, v);
            break;
        }
        default:
            put_string_or_null(w, STRING_ELT(x, i));
    }
}

bool element_na(SEXP x, R_xlen_t i) {
    switch (TYPEOF(x)) {
        case LGLSXP: return LOGICAL(x)[i] == NA_LOGICAL;
        case INTSXP: return INTEGER(x)[i] == NA_INTEGER;
        case REALSXP: return ISNAN(REAL(x)[i]);
        default: return STRING_ELT(x, i) == NA_STRING;
    }
}

const char* type_word(SEXP x) {
    switch (TYPEOF(x)) {
        case LGLSXP: return "logical";
        case INTSXP: return "integer";
        case REALSXP: return "double";
        case STRSXP: return "character";
        default: return "list";
    }
}

bool encode(Writer* w, SEXP x, int depth);

bool encode_vector(Writer* w, SEXP x, SEXP names) {
    R_xlen_t n = XLENGTH(x);
    bool known = false, special = false;
    for (R_xlen_t i = 0; i < n; i++) {
        if (TYPEOF(x) == STRSXP) {
            SEXP s = STRING_ELT(x, i);
            if (s != NA_STRING && !utf8_bytes(s, w->utf8_locale)) return false;
        }
        if (!element_na(x, i)) known = true;
        if (TYPEOF(x) == REALSXP) {
            double v = REAL(x)[i];
            if ((ISNAN(v) && !R_IsNA(v)) || (!ISNAN(v) && !R_FINITE(v))) special = true;
        }
    }
    Buffer* b = &w->buf;
    bool plain = names == R_NilValue && n >= 1 && known && !special;
    if (plain && n == 1) {
        put_element(w, x, 0);
        return true;
    }
    if (plain) {
        put(b, "[", 1);
    } else {
        puts_(b, "{\"$type\":\"");
        puts_(b, type_word(x));
        puts_(b, "\",\"values\":[");
    }
    for (R_xlen_t i = 0; i < n; i++) {
        if (i) put(b, ",", 1);
        put_element(w, x, i);
    }
    put(b, "]", 1);
    if (!plain) {
        if (names != R_NilValue) put_names(w, names);
        put(b, "}", 1);
    }
    return true;
}

// Whether a list's names can be the members of a plain object: present,
// non-empty, distinct and not "$type".
bool plain_names(Writer* w, SEXP names) {
    R_xlen_t n = XLENGTH(names);
    for (R_xlen_t i = 0; i < n; i++) {
        SEXP s = STRING_ELT(names, i);
        if (s == NA_STRING || !*R_CHAR(s) || strcmp(R_CHAR(s), "$type") == 0) {
            return false;
        }
        for (R_xlen_t j = 0; j < i; j++) {
            if (strcmp(R_CHAR(s), R_CHAR(STRING_ELT(names, j))) == 0) return false;
        }
    }
    return true;
}

bool encode_list(Writer* w, SEXP x, SEXP names, int depth) {
    if (depth > max_depth) return false;
    R_xlen_t n = XLENGTH(x);
    Buffer* b = &w->buf;
    if (names == R_NilValue && n == 0) {
        puts_(b, "{}");
        return true;
    }
    if (names != R_NilValue && n > max_pairwise) return false;
    bool plain = names != R_NilValue && n >= 1 && plain_names(w, names);
    puts_(b, plain ? "{" : "{\"$type\":\"list\",\"values\":[");
    for (R_xlen_t i = 0; i < n; i++) {
        if (i) put(b, ",", 1);
        if (plain) {
            quote(b, R_CHAR(STRING_ELT(names, i)));
            put(b, ":", 1);
        }
        if (!encode(w, VECTOR_ELT(x, i), depth + 1)) return false;
    }
    if (plain) {
        put(b, "}", 1);
    } else {
        put(b, "]", 1);
        if (names != R_NilValue) put_names(w, names);
        put(b, "}", 1);
    }
    return true;
}

// Writes one parameter value; false when it is one that R must look at.
bool encode(Writer* w, SEXP x, int depth) {
    int type = TYPEOF(x);
    if (type == NILSXP) {
        puts_(&w->buf, "null");
        return true;
    }
    if (type != LGLSXP && type != INTSXP && type != REALSXP && type != STRSXP &&
        type != VECSXP) {
        return false;
    }
    if (!names_only(x)) return false;
    SEXP names = Rf_getAttrib(x, R_NamesSymbol);
    if (names != R_NilValue && !valid_names(names, w->utf8_locale)) return false;
    if (type == VECSXP) return encode_list(w, x, names, depth);
    return encode_vector(w, x, names);
}

// ---- Reading -----------------------------------------------------------------

struct Reader {
    SEXP type_key;    // "$type"
    SEXP values_key;  // "values"
    SEXP names_key;   // "names"
};

SEXP decode(Reader* r, SEXP v, int depth, bool* ok);

// The position of `key` among `names` (CHARSXPs from the parser, all in
// UTF-8, so that equal text is the same CHARSXP), or -1.
R_xlen_t find_key(SEXP names, SEXP key) {
    for (R_xlen_t i = 0; i < XLENGTH(names); i++) {
        if (STRING_ELT(names, i) == key) return i;
    }
    return -1;
}

bool is_scalar(SEXP e) {
    int t = TYPEOF(e);
    return (t == LGLSXP || t == INTSXP || t == REALSXP || t == STRSXP) &&
           XLENGTH(e) == 1;
}

// An array of scalars and nulls as a vector of `type` (0 to guess it as
// the plain form does: the type the elements share, integers and decimal
// numbers together making doubles).
SEXP decode_atomic(SEXP v, int type, bool* ok) {
    R_xlen_t n = XLENGTH(v);
    bool guess = type == 0;
    bool has_lgl = false, has_int = false, has_real = false, has_str = false;
    for (R_xlen_t i = 0; i < n; i++) {
        SEXP e = VECTOR_ELT(v, i);
        if (e == R_NilValue) continue;
        if (!is_scalar(e)) {
            *ok = false;
            return R_NilValue;
        }
        switch (TYPEOF(e)) {
            case LGLSXP: has_lgl = true; break;
            case INTSXP: has_int = true; break;
            case REALSXP: has_real = true; break;
            default: has_str = true;
        }
    }
    if (guess) {
        int kinds = has_lgl + (has_int || has_real) + has_str;
        if (kinds != 1) {
            *ok = false;
            return R_NilValue;
        }
        type = has_lgl ? LGLSXP : has_str ? STRSXP : has_real ? REALSXP : INTSXP;
    } else {
        bool fits = type == LGLSXP ? !(has_int || has_real || has_str)
                    : type == INTSXP ? !(has_lgl || has_real || has_str)
                    : type == REALSXP ? !has_lgl
                    : !(has_lgl || has_int || has_real);
        if (!fits) {
            *ok = false;
            return R_NilValue;
        }
    }
    SEXP out = PROTECT(Rf_allocVector(type, n));
    for (R_xlen_t i = 0; i < n; i++) {
        SEXP e = VECTOR_ELT(v, i);
        switch (type) {
            case LGLSXP:
                LOGICAL(out)[i] = e == R_NilValue ? NA_LOGICAL : LOGICAL(e)[0];
                break;
            case INTSXP:
                INTEGER(out)[i] = e == R_NilValue ? NA_INTEGER : INTEGER(e)[0];
                break;
            case REALSXP:
                if (e == R_NilValue) {
                    REAL(out)[i] = NA_REAL;
                } else if (TYPEOF(e) == INTSXP) {
                    REAL(out)[i] = INTEGER(e)[0];
                } else if (TYPEOF(e) == REALSXP) {
                    REAL(out)[i] = REAL(e)[0];
                } else {
                    const char* s = R_CHAR(STRING_ELT(e, 0));
                    if (strcmp(s, "NaN") == 0) REAL(out)[i] = R_NaN;
                    else if (strcmp(s, "Inf") == 0) REAL(out)[i] = R_PosInf;
                    else if (strcmp(s, "-Inf") == 0) REAL(out)[i] = R_NegInf;
                    else {
                        *ok = false;
                        UNPROTECT(1);
                        return R_NilValue;
                    }
                }
                break;
            default:
                SET_STRING_ELT(out, i, e == R_NilValue ? NA_STRING : STRING_ELT(e, 0));
        }
    }
    UNPROTECT(1);
    return out;
}

int type_of_word(const char* s) {
    if (strcmp(s, "logical") == 0) return LGLSXP;
    if (strcmp(s, "integer") == 0) return INTSXP;
    if (strcmp(s, "double") == 0) return REALSXP;
    if (strcmp(s, "character") == 0) return STRSXP;
    if (strcmp(s, "list") == 0) return VECSXP;
    return 0;
}

bool is_array(SEXP v) {
    return TYPEOF(v) == VECSXP && Rf_getAttrib(v, R_NamesSymbol) == R_NilValue;
}

// The elements of a list, each decoded a level down, with `names` (or
// none).
SEXP decode_elements(Reader* r, SEXP v, SEXP names, int depth, bool* ok) {
    R_xlen_t n = XLENGTH(v);
    SEXP out = PROTECT(Rf_allocVector(VECSXP, n));
    for (R_xlen_t i = 0; i < n; i++) {
        SEXP e = decode(r, VECTOR_ELT(v, i), depth + 1, ok);
        if (!*ok) {
            UNPROTECT(1);
            return R_NilValue;
        }
        SET_VECTOR_ELT(out, i, e);
    }
    if (names != R_NilValue) Rf_setAttrib(out, R_NamesSymbol, names);
    UNPROTECT(1);
    return out;
}

SEXP decode_tagged(Reader* r, SEXP v, SEXP keys, int depth, bool* ok) {
    R_xlen_t n = XLENGTH(v);
    R_xlen_t at_type = -1, at_values = -1, at_names = -1;
    for (R_xlen_t i = 0; i < n; i++) {
        SEXP k = STRING_ELT(keys, i);
        R_xlen_t* slot = k == r->type_key ? &at_type
                         : k == r->values_key ? &at_values
                         : k == r->names_key ? &at_names : NULL;
        if (slot == NULL || *slot >= 0) {
            *ok = false;
            return R_NilValue;
        }
        *slot = i;
    }
    if (at_values < 0) {
        *ok = false;
        return R_NilValue;
    }
    SEXP type_value = VECTOR_ELT(v, at_type);
    SEXP values = VECTOR_ELT(v, at_values);
    if (TYPEOF(type_value) != STRSXP || XLENGTH(type_value) != 1 || !is_array(values)) {
        *ok = false;
        return R_NilValue;
    }
    int type = type_of_word(R_CHAR(STRING_ELT(type_value, 0)));
    if (type == 0) {
        *ok = false;
        return R_NilValue;
    }
    SEXP names = R_NilValue;
    if (at_names >= 0) {
        SEXP given = VECTOR_ELT(v, at_names);
        if (!is_array(given) || XLENGTH(given) != XLENGTH(values)) {
            *ok = false;
            return R_NilValue;
        }
        names = PROTECT(decode_atomic(given, STRSXP, ok));
        if (!*ok || (XLENGTH(given) && TYPEOF(names) != STRSXP)) {
            *ok = false;
            UNPROTECT(1);
            return R_NilValue;
        }
        if (!XLENGTH(given)) {
            UNPROTECT(1);
            names = PROTECT(Rf_allocVector(STRSXP, 0));
        }
    } else {
        PROTECT(names);
    }
    SEXP out;
    if (type == VECSXP) {
        out = decode_elements(r, values, names, depth, ok);
    } else {
        out = decode_atomic(values, type, ok);
        if (*ok && names != R_NilValue) {
            PROTECT(out);
            Rf_setAttrib(out, R_NamesSymbol, names);
            UNPROTECT(1);
        }
    }
    UNPROTECT(1);
    return *ok ? out : R_NilValue;
}

// A parameter value from its parsed JSON, as decode_value() makes it;
// *ok becomes false where R must look.
SEXP decode(Reader* r, SEXP v, int depth, bool* ok) {
    if (TYPEOF(v) != VECSXP) return v;
    if (depth > max_depth) {
        *ok = false;
        return R_NilValue;
    }
    SEXP keys = Rf_getAttrib(v, R_NamesSymbol);
    R_xlen_t n = XLENGTH(v);
    if (keys == R_NilValue) {
        if (n == 0) {
            *ok = false;
            return R_NilValue;
        }
        return decode_atomic(v, 0, ok);
    }
    if (n == 0) return Rf_allocVector(VECSXP, 0);
    if (find_key(keys, r->type_key) >= 0) return decode_tagged(r, v, keys, depth, ok);
    if (n > max_pairwise) {
        *ok = false;
        return R_NilValue;
    }
    for (R_xlen_t i = 0; i < n; i++) {
        SEXP k = STRING_ELT(keys, i);
        if (k == NA_STRING || !*R_CHAR(k)) {
            *ok = false;
            return R_NilValue;
        }
        for (R_xlen_t j = 0; j < i; j++) {
            if (STRING_ELT(keys, j) == k) {
                *ok = false;
                return R_NilValue;
            }
        }
    }
    return decode_elements(r, v, keys, depth, ok);
}

// The JSON texts of a list of parameter values, or NULL when one of them
// is a value that the R writer must look at.
// `utf8_locale` says whether native strings are UTF-8.
SEXP encode_params(SEXP values, SEXP utf8_locale) {
    if (TYPEOF(values) != VECSXP || TYPEOF(utf8_locale) != LGLSXP ||
        XLENGTH(utf8_locale) != 1) {
        return R_NilValue;
    }
    R_xlen_t n = XLENGTH(values);
    Writer w = {{NULL, 0, 0}, false, R_NilValue};
    w.utf8_locale = LOGICAL(utf8_locale)[0] == TRUE;
    SEXP out = PROTECT(Rf_allocVector(STRSXP, n));
    for (R_xlen_t i = 0; i < n; i++) {
        w.buf.len = 0;
        if (!encode(&w, VECTOR_ELT(values, i), 1)) {
            UNPROTECT(1);
            return R_NilValue;
        }
        SET_STRING_ELT(out, i, Rf_mkCharLenCE(w.buf.data ? w.buf.data : "",
                                              (int)w.buf.len, CE_UTF8));
    }
    UNPROTECT(1);
    return out;
}

// The parsed params of many entries decoded as decode_value() does, or
// NULL when R must look at one of them.
SEXP decode_params(SEXP values) {
    if (TYPEOF(values) != VECSXP) return R_NilValue;
    Reader r;
    r.type_key = Rf_mkCharCE("$type", CE_UTF8);
    r.values_key = Rf_mkCharCE("values", CE_UTF8);
    r.names_key = Rf_mkCharCE("names", CE_UTF8);
    R_xlen_t n = XLENGTH(values);
    SEXP out = PROTECT(Rf_allocVector(VECSXP, n));
    bool ok = true;
    for (R_xlen_t i = 0; i < n; i++) {
        SEXP e = decode(&r, VECTOR_ELT(values, i), 1, &ok);
        if (!ok) {
            UNPROTECT(1);
            return R_NilValue;
        }
        SET_VECTOR_ELT(out, i, e);
    }
    UNPROTECT(1);
    return out;
}


// ---- Parsing -----------------------------------------------------------------
//
// JSON text into the values jsonlite::parse_json(simplifyVector = FALSE)
// makes of it: an object is a named list, an array a list, a string a
// UTF-8 string, a number an integer when it is written as one within R's
// range and a double otherwise, true and false logicals, null NULL. Text
// that is not plain JSON (comments, bad escapes, nesting deeper than
// parse_depth, anything else) gives up, and jsonlite reads it and says
// what is wrong. The text has been checked to be valid UTF-8 without
// escapes of NUL or of half a surrogate pair.

const int parse_depth = 512;

struct Parser {
    const char* p;
    const char* end;
    // Elements of the open arrays and objects, and the objects' keys, on
    // two stacks kept in R vectors.
    SEXP stack;
    PROTECT_INDEX stack_index;
    R_xlen_t top;
    SEXP keys;
    PROTECT_INDEX keys_index;
    R_xlen_t key_top;
    Buffer text;
    bool failed;
};

void skip_space(Parser* ps) {
    while (ps->p < ps->end &&
           (*ps->p == ' ' || *ps->p == '\n' || *ps->p == '\r' || *ps->p == '\t')) {
        ps->p++;
    }
}

void push(Parser* ps, SEXP x) {
    if (ps->top == XLENGTH(ps->stack)) {
        R_xlen_t n = XLENGTH(ps->stack);
        PROTECT(x);
        SEXP bigger = Rf_allocVector(VECSXP, 2 * n);
        for (R_xlen_t i = 0; i < n; i++) SET_VECTOR_ELT(bigger, i, VECTOR_ELT(ps->stack, i));
        REPROTECT(ps->stack = bigger, ps->stack_index);
        UNPROTECT(1);
    }
    SET_VECTOR_ELT(ps->stack, ps->top++, x);
}

void push_key(Parser* ps, SEXP key) {
    if (ps->key_top == XLENGTH(ps->keys)) {
        R_xlen_t n = XLENGTH(ps->keys);
        PROTECT(key);
        SEXP bigger = Rf_allocVector(STRSXP, 2 * n);
        for (R_xlen_t i = 0; i < n; i++) SET_STRING_ELT(bigger, i, STRING_ELT(ps->keys, i));
        REPROTECT(ps->keys = bigger, ps->keys_index);
        UNPROTECT(1);
    }
    SET_STRING_ELT(ps->keys, ps->key_top++, key);
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool read_hex4(Parser* ps, unsigned int* out) {
    if (ps->end - ps->p < 4) return false;
    unsigned int v = 0;
    for (int k = 0; k < 4; k++) {
        int h = hex_value(ps->p[k]);
        if (h < 0) return false;
        v = (v << 4) | (unsigned int)h;
    }
    ps->p += 4;
    *out = v;
    return true;
}

void put_utf8(Buffer* b, unsigned int cp) {
    char s[4];
    int n;
    if (cp < 0x80) {
        s[0] = (char)cp;
        n = 1;
    } else if (cp < 0x800) {
        s[0] = (char)(0xC0 | (cp >> 6));
        s[1] = (char)(0x80 | (cp & 0x3F));
        n = 2;
    } else if (cp < 0x10000) {
        s[0] = (char)(0xE0 | (cp >> 12));
        s[1] = (char)(0x80 | ((cp >> 6) & 0x3F));
        s[2] = (char)(0x80 | (cp & 0x3F));
        n = 3;
    } else {
        s[0] = (char)(0xF0 | (cp >> 18));
        s[1] = (char)(0x80 | ((cp >> 12) & 0x3F));
        s[2] = (char)(0x80 | ((cp >> 6) & 0x3F));
        s[3] = (char)(0x80 | (cp & 0x3F));
        n = 4;
    }
    put(b, s, n);
}

// A string literal (after its opening quote) as a CHARSXP, or NULL.
SEXP parse_string(Parser* ps) {
    const char* start = ps->p;
    // the common string has no escape: it is its own bytes
    while (ps->p < ps->end && *ps->p != '"' && *ps->p != '\\' &&
           (unsigned char)*ps->p >= 0x20) {
        ps->p++;
    }
    if (ps->p < ps->end && *ps->p == '"') {
        SEXP s = Rf_mkCharLenCE(start, (int)(ps->p - start), CE_UTF8);
        ps->p++;
        return s;
    }
    Buffer* b = &ps->text;
    b->len = 0;
    put(b, start, ps->p - start);
    while (ps->p < ps->end) {
        unsigned char c = (unsigned char)*ps->p;
        if (c == '"') {
            ps->p++;
            return Rf_mkCharLenCE(b->data ? b->data : "", (int)b->len, CE_UTF8);
        }
        if (c < 0x20) return NULL;
        if (c != '\\') {
            put(b, ps->p, 1);
            ps->p++;
            continue;
        }
        ps->p++;
        if (ps->p >= ps->end) return NULL;
        char e = *ps->p++;
        switch (e) {
            case '"': put(b, "\"", 1); break;
            case '\\': put(b, "\\", 1); break;
            case '/': put(b, "/", 1); break;
            case 'b': put(b, "\b", 1); break;
            case 'f': put(b, "\f", 1); break;
            case 'n': put(b, "\n", 1); break;
            case 'r': put(b, "\r", 1); break;
            case 't': put(b, "\t", 1); break;
            case 'u': {
                unsigned int cp;
                if (!read_hex4(ps, &cp) || cp == 0) return NULL;
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    unsigned int low;
                    if (ps->end - ps->p < 6 || ps->p[0] != '\\' || ps->p[1] != 'u') return NULL;
                    ps->p += 2;
                    if (!read_hex4(ps, &low) || low < 0xDC00 || low > 0xDFFF) return NULL;
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                    return NULL;
                }
                put_utf8(b, cp);
                break;
            }
            default:
                return NULL;
        }
    }
    return NULL;
}

SEXP parse_number(Parser* ps) {
    const char* start = ps->p;
    if (ps->p < ps->end && *ps->p == '-') ps->p++;
    if (ps->p >= ps->end) return NULL;
    if (*ps->p == '0') {
        ps->p++;
    } else if (*ps->p >= '1' && *ps->p <= '9') {
        while (ps->p < ps->end && *ps->p >= '0' && *ps->p <= '9') ps->p++;
    } else {
        return NULL;
    }
    bool integer = true;
    if (ps->p < ps->end && *ps->p == '.') {
        integer = false;
        ps->p++;
        if (ps->p >= ps->end || *ps->p < '0' || *ps->p > '9') return NULL;
        while (ps->p < ps->end && *ps->p >= '0' && *ps->p <= '9') ps->p++;
    }
    if (ps->p < ps->end && (*ps->p == 'e' || *ps->p == 'E')) {
        integer = false;
        ps->p++;
        if (ps->p < ps->end && (*ps->p == '+' || *ps->p == '-')) ps->p++;
        if (ps->p >= ps->end || *ps->p < '0' || *ps->p > '9') return NULL;
        while (ps->p < ps->end && *ps->p >= '0' && *ps->p <= '9') ps->p++;
    }
    size_t len = ps->p - start;
    char small[64];
    char* s = len < sizeof small ? small : R_alloc(len + 1, 1);
    memcpy(s, start, len);
    s[len] = 0;
    if (integer) {
        // as jsonlite: an integer within R's range is an integer, any
        // other a double (beyond a long long, by strtod())
        errno = 0;
        long long v = strtoll(s, NULL, 10);
        if (errno == ERANGE) return Rf_ScalarReal(strtod(s, NULL));
        if (v > INT_MAX || v < -INT_MAX) return Rf_ScalarReal((double)v);
        return Rf_ScalarInteger((int)v);
    }
    return Rf_ScalarReal(strtod(s, NULL));
}

bool match_word(Parser* ps, const char* word) {
    size_t n = strlen(word);
    if ((size_t)(ps->end - ps->p) < n || memcmp(ps->p, word, n) != 0) return false;
    ps->p += n;
    return true;
}

SEXP parse_value(Parser* ps, int depth);

// The elements pushed since `base` as a list, popped.
SEXP pop_list(Parser* ps, R_xlen_t base) {
    R_xlen_t n = ps->top - base;
    SEXP out = PROTECT(Rf_allocVector(VECSXP, n));
    for (R_xlen_t i = 0; i < n; i++) {
        SET_VECTOR_ELT(out, i, VECTOR_ELT(ps->stack, base + i));
        SET_VECTOR_ELT(ps->stack, base + i, R_NilValue);
    }
    ps->top = base;
    UNPROTECT(1);
    return out;
}

SEXP parse_array(Parser* ps, int depth) {
    R_xlen_t base = ps->top;
    skip_space(ps);
    if (ps->p < ps->end && *ps->p == ']') {
        ps->p++;
        return Rf_allocVector(VECSXP, 0);
    }
    for (;;) {
        SEXP v = parse_value(ps, depth + 1);
        if (ps->failed) return R_NilValue;
        push(ps, v);
        skip_space(ps);
        if (ps->p >= ps->end) break;
        if (*ps->p == ',') {
            ps->p++;
            continue;
        }
        if (*ps->p == ']') {
            ps->p++;
            return pop_list(ps, base);
        }
        break;
    }
    ps->failed = true;
    return R_NilValue;
}

SEXP parse_object(Parser* ps, int depth) {
    R_xlen_t base = ps->top;
    R_xlen_t key_base = ps->key_top;
    skip_space(ps);
    if (ps->p < ps->end && *ps->p == '}') {
        ps->p++;
        SEXP out = PROTECT(Rf_allocVector(VECSXP, 0));
        Rf_setAttrib(out, R_NamesSymbol, Rf_allocVector(STRSXP, 0));
        UNPROTECT(1);
        return out;
    }
    for (;;) {
        skip_space(ps);
        if (ps->p >= ps->end || *ps->p != '"') break;
        ps->p++;
        SEXP key = parse_string(ps);
        if (key == NULL) break;
        push_key(ps, key);
        skip_space(ps);
        if (ps->p >= ps->end || *ps->p != ':') break;
        ps->p++;
        SEXP v = parse_value(ps, depth + 1);
        if (ps->failed) return R_NilValue;
        push(ps, v);
        skip_space(ps);
        if (ps->p >= ps->end) break;
        if (*ps->p == ',') {
            ps->p++;
            continue;
        }
        if (*ps->p == '}') {
            ps->p++;
            SEXP out = PROTECT(pop_list(ps, base));
            R_xlen_t n = ps->key_top - key_base;
            SEXP names = PROTECT(Rf_allocVector(STRSXP, n));
            for (R_xlen_t i = 0; i < n; i++) {
                SET_STRING_ELT(names, i, STRING_ELT(ps->keys, key_base + i));
            }
            ps->key_top = key_base;
            Rf_setAttrib(out, R_NamesSymbol, names);
            UNPROTECT(2);
            return out;
        }
        break;
    }
    ps->failed = true;
    return R_NilValue;
}

SEXP parse_value(Parser* ps, int depth) {
    if (depth > parse_depth) {
        ps->failed = true;
        return R_NilValue;
    }
    skip_space(ps);
    if (ps->p >= ps->end) {
        ps->failed = true;
        return R_NilValue;
    }
    char c = *ps->p;
    SEXP v = NULL;
    switch (c) {
        case '{': ps->p++; return parse_object(ps, depth);
        case '[': ps->p++; return parse_array(ps, depth);
        case '"': {
            ps->p++;
            SEXP s = parse_string(ps);
            if (s != NULL) v = Rf_ScalarString(s);
            break;
        }
        case 't': if (match_word(ps, "true")) v = Rf_ScalarLogical(TRUE); break;
        case 'f': if (match_word(ps, "false")) v = Rf_ScalarLogical(FALSE); break;
        case 'n': if (match_word(ps, "null")) v = R_NilValue; break;
        default: v = parse_number(ps);
    }
    if (v == NULL) {
        ps->failed = true;
        return R_NilValue;
    }
    return v;
}

SEXP parse_text(SEXP text) {
    if (TYPEOF(text) != STRSXP || XLENGTH(text) != 1 || STRING_ELT(text, 0) == NA_STRING) {
        return R_NilValue;
    }
    SEXP chars = STRING_ELT(text, 0);
    Parser ps;
    ps.p = R_CHAR(chars);
    ps.end = ps.p + LENGTH(chars);
    ps.top = 0;
    ps.key_top = 0;
    ps.text.data = NULL;
    ps.text.len = 0;
    ps.text.cap = 0;
    ps.failed = false;
    PROTECT_WITH_INDEX(ps.stack = Rf_allocVector(VECSXP, 1024), &ps.stack_index);
    PROTECT_WITH_INDEX(ps.keys = Rf_allocVector(STRSXP, 256), &ps.keys_index);
    SEXP v = PROTECT(parse_value(&ps, 1));
    skip_space(&ps);
    SEXP out = ps.failed || ps.p != ps.end ? R_NilValue : v;
    // a document is an object: anything else is left to jsonlite, whose
    // answer the reader then describes
    if (out != R_NilValue && TYPEOF(out) != VECSXP) out = R_NilValue;
    UNPROTECT(3);
    return out;
}
}  // namespace

// The one routine of this unit: `what` 1L writes the JSON texts of a list
// of parameter values (`utf8_locale`: whether native strings are UTF-8),
// 2L decodes a list of parsed parameter values, 3L parses the JSON text
// `values` (a string). NULL means: R must look.
extern "C" SEXP tolvane_json_params(SEXP what, SEXP values, SEXP utf8_locale) {
    if (TYPEOF(what) != INTSXP || XLENGTH(what) != 1) return R_NilValue;
    switch (INTEGER(what)[0]) {
        case 1: return encode_params(values, utf8_locale);
        case 2: return decode_params(values);
        case 3: return parse_text(values);
        default: return R_NilValue;
    }
}
