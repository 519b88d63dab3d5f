// Calls a blocking job so that nothing it throws escapes: the exception
// becomes the job's error, in the form every blocking runner reports it.
#pragma once

#include <exception>
#include <functional>
#include <type_traits>

#include "base/error.hpp"

namespace velto::runtime::detail {

// `Out` is the Result the job's value (or nothing, for a void job) goes into.
template <class Out, class F>
Out invoke_catching(F& f) {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      std::invoke(f);
      return Out{};
    } else {
      return Out(std::invoke(f));
    }
  } catch (const std::exception& e) {
    return velto::fail("blocking job failed: {}", e.what());
  } catch (...) {
    return velto::fail("blocking job failed: unknown exception");
  }
}

}  // namespace velto::runtime::detail
