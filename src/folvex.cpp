// The folvex record: its field table, the builder and the validator.
#include "tolvane.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tolvane {

namespace {

// The standard fields, in record order. "created" has no parameter: the
// builder stamps it with the current-time text.
#define TOLVANE_FIELDS(X)                                                   \
    X("object_id") X("rds_self") X("created") X("animal_id") X("species")   \
    X("sex") X("age") X("condition") X("tissue") X("project")               \
    X("researcher") X("date") X("notes") X("parent_id") X("rds_parent")     \
    X("lineage") X("children") X("rds_children")
#define TOLVANE_NAME(name) name,
#define TOLVANE_LENGTH(name) sizeof(name) - 1,
const char* const field_names[] = {TOLVANE_FIELDS(TOLVANE_NAME)};
const size_t field_lengths[] = {TOLVANE_FIELDS(TOLVANE_LENGTH)};
#undef TOLVANE_LENGTH
#undef TOLVANE_NAME
#undef TOLVANE_FIELDS
const int field_count = sizeof(field_names) / sizeof(field_names[0]);
SEXP field_name_cache = NULL;

const int created_field = 2;
const int first_vector_field = 15;

// Position of the standard field whose name has exactly these n bytes, or
// -1. Most names differ from every standard name in length or first byte,
// so the byte comparison rarely runs.
int standard_field(const char* name, size_t n) {
    for (int p = 0; p < field_count; ++p)
        if (field_lengths[p] == n && field_names[p][0] == name[0] &&
            std::memcmp(name, field_names[p], n) == 0)
            return p;
    return -1;
}

// A missing key or value reads as the two letters NA.
SEXP extra_text(const Rcpp::CharacterVector& v, R_xlen_t i) {
    SEXP s = STRING_ELT(v, i);
    return s == NA_STRING ? Rf_mkChar("NA") : s;
}

void warn_missing_value(R_xlen_t index, R_xlen_t size) {
    const std::string message = tfm::format(
        "subscript out of bounds (index %s >= vector size %s)", index, size);
    warn_from_caller(message.c_str());
}

// The classes of strings that R's string equality tells apart by their
// bytes alone: two strings of one class are equal only when their bytes
// are; two of different classes are equal when their texts translated to
// UTF-8 are, except that a "bytes" string is never equal to one of another
// class. ASCII and NA count as native.
enum Mark { native_mark, utf8_mark, latin1_mark, bytes_mark };

Mark mark_of(SEXP s) {
    switch (Rf_getCharCE(s)) {
    case CE_UTF8:
        return utf8_mark;
    case CE_LATIN1:
        return latin1_mark;
    case CE_BYTES:
        return bytes_mark;
    default:
        return native_mark;
    }
}

bool is_ascii(const char* text, size_t n) {
    for (size_t k = 0; k < n; ++k)
        if (static_cast<unsigned char>(text[k]) > 127) return false;
    return true;
}

// The string's text in UTF-8, as R translates it to compare strings. The
// translation is allocated by R for the duration of the call (released
// here) and can fail, so it runs under unwind protection.
std::string utf8_text(SEXP s) {
    std::string text;
    bool copied = false;
    unwind_protect([s, &text, &copied] {
        const void* vmax = vmaxget();
        const char* translated = Rf_translateCharUTF8(s);
        try {
            text.assign(translated);
            copied = true;
        } catch (...) {
        }
        vmaxset(vmax);
        return R_NilValue;
    });
    if (!copied) throw std::bad_alloc();
    return text;
}

// Where each extra pair lands, worked out in one pass over the pairs: the
// standard fields that an extra value replaces, and the fields appended
// after them, each with the position of the key that named it and of the
// last value given for it.
//
// Keys are matched as R compares strings, so that no two names of a record
// are equal in R's terms: "café" marked UTF-8 and "café" marked latin1 are
// one key. A hash index maps each key's UTF-8 text (its bytes, for "bytes"
// strings) to the first field made under that text; the rare fields whose
// keys have the same text and mark but other bytes (possible only where a
// translation escapes invalid bytes) are chained to it, in record order.
// Only non-ASCII keys in a mark other than UTF-8 are translated. So k pairs
// cost O(k), and the record is allocated once, exactly as long as it ends
// up.
struct ExtraFields {
    struct Field {
        R_xlen_t key;    // the key that named the field
        R_xlen_t value;  // the last value given for it
        Mark mark;       // the key's class
        size_t next;     // the next field under the same text, or none
    };
    static const size_t none = static_cast<size_t>(-1);

    std::array<R_xlen_t, field_count> standard;  // value index or -1
    std::vector<Field> appended;

