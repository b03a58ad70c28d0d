# Helpers that every package uses, so that warnings, include paths and test
# registration are the same everywhere.

set(NIMBRA_WARNINGS -Wall -Wextra -Wpedantic -Werror -Wno-missing-field-initializers)

# The target name of a package folder: kit/log -> kit_log.
function(nimbra_target_name out dir)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${dir})
  string(REPLACE "/" "_" name ${rel})
  set(${out} ${name} PARENT_SCOPE)
endfunction()

# nimbra_library(<name> SOURCES ... DEPS ...): a static library whose headers
# are included as "kit/log/log.hpp" (from the repository root).
function(nimbra_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
    target_compile_options(${name} PRIVATE ${NIMBRA_WARNINGS})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS} Threads::Threads)
  endif()
endfunction()

# nimbra_test(<name> SOURCES ... DEPS ... [LABELS ...]): a GoogleTest binary
# registered with CTest, one CTest entry per test.
function(nimbra_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${NIMBRA_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}"
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
endfunction()

# nimbra_benchmark(<name> SOURCES ... DEPS ...): a Google Benchmark binary; not a test.
function(nimbra_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT NIMBRA_BENCH)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  # The benchmarks' helpers include Asio.
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} kit_asio benchmark::benchmark Threads::Threads)
endfunction()

# The folder every deliverable program is built into: the programs start each
# other from their own folder.
set(NIMBRA_BIN_DIR ${CMAKE_BINARY_DIR}/bin)

