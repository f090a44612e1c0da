# Test support shared by every build: doctest, the Wine runner and its throw-away prefix.
enable_testing()

# doctest gets an include folder of its own: cross builds must not see /usr/include.
set(ZIMBLER_DOCTEST_DIR ${CMAKE_BINARY_DIR}/doctest)
configure_file(/usr/include/doctest/doctest.h ${ZIMBLER_DOCTEST_DIR}/doctest/doctest.h COPYONLY)

set(ZIMBLER_WINE_RUN ${CMAKE_SOURCE_DIR}/tests/support/wine-run)
set(ZIMBLER_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
math(EXPR ZIMBLER_BITS "${CMAKE_SIZEOF_VOID_P} * 8")

if(WIN32)
    add_test(NAME wine-prefix
             COMMAND ${CMAKE_SOURCE_DIR}/tests/support/make-wine-prefix ${ZIMBLER_WINEPREFIX})
    set_tests_properties(wine-prefix PROPERTIES FIXTURES_SETUP wineprefix LABELS "unit;wine;e2e;ui")
endif()

# zimbler_add_test(<name> LABELS <labels> COMMAND <exe> [args...] [RESOURCE_LOCK <lock>])
# Windows programs run under Wine in the build's prefix; native ones run directly.
# Tests that bind 127.0.0.1:80 take RESOURCE_LOCK port80.
function(zimbler_add_test name)
    cmake_parse_arguments(ARG "" "" "LABELS;COMMAND;RESOURCE_LOCK" ${ARGN})
    if(WIN32)
        add_test(NAME ${name}
                 COMMAND ${ZIMBLER_WINE_RUN} ${ZIMBLER_WINEPREFIX} ${ZIMBLER_BITS} ${ARG_COMMAND})
        set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED wineprefix SKIP_RETURN_CODE 77)
    else()
        add_test(NAME ${name} COMMAND ${ARG_COMMAND})
    endif()
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
    if(ARG_RESOURCE_LOCK)
        set_tests_properties(${name} PROPERTIES RESOURCE_LOCK "${ARG_RESOURCE_LOCK}")
    endif()
endfunction()