    ExtraFields(const Rcpp::CharacterVector& keys,
                const Rcpp::CharacterVector& values) {
        standard.fill(-1);
        const R_xlen_t n_keys = Rf_xlength(keys);
        const R_xlen_t n_values = Rf_xlength(values);
        std::unordered_map<std::string, size_t> by_text;   // all but bytes
        std::unordered_map<std::string, size_t> by_bytes;  // "bytes" keys
        appended.reserve(static_cast<size_t>(std::min(n_keys, n_values)));
        for (R_xlen_t i = 0; i < n_keys; ++i) {
            if (i >= n_values) {
                // a key without a value: report it and skip the pair
                warn_missing_value(i, n_values);
                continue;
            }
            SEXP key_string = STRING_ELT(keys, i);
            const char* key = R_CHAR(key_string);
            const char* value = R_CHAR(STRING_ELT(values, i));
            if (*key == '\0' || *value == '\0') continue;
            const size_t key_length = LENGTH(key_string);
            const int p = standard_field(key, key_length);
            if (p >= 0) {
                standard[p] = i;
                continue;
            }
            // an ASCII string never carries a mark
            const bool ascii = is_ascii(key, key_length);
            const Mark mark = ascii ? native_mark : mark_of(key_string);
            const bool translate =
                !ascii && (mark == native_mark || mark == latin1_mark);
            std::string text =
                translate ? utf8_text(key_string) : std::string(key, key_length);
            auto& index = mark == bytes_mark ? by_bytes : by_text;
            auto found = index.find(text);
            if (found == index.end()) {
                index.emplace(std::move(text), appended.size());
                appended.push_back(Field{i, i, mark, none});
                continue;
            }
            for (size_t j = found->second;; j = appended[j].next) {
                if (appended[j].mark != mark ||
                    same_bytes(STRING_ELT(keys, appended[j].key), key,
                               key_length)) {
                    appended[j].value = i;
                    break;
                }
                if (appended[j].next == none) {
                    appended[j].next = appended.size();
                    appended.push_back(Field{i, i, mark, none});
                    break;
                }
            }
        }
    }

    static bool same_bytes(SEXP s, const char* bytes, size_t n) {
        return static_cast<size_t>(LENGTH(s)) == n &&
               std::memcmp(R_CHAR(s), bytes, n) == 0;
    }
};

}  // namespace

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
    const Rcpp::CharacterVector& extra_values) {
    // first, so that a failure here leaves nothing behind and warns nothing
    const std::string created = current_time_text();
    const ExtraFields extras(extra_keys, extra_values);

    // the string fields in record order, "created" left out
    const Rcpp::String* strings[] = {
        &object_id, &rds_self, &animal_id, &species, &sex,
        &age,       &condition, &tissue,   &project, &researcher,
        &date,      &notes,     &parent_id, &rds_parent};
    const Rcpp::CharacterVector* vectors[] = {&lineage, &children,
                                              &rds_children};

    const R_xlen_t n_appended = static_cast<R_xlen_t>(extras.appended.size());
    const R_xlen_t length = field_count + n_appended;
    Rcpp::Shield<SEXP> record(Rf_allocVector(VECSXP, length));
    Rcpp::Shield<SEXP> names(
        new_names(&field_name_cache, field_names, field_count, length));

    for (int p = 0; p < field_count; ++p) {
        SEXP value;
        if (extras.standard[p] >= 0) {
            value = Rf_ScalarString(extra_text(extra_values, extras.standard[p]));
        } else if (p == created_field) {
            value = Rf_mkString(created.c_str());
        } else if (p >= first_vector_field) {
            value = *vectors[p - first_vector_field];
        } else {
            const Rcpp::String& s = *strings[p < created_field ? p : p - 1];
            value = Rf_ScalarString(s.get_sexp());
        }
        SET_VECTOR_ELT(record, p, value);
    }
    for (R_xlen_t j = 0; j < n_appended; ++j) {
        const R_xlen_t at = field_count + j;
        SET_STRING_ELT(names, at, extra_text(extra_keys, extras.appended[j].key));
        SET_VECTOR_ELT(record, at,
                       Rf_ScalarString(extra_text(extra_values,
                                                  extras.appended[j].value)));
    }
    Rf_setAttrib(record, R_NamesSymbol, names);
    return Rcpp::List(record);
}

bool validate_folvex(const Rcpp::List& record) {
    if (Rf_xlength(record) == 0) return false;
    SEXP names = Rf_getAttrib(record, R_NamesSymbol);
    if (TYPEOF(names) != STRSXP) return false;
    // one pass over the names, ticking off each required one as it is seen
    const unsigned long all = (1UL << field_count) - 1;
    unsigned long seen = 0;
    const R_xlen_t n = Rf_xlength(names);
    for (R_xlen_t i = 0; i < n; ++i) {
        SEXP name = STRING_ELT(names, i);
        if (name == NA_STRING) continue;
        const int p = standard_field(R_CHAR(name), LENGTH(name));
        if (p < 0) continue;
        seen |= 1UL << p;
        if (seen == all) return true;
    }
    return false;
}

}  // namespace tolvane
