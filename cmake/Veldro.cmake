# Shared build settings and the helpers every folder uses to declare libraries and tests.

add_library(veldro_warnings INTERFACE)
target_compile_options(veldro_warnings INTERFACE -Wall -Wextra -Wpedantic
  $<$<BOOL:${VELDRO_WERROR}>:-Werror>)
# In a unity build a source's own types live in an included file, where g++ warns about a type
# of the file's anonymous namespace used by a member of another of its types.
if(VELDRO_UNITY AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(veldro_warnings INTERFACE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
endif()

if(VELDRO_SANITIZE)
  # No vptr check: our instrumented copies of libstdc++'s inline templates (a shared pointer's
  # release) also serve WebKit's calls, and there the check cannot see WebKit's type information,
  # so it reports objects that are fine and aborts the desktop tests.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=vptr -fno-omit-frame-pointer
    -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(VELDRO_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VELDRO_FUZZ needs clang (use the 'fuzz' preset)")
  endif()
  # libstdc++ 12 gates <expected> on the C++20 concepts level that clang 16 implements but does
  # not yet advertise; announce it so the fuzz build sees the same library as g++ does.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
    -Wno-macro-redefined -D__cpp_concepts=202002L)
  add_link_options(-fsanitize=address,undefined)
  add_custom_target(fuzz_targets)
endif()

# veldro_library(NAME SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# One library per folder; its headers are included as "folder/header.h" from the source root.
function(veldro_library name)
  cmake_parse_arguments(L "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} STATIC ${L_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${L_PUBLIC_LIBS} PRIVATE veldro_warnings ${L_PRIVATE_LIBS})
endfunction()

# Test, fuzz and stand-in programs are never loaded at a random address: a position-independent
# executable pays its relocations at every start, and under the sanitizers that was 40 % of the
# start-up of a test process (ctest starts one per suite).
function(veldro_test_program name)
  target_link_options(${name} PRIVATE -no-pie)
endfunction()

# veldro_test(NAME SOURCES ... LIBS ... LABELS ... [TIMEOUT seconds] [ENVIRONMENT VAR=value]
#             [SERIAL] [COST seconds])
# A GoogleTest executable registered with ctest, each entry carrying the labels given (the area,
# plus "slow" or "gtk" where it applies) and the one environment setting given, if any; with
# SERIAL, ctest runs each entry with no other test beside it. A program labelled "gtk" is
# registered case by case (each case starts its own display and web processes); any other is
# registered one entry per suite ("program:Suite"), whose time limit is TIMEOUT per case.
# COST is about what one entry takes on a loaded two-core sanitized run: ctest starts the
# costliest entries first, so a long one does not start last and end the run alone.
function(veldro_test name)
  cmake_parse_arguments(T "SERIAL" "TIMEOUT;ENVIRONMENT;COST" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 60)
  endif()
  # The fuzz build still declares tests (folders may set properties on them) but never builds
  # or registers them.
  if(VELDRO_FUZZ)
    add_executable(${name} EXCLUDE_FROM_ALL ${T_SOURCES})
  else()
    add_executable(${name} ${T_SOURCES})
  endif()
  # A program of its own main (the GTK ones) keeps it; the others take ours from the archive.
  target_link_libraries(${name} PRIVATE ${T_LIBS} veldro_warnings veldro_test_main GTest::gmock
    GTest::gtest)
  veldro_test_program(${name})
  target_compile_definitions(${name} PRIVATE
    VELDRO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    VELDRO_BINARY_DIR="${PROJECT_BINARY_DIR}"
    VELDRO_SHARED_DIR="${PROJECT_SOURCE_DIR}/../shared")
  if(VELDRO_FUZZ)
    return()
  endif()
  if("gtk" IN_LIST T_LABELS)
    set(extra_properties)
    if(T_ENVIRONMENT)
      set(extra_properties ENVIRONMENT "${T_ENVIRONMENT}")
    endif()
    if(T_SERIAL)
      list(APPEND extra_properties RUN_SERIAL TRUE)
    endif()
    if(T_COST)
      list(APPEND extra_properties COST ${T_COST})
    endif()
    gtest_discover_tests(${name}
      DISCOVERY_TIMEOUT 60
      TEST_LIST ${name}_TESTS
      PROPERTIES TIMEOUT ${T_TIMEOUT} SKIP_RETURN_CODE 77 ${extra_properties})
    # Labels are set by a file ctest reads after the discovered list: a list-valued property
    # does not survive the discovery script's argument passing.
    set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
    file(WRITE ${labels_file}
      "if(DEFINED ${name}_TESTS)\n"
      "  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${T_LABELS}\")\n"
      "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
    return()
  endif()
  # One entry per suite: after each link the program lists its cases and a script writes the
  # entries; ctest reads them through a file that stands in for them until the first build.
  set(params ${CMAKE_CURRENT_BINARY_DIR}/${name}_suites_params.cmake)
  set(suites ${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake)
  string(CONCAT params_text
    "set(program [==[${name}]==])\n"
    "set(executable [==[$<TARGET_FILE:${name}>]==])\n"
    "set(working_directory [==[${CMAKE_CURRENT_BINARY_DIR}]==])\n"
    "set(labels [==[${T_LABELS}]==])\n"
    "set(case_timeout ${T_TIMEOUT})\n"
    "set(environment [==[${T_ENVIRONMENT}]==])\n"
    "set(serial ${T_SERIAL})\n"
    "set(cost [==[${T_COST}]==])\n"
    "set(output [==[${suites}]==])\n")
  file(GENERATE OUTPUT ${params} CONTENT "${params_text}")
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -D PARAMS=${params} -P ${PROJECT_SOURCE_DIR}/cmake/DiscoverSuites.cmake
    VERBATIM)
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake)
  file(WRITE ${include_file}
    "if(EXISTS [==[${suites}]==])\n"
    "  include([==[${suites}]==])\n"
    "else()\n"
    "  add_test(${name}_NOT_BUILT ${name}_NOT_BUILT)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

# veldro_fuzz(NAME SOURCES ... LIBS ...): a libFuzzer target, built only by the fuzz preset.
function(veldro_fuzz name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT VELDRO_FUZZ)
    return()
  endif()
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  veldro_test_program(${name})
  add_dependencies(fuzz_targets ${name})
endfunction()
