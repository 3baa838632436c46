// Shorthands of the document readers: read a value or return its error.
#pragma once

// target = *expr, or return the error of expr.
#define DOC_TRY(target, expr)                                \
  do {                                                       \
    auto doc_r_ = (expr);                                    \
    if (!doc_r_) return std::unexpected(doc_r_.error());     \
    target = *doc_r_;                                        \
  } while (0)

// Return the error of expr, if any.
#define DOC_CHECK(expr)                                      \
  do {                                                       \
    auto doc_r_ = (expr);                                    \
    if (!doc_r_) return std::unexpected(doc_r_.error());     \
  } while (0)

// A required member read with reader(node).
#define DOC_FIELD(target, object, key, reader)               \
  do {                                                       \
    auto doc_n_ = ::app::member(object, key);                \
    if (!doc_n_) return std::unexpected(doc_n_.error());     \
    DOC_TRY(target, reader(*doc_n_));                        \
  } while (0)
