# Included by ctest (TEST_INCLUDE_FILES) when it reads the test list: runs
# `${cases_command} --gtest_list_tests` and makes one ctest entry per case,
# `${cases_prefix}Suite.case`, running `${cases_command} --gtest_filter=...`.
# A case that only skipped exits with 77, so ctest lists it as skipped.  A
# program that cannot list its cases becomes one entry that fails, showing why.
#
# Set before including: cases_prefix, cases_command (a list), cases_labels,
# cases_fixture (a ctest fixture every case requires, or empty).
execute_process(COMMAND ${cases_command} --gtest_list_tests
    OUTPUT_VARIABLE cases_out ERROR_VARIABLE cases_err RESULT_VARIABLE cases_rc)
set(cases_props SKIP_RETURN_CODE 77)
if(cases_labels)
    list(APPEND cases_props LABELS "${cases_labels}")
endif()
if(cases_fixture)
    list(APPEND cases_props FIXTURES_REQUIRED ${cases_fixture})
endif()
if(NOT cases_rc EQUAL 0)
    add_test("${cases_prefix}list" ${cases_command} --gtest_list_tests)
    set_tests_properties("${cases_prefix}list" PROPERTIES ${cases_props})
    return()
endif()
string(REPLACE "\n" ";" cases_lines "${cases_out}")
set(cases_suite "")
foreach(line IN LISTS cases_lines)
    if(line MATCHES "^([^ #][^ ]*)\\.")
        set(cases_suite "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^  ([^ ]+)")
        set(name "${cases_suite}.${CMAKE_MATCH_1}")
        add_test("${cases_prefix}${name}" ${cases_command} "--gtest_filter=${name}")
        set_tests_properties("${cases_prefix}${name}" PROPERTIES ${cases_props})
    endif()
endforeach()
