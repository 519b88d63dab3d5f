// Helpers shared by the record tests.
#pragma once

#include <string>

#include "base/error.hpp"

namespace velto::test {

// The error text of a failed read, or "ok": lets one table row name either outcome.
template <class T>
std::string error_of(const Result<T>& r) {
  return r ? "ok" : r.error().message;
}

}  // namespace velto::test
