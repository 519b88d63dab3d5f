# Helpers that every module, test, fuzz target and benchmark uses, so no folder
# repeats compiler flags or link lines of its own.

add_library(velto_flags INTERFACE)
target_compile_options(velto_flags INTERFACE -Wall -Wextra -Wno-missing-field-initializers)
if(VELTO_SANITIZE)
  target_compile_options(velto_flags INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(velto_flags INTERFACE -fsanitize=address,undefined)
endif()
if(VELTO_FUZZ)
  # clang 16 implements what GCC 12's library needs for std::expected and
  # coroutines but announces an older concepts level; say so explicitly.
  target_compile_options(velto_flags INTERFACE -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
    -D__cpp_concepts=202002L -Wno-builtin-macro-redefined -Wno-macro-redefined
    -DASIO_HAS_CO_AWAIT=1 -DASIO_HAS_STD_COROUTINE=1)
  target_link_options(velto_flags INTERFACE -fsanitize=address,undefined)
endif()

# velto_module(NAME SOURCES ... [DEPS public-libs...] [PRIVATE_DEPS libs...])
# One static library per module: velto_<NAME>, headers included as "<NAME>/file.hpp".
function(velto_module name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(velto_${name} STATIC ${A_SOURCES})
  target_include_directories(velto_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(velto_${name} PUBLIC velto_flags ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
endfunction()

# velto_test(NAME SOURCES ... LIBS ... LABEL unit|integration|gui [FIXTURES f...] [ENV k=v...] [TIMEOUT s])
# One GoogleTest executable; each test case becomes a CTest test carrying the label.
include(GoogleTest)
function(velto_test name)
  cmake_parse_arguments(A "" "LABEL;TIMEOUT" "SOURCES;LIBS;FIXTURES;ENV" ${ARGN})
  if(NOT A_LABEL)
    message(FATAL_ERROR "velto_test(${name}) needs a LABEL")
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE velto_flags ${A_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} TEST_PREFIX "${name}." DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${A_LABEL} TIMEOUT ${A_TIMEOUT})
  # FIXTURES and ENV are lists. gtest_discover_tests re-splits its PROPERTIES
  # several times on their way to CTest, so a second fixture or variable would
  # turn into a property name. Set them instead from a file CTest reads after
  # the discovered tests, where ${name}_TESTS holds their names; a bracket
  # argument keeps each list whole.
  if(A_FIXTURES OR A_ENV)
    set(_set "")
    if(A_FIXTURES)
      string(APPEND _set " FIXTURES_REQUIRED [==[${A_FIXTURES}]==]")
    endif()
    if(A_ENV)
      string(APPEND _set " ENVIRONMENT [==[${A_ENV}]==]")
    endif()
    set(_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_list_properties.cmake")
    file(WRITE "${_file}"
      "if(${name}_TESTS)\n"
      "  set_tests_properties(\${${name}_TESTS} PROPERTIES${_set})\n"
      "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${_file}")
  endif()
endfunction()

# velto_fuzz(NAME SOURCES ... LIBS ...): a libFuzzer target, built only with -DVELTO_FUZZ=ON.
function(velto_fuzz name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE velto_flags ${A_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY VELTO_FUZZ_TARGETS ${name})
endfunction()

# velto_bench(NAME SOURCES ... LIBS ...): a Google Benchmark program under bench/.
function(velto_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE velto_flags ${A_LIBS} benchmark::benchmark)
endfunction()

# Adds every immediate sub-folder of `dir` that has a CMakeLists.txt.
function(velto_add_subfolders dir)
  file(GLOB _subs LIST_DIRECTORIES true "${dir}/*")
  list(SORT _subs)
  foreach(_d IN LISTS _subs)
    if(IS_DIRECTORY ${_d} AND EXISTS "${_d}/CMakeLists.txt")
      add_subdirectory(${_d})
    endif()
  endforeach()
endfunction()