# nimbra_program(<executable name> SOURCES ... DEPS ...): a deliverable program,
# built into NIMBRA_BIN_DIR.
function(nimbra_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${NIMBRA_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${NIMBRA_BIN_DIR})
endfunction()

# Where the browser test driver (testing/browser) is installed: node scripts of any
# package's tests import ${NIMBRA_BROWSER_DIR}/browser.mjs.
set(NIMBRA_BROWSER_DIR ${CMAKE_BINARY_DIR}/testing/browser/driver)

# nimbra_npm_ci(<source dir> <work dir> COMMENT <text>): installs the npm packages
# that <source dir>/package-lock.json pins into <work dir>/node_modules (the npm cache
# stays in the calling build folder); depend on <work dir>/npm-ci.stamp.
function(nimbra_npm_ci src work)
  cmake_parse_arguments(ARG "" "COMMENT" "" ${ARGN})
  find_program(NIMBRA_NPM npm REQUIRED)
  add_custom_command(
    OUTPUT ${work}/npm-ci.stamp
    COMMAND ${CMAKE_COMMAND} -E make_directory ${work}
    COMMAND ${CMAKE_COMMAND} -E copy ${src}/package.json ${src}/package-lock.json ${work}
    COMMAND ${NIMBRA_NPM} ci --cache ${CMAKE_CURRENT_BINARY_DIR}/npm-cache --no-audit --no-fund --loglevel=error
    COMMAND ${CMAKE_COMMAND} -E touch ${work}/npm-ci.stamp
    WORKING_DIRECTORY ${work}
    DEPENDS ${src}/package.json ${src}/package-lock.json
    COMMENT "${ARG_COMMENT}"
    VERBATIM)
endfunction()

# Test code (files named *_test.cpp, the fixtures in testing/, the programs in
# tests/) is optimised less than the code it tests: in an optimised build the
# libraries keep the build type's level, and a target made only of test code
# compiles at NIMBRA_TEST_OPTIMIZE, which costs an eighth to a third less compile time
# and keeps the flow analysis behind the warnings. Sanitizer builds are left as
# they are.
set(NIMBRA_TEST_OPTIMIZE "-Og" CACHE STRING "Optimisation flag of test-only targets in optimised builds (empty: as the build type)")

function(nimbra_collect_all_targets out dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    nimbra_collect_all_targets(more ${sub})
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Whether every C++ source of <target> is test code.
function(nimbra_is_test_code out target)
  get_target_property(srcs ${target} SOURCES)
  get_target_property(dir ${target} SOURCE_DIR)
  set(result FALSE)
  foreach(s IN LISTS srcs)
    if(NOT s MATCHES "\\.(cpp|cc|cxx)$")
      continue()
    endif()
    if(NOT IS_ABSOLUTE ${s})
      set(s ${dir}/${s})
    endif()
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${s})
    if(rel MATCHES "_test\\.cpp$" OR rel MATCHES "^(testing|tests)/")
      set(result TRUE)
    else()
      set(${out} FALSE PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# The C++ sources of a target compile in batches: one translation unit per
# NIMBRA_UNITY_BATCH sources, so the headers they share are parsed and their
# templates instantiated once per batch instead of once per file. The batch
# files include their sources by paths relative to themselves, so the compiler
# cache keys stay the same in every clone. Generated sources and files marked
# SKIP_UNITY_BUILD_INCLUSION (internal names that clash with another file of
# the target) compile on their own.
option(NIMBRA_UNITY_BUILD "Compile the sources of each target in batches" ON)
set(NIMBRA_UNITY_BATCH 8 CACHE STRING "Sources per batch of a unity build")

function(nimbra_unity target)
  get_target_property(srcs ${target} SOURCES)
  get_target_property(dir ${target} SOURCE_DIR)
  get_target_property(bin ${target} BINARY_DIR)
  set(batch_dir ${bin}/unity)
  set(kept)
  set(batched)
  foreach(s IN LISTS srcs)
    set(abs ${s})
    if(NOT IS_ABSOLUTE ${abs})
      set(abs ${dir}/${s})
    endif()
    set(alone TRUE)
    if(s MATCHES "\\.(cpp|cc|cxx)$" AND NOT abs MATCHES "^${CMAKE_BINARY_DIR}/")
      # Asked of the package the file belongs to: a fuzz target compiles
      # sources of several packages, and the property is set where each is.
      get_filename_component(package ${abs} DIRECTORY)
      while(NOT EXISTS ${package}/CMakeLists.txt AND NOT package STREQUAL CMAKE_SOURCE_DIR)
        get_filename_component(package ${package} DIRECTORY)
      endwhile()
      get_source_file_property(skip ${abs} DIRECTORY ${package} SKIP_UNITY_BUILD_INCLUSION)
      get_source_file_property(generated ${abs} TARGET_DIRECTORY ${target} GENERATED)
      if(NOT skip AND NOT generated)
        set(alone FALSE)
      endif()
    endif()
    if(alone)
      list(APPEND kept ${abs})
    else()
      list(APPEND batched ${abs})
    endif()
  endforeach()
  list(LENGTH batched count)
  if(count LESS 2)
    return()
  endif()
  # file(CONFIGURE) rewrites a batch only when its text changes, so a new
  # configure run recompiles nothing.
  set(batches)
  math(EXPR last "${count} - 1")
  foreach(start RANGE 0 ${last} ${NIMBRA_UNITY_BATCH})
    list(SUBLIST batched ${start} ${NIMBRA_UNITY_BATCH} chunk)
    set(content "")
    foreach(abs IN LISTS chunk)
      file(RELATIVE_PATH rel ${batch_dir} ${abs})
      string(APPEND content "#include \"${rel}\"\n")
    endforeach()
    list(LENGTH batches index)
    file(CONFIGURE OUTPUT ${batch_dir}/${target}_${index}.cpp CONTENT "${content}" @ONLY)
    list(APPEND batches ${batch_dir}/${target}_${index}.cpp)
  endforeach()
  set_property(TARGET ${target} PROPERTY SOURCES ${kept} ${batches})
endfunction()

# Called once every package is added.
function(nimbra_finish_targets)
  set(test_optimize ${NIMBRA_TEST_OPTIMIZE})
  if(NIMBRA_SANITIZE OR NOT CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Release|MinSizeRel)$")
    set(test_optimize "")
  endif()
  nimbra_collect_all_targets(all ${CMAKE_SOURCE_DIR})
  foreach(t IN LISTS all)
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    if(test_optimize)
      nimbra_is_test_code(test_only ${t})
      if(test_only)
        target_compile_options(${t} PRIVATE ${test_optimize})
      endif()
    endif()
    if(NIMBRA_UNITY_BUILD)
      nimbra_unity(${t})
    endif()
  endforeach()
endfunction()
