// The folvex record: its field table, the builder and the validator.
#include "tolvane.h"

#include <array>
#include <cstring>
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
    unwind_protect([&message] {
        Rf_warningcall(R_NilValue, "%s", message.c_str());
        return R_NilValue;
    });
}

// Where each extra pair lands, worked out in one pass over the pairs: the
// standard fields that an extra value replaces, and the fields appended
// after them, each with the position of the key that named it and of the
// last value given for it. Keys are matched by their bytes through a hash
// index, so k pairs cost O(k) and the record is allocated once, exactly as
// long as it ends up.
struct ExtraFields {
    std::array<R_xlen_t, field_count> standard;            // value index or -1
    std::vector<std::pair<R_xlen_t, R_xlen_t>> appended;   // key, value index

    ExtraFields(const Rcpp::CharacterVector& keys,
                const Rcpp::CharacterVector& values) {
        standard.fill(-1);
        const R_xlen_t n_keys = Rf_xlength(keys);
        const R_xlen_t n_values = Rf_xlength(values);
        std::unordered_map<std::string, size_t> index;
        for (R_xlen_t i = 0; i < n_keys; ++i) {
            if (i >= n_values) {
                // a key without a value: report it and skip the pair
                warn_missing_value(i, n_values);
                continue;
            }
            const char* key = R_CHAR(STRING_ELT(keys, i));
            const char* value = R_CHAR(STRING_ELT(values, i));
            if (*key == '\0' || *value == '\0') continue;
            const size_t key_length = std::strlen(key);
            const int p = standard_field(key, key_length);
            if (p >= 0) {
                standard[p] = i;
                continue;
            }
            std::string name(key, key_length);
            auto found = index.find(name);
            if (found == index.end()) {
                index.emplace(std::move(name), appended.size());
                appended.emplace_back(i, i);
            } else {
                appended[found->second].second = i;
            }
        }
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
        SET_STRING_ELT(names, at, extra_text(extra_keys, extras.appended[j].first));
        SET_VECTOR_ELT(record, at,
                       Rf_ScalarString(extra_text(extra_values,
                                                  extras.appended[j].second)));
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
