// How the six routines' arguments are converted. Rcpp attributes include a
// header of this name at the top of the generated RcppExports.cpp, and the
// specialisations of Rcpp::traits::input_parameter below then take the
// place of Rcpp's own conversions for the routines' four parameter types.
//
// Rcpp converts an argument of another type with R's coerceVector(), called
// straight from C++. When R turns that into an error (a coercion warning
// under options(warn = 2), a failed allocation of the coerced copy), R's
// longjmp skips every destructor of the generated frame: the arguments
// converted so far stay on Rcpp's precious list, so neither they nor what
// they refer to is ever freed, and the random-number scope is never left.
// Here every coercion runs under unwind protection instead: R's jump
// becomes a C++ exception, the destructors release the earlier arguments
// and leave the scope, and the generated frame then resumes R's own error,
// unchanged. Everything else is Rcpp's conversion as it was: the same
// checks in the same order, the same messages and condition classes
// (tests/testthat/test-conversions.R), and an argument that already has the
// target type goes through without any of this.
//
// Only the generated RcppExports.cpp names these input parameters, so it is
// the only translation unit whose instantiations the specialisations change;
// the operators' own files never use Rcpp::traits::input_parameter.
#ifndef VELMO_TYPES_H
#define VELMO_TYPES_H

#include "velmo.h"

#include <climits>

namespace velmo {

// R's coerceVector(x, type) for an atomic vector, under unwind protection.
inline SEXP coerce(SEXP x, SEXPTYPE type) {
  return Rcpp::unwindProtect([x, type]() { return Rf_coerceVector(x, type); });
}

// x as a double vector, or Rcpp's refusal of a type it cannot convert.
inline SEXP as_doubles(SEXP x) {
  switch (TYPEOF(x)) {
    case REALSXP:
      return x;
    case RAWSXP:
    case LGLSXP:
    case CPLXSXP:
    case INTSXP:
      return coerce(x, REALSXP);
    default:
      throw Rcpp::not_compatible("Not compatible with requested type: [type=%s; target=%s].",
                                 Rf_type2char(TYPEOF(x)), Rf_type2char(REALSXP));
  }
}

// A double vector or matrix: the type first, then, for a matrix, the shape
// (Rcpp's "Not a matrix.").
template <typename Value>
class DoublesArgument {
 public:
  explicit DoublesArgument(SEXP x) : value_(as_doubles(x)) {}
  operator const Value&() const { return value_; }

 private:
  Value value_;
};

// A scalar: converted when the routine is called, as Rcpp does, the length
// checked before the type. R's length() itself errors for a long vector,
// so that case, too, asks R under unwind protection.
template <typename T, SEXPTYPE Type>
class ScalarArgument {
 public:
  explicit ScalarArgument(SEXP x) : x_(x) {}

  operator T() const {
    R_xlen_t n = Rf_xlength(x_);
    if (n > INT_MAX) {
      SEXP x = x_;
      SEXP length = Rcpp::unwindProtect([x]() { return Rf_ScalarInteger(Rf_length(x)); });
      n = INTEGER_ELT(length, 0);
    }
    if (n != 1) {
      throw Rcpp::not_compatible("Expecting a single value: [extent=%i].",
                                 static_cast<int>(n));
    }
    if (TYPEOF(x_) == Type) return element(x_);
    switch (TYPEOF(x_)) {
      case REALSXP:
      case RAWSXP:
      case LGLSXP:
      case CPLXSXP:
      case INTSXP: {
        Rcpp::Shield<SEXP> y(coerce(x_, Type));
        return element(y);
      }
      default:
        throw Rcpp::not_compatible("Not compatible with requested type: [type=%s; target=%s].",
                                   Rf_type2char(TYPEOF(x_)), Rf_type2char(Type));
    }
  }

 private:
  static T element(SEXP y);
  SEXP x_;
};

template <>
inline int ScalarArgument<int, INTSXP>::element(SEXP y) {
  return INTEGER_ELT(y, 0);
}

template <>
inline double ScalarArgument<double, REALSXP>::element(SEXP y) {
  return REAL_ELT(y, 0);
}

}  // namespace velmo

namespace Rcpp {
namespace traits {

template <>
struct input_parameter<const Rcpp::NumericMatrix&> {
  typedef velmo::DoublesArgument<Rcpp::NumericMatrix> type;
};

template <>
struct input_parameter<const Rcpp::NumericVector&> {
  typedef velmo::DoublesArgument<Rcpp::NumericVector> type;
};

template <>
struct input_parameter<int> {
  typedef velmo::ScalarArgument<int, INTSXP> type;
};

template <>
struct input_parameter<double> {
  typedef velmo::ScalarArgument<double, REALSXP> type;
};

}  // namespace traits
}  // namespace Rcpp

#endif  // VELMO_TYPES_H
