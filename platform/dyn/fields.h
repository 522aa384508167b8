#pragma once
// A record declares its fields once: JSON key and options, database column, form name.
// json, db and the form binders read the same descriptor (FieldsOf).
//
//   struct User {
//     int64_t id = 0;
//     std::string name;
//     std::optional<std::string> email;
//     static constexpr auto fields() {
//       return std::make_tuple(dyn::F("id", &User::id, dyn::kNone, "id"),
//                              dyn::F("name", &User::name, dyn::kNone, "name"),
//                              dyn::F("email", &User::email, dyn::kOmitEmpty, "email"));
//     }
//   };
#include <string_view>
#include <tuple>
#include <type_traits>

namespace dyn {

enum FieldOpt : unsigned {
  kNone = 0,
  kOmitEmpty = 1,  // json ",omitempty" (never omits structs or times)
  kString = 2,     // json ",string": number or bool written as a JSON string
  kInline = 4,     // an embedded record whose fields are promoted
  kNoJSON = 8,     // json "-": not in JSON (still a column or form field)
  kRequired = 16,  // the request binding refuses the field when missing or empty
};

template <class C, class M>
struct Field {
  using Class = C;
  using Member = M;
  std::string_view json;  // JSON key; empty with kNoJSON
  M C::*ptr;
  unsigned opts = kNone;
  std::string_view column;  // database column, empty when not stored
  std::string_view form;    // form or query parameter name, empty when none
};

template <class C, class M>
constexpr Field<C, M> F(std::string_view json, M C::*ptr, unsigned opts = kNone, std::string_view column = {},
                        std::string_view form = {}) {
  return Field<C, M>{json, ptr, opts, column, form};
}

// A record whose table would make its header dear to include keeps the table apart: the
// record says so, and a header that only the sources which encode or scan it include
// defines the table as a function of its namespace, found by argument-dependent lookup.
//
//   struct User { int64_t id = 0; using FieldsApart = void; };   // user.h
//   constexpr auto FieldTable(const User*) {                     // user_fields.h
//     return std::make_tuple(dyn::F("id", &User::id));
//   }
//
// Encoding or scanning such a record where its table is not visible does not compile.
template <class T>
concept FieldsInClass = requires {
  T::fields();
};
template <class T>
concept FieldsApart = requires {
  typename T::FieldsApart;
};

template <class T>
concept Record = FieldsInClass<T> || FieldsApart<T>;

template <Record T>
constexpr auto FieldsOf() {
  if constexpr (FieldsInClass<T>) {
    return T::fields();
  } else {
    static_assert(
        requires(const T* p) { FieldTable(p); },
        "dyn: the record keeps its field table apart; include its fields header");
    return FieldTable(static_cast<const T*>(nullptr));
  }
}

// Calls f(field) for each field descriptor of T.
template <Record T, class Fn>
constexpr void ForEachField(Fn&& f) {
  std::apply([&](const auto&... field) { (f(field), ...); }, FieldsOf<T>());
}

}  // namespace dyn
