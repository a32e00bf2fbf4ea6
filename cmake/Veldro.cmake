# Shared build settings and the helpers every folder uses to declare libraries and tests.

add_library(veldro_warnings INTERFACE)
target_compile_options(veldro_warnings INTERFACE -Wall -Wextra -Wpedantic
  $<$<BOOL:${VELDRO_WERROR}>:-Werror>)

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

# veldro_test(NAME SOURCES ... LIBS ... LABELS ... [TIMEOUT seconds] [ENVIRONMENT VAR=value]
#             [SERIAL])
# A GoogleTest executable whose cases are registered one by one with ctest, each carrying the
# labels given (the area, plus "slow" or "gtk" where it applies) and the one environment
# setting given, if any; with SERIAL, ctest runs each case with no other test beside it.
function(veldro_test name)
  cmake_parse_arguments(T "SERIAL" "TIMEOUT;ENVIRONMENT" "SOURCES;LIBS;LABELS" ${ARGN})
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
  target_link_libraries(${name} PRIVATE ${T_LIBS} veldro_warnings GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    VELDRO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    VELDRO_BINARY_DIR="${PROJECT_BINARY_DIR}"
    VELDRO_SHARED_DIR="${PROJECT_SOURCE_DIR}/../shared")
  set(extra_properties)
  if(T_ENVIRONMENT)
    set(extra_properties ENVIRONMENT "${T_ENVIRONMENT}")
  endif()
  # A test whose real-time bounds (the relay's own time limits) a busy machine can miss runs
  # alone.
  if(T_SERIAL)
    list(APPEND extra_properties RUN_SERIAL TRUE)
  endif()
  if(VELDRO_FUZZ)
    return()
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    TEST_LIST ${name}_TESTS
    PROPERTIES TIMEOUT ${T_TIMEOUT} ${extra_properties})
  # Labels are set by a file ctest reads after the discovered list: a list-valued property does
  # not survive the discovery script's argument passing.
  set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
  file(WRITE ${labels_file}
    "if(DEFINED ${name}_TESTS)\n"
    "  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${T_LABELS}\")\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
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
  add_dependencies(fuzz_targets ${name})
endfunction()
