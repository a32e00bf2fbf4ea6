# Writes the ctest entries of one test program, one per GoogleTest suite, from the list of cases
# the program gives. Run after each link with -D PARAMS=<file> (see veldro_test).
include(${PARAMS})

execute_process(COMMAND ${executable} --gtest_list_tests
  WORKING_DIRECTORY ${working_directory}
  TIMEOUT 60
  RESULT_VARIABLE status
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  file(REMOVE ${output})
  message(FATAL_ERROR "${program} could not list its tests (${status}):\n${listing}\n${errors}")
endif()

# The listing is "Suite." lines (maybe followed by "  # TypeParam = ...") each followed by
# indented case lines. Disabled cases are not run, so they count for nothing.
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites)
set(suite "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*)\\.( +#.*)?$")
    set(suite "${CMAKE_MATCH_1}")
    if(NOT suite MATCHES "(^|/)DISABLED_")
      list(APPEND suites "${suite}")
      set(count_${suite} 0)
    endif()
  elseif(line MATCHES "^  ([^ #]+)" AND NOT suite STREQUAL "")
    if(NOT CMAKE_MATCH_1 MATCHES "^DISABLED_" AND DEFINED count_${suite})
      math(EXPR count_${suite} "${count_${suite}} + 1")
    endif()
  endif()
endforeach()

set(content "")
foreach(suite IN LISTS suites)
  if(count_${suite} EQUAL 0)
    continue()
  endif()
  math(EXPR timeout "${case_timeout} * ${count_${suite}}")
  set(test "${program}:${suite}")
  string(APPEND content
    "add_test([==[${test}]==] [==[${executable}]==] [==[--gtest_filter=${suite}.*]==])\n"
    "set_tests_properties([==[${test}]==] PROPERTIES WORKING_DIRECTORY [==[${working_directory}]==]"
    " TIMEOUT ${timeout} SKIP_RETURN_CODE 77 LABELS [==[${labels}]==]")
  if(NOT environment STREQUAL "")
    string(APPEND content " ENVIRONMENT [==[${environment}]==]")
  endif()
  if(serial)
    string(APPEND content " RUN_SERIAL TRUE")
  endif()
  if(NOT cost STREQUAL "")
    string(APPEND content " COST ${cost}")
  endif()
  string(APPEND content ")\n")
endforeach()
file(WRITE ${output}.new "${content}")
file(RENAME ${output}.new ${output})
