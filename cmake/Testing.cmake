# Test support shared by every build: doctest, the Wine runner and its prefix, the loopback
# addresses of the tests that start the test service.
enable_testing()

# doctest gets an include folder of its own: cross builds must not see /usr/include.
set(ZIMBLER_DOCTEST_DIR ${CMAKE_BINARY_DIR}/doctest)
configure_file(/usr/include/doctest/doctest.h ${ZIMBLER_DOCTEST_DIR}/doctest/doctest.h COPYONLY)

set(ZIMBLER_WINE_RUN ${CMAKE_SOURCE_DIR}/tests/support/wine-run)
set(ZIMBLER_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
math(EXPR ZIMBLER_BITS "${CMAKE_SIZEOF_VOID_P} * 8")

# The prefix is booted once per test run; each Windows test runs in a copy of its own.
if(WIN32)
    add_test(NAME wine-prefix
             COMMAND ${CMAKE_SOURCE_DIR}/tests/support/make-wine-prefix ${ZIMBLER_WINEPREFIX}
                     ${ZIMBLER_BITS})
    set_tests_properties(wine-prefix PROPERTIES FIXTURES_SETUP wineprefix LABELS "unit;wine;e2e;ui")
endif()

# zimbler_prefix_copy(<test name> <copy var> <command var>): the path of the test's prefix copy,
# and the command that makes it, runs the rest of the test's command line and removes it.
function(zimbler_prefix_copy name copy_var command_var)
    set(copy ${CMAKE_BINARY_DIR}/wineprefixes/${name})
    set(${copy_var} ${copy} PARENT_SCOPE)
    set(${command_var} ${CMAKE_SOURCE_DIR}/tests/support/wine-prefix-copy ${ZIMBLER_WINEPREFIX}
        ${ZIMBLER_BITS} ${copy} PARENT_SCOPE)
endfunction()

# zimbler_service_address(<var>): a loopback address 127.0.0.N of the test's own for the test
# service, so tests that start it run side by side. 127.0.0.1 is left to `./dev demo` and to
# other checkouts, 127.0.0.2 stays unbound (tests use it for "nothing listening"); the 64-bit
# and the 32-bit build take different ranges, so their runs may overlap too.
function(zimbler_service_address var)
    get_property(taken GLOBAL PROPERTY ZIMBLER_SERVICE_ADDRESSES_TAKEN)
    if(NOT taken)
        set(taken 0)
    endif()
    math(EXPR next "${taken} + 1")
    set_property(GLOBAL PROPERTY ZIMBLER_SERVICE_ADDRESSES_TAKEN ${next})
    if(ZIMBLER_BITS EQUAL 64)
        math(EXPR host "10 + ${taken}")
    else()
        math(EXPR host "40 + ${taken}")
    endif()
    set(${var} 127.0.0.${host} PARENT_SCOPE)
endfunction()

# zimbler_add_test(<name> LABELS <labels> COMMAND <exe> [args...])
# Windows programs run under Wine in a copy of the build's prefix; native ones run directly.
function(zimbler_add_test name)
    cmake_parse_arguments(ARG "" "" "LABELS;COMMAND" ${ARGN})
    if(WIN32)
        zimbler_prefix_copy(${name} prefix in_prefix_copy)
        add_test(NAME ${name}
                 COMMAND ${in_prefix_copy} ${ZIMBLER_WINE_RUN} ${prefix} ${ZIMBLER_BITS}
                         ${ARG_COMMAND})
        set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED wineprefix SKIP_RETURN_CODE 77)
    else()
        add_test(NAME ${name} COMMAND ${ARG_COMMAND})
    endif()
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
endfunction()
