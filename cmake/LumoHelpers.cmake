# Adds <base>/<name> for every listed name that holds a CMakeLists.txt.
macro(lumo_add_subdirectories base)
    foreach(_lumo_dir ${ARGN})
        if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${base}/${_lumo_dir}/CMakeLists.txt")
            add_subdirectory("${base}/${_lumo_dir}")
        endif()
    endforeach()
endmacro()

# Include roots: platform headers as <platform/...>, plugin headers by their layout path
# (<sdk/...>, <vms/...>, <vms_server_plugins/...>), camera and host as <camera/...>, <host/...>.
set(LUMO_INCLUDE_ROOTS "${PROJECT_SOURCE_DIR}" "${PROJECT_SOURCE_DIR}/src")

# lumo_add_gtest(<name> SOURCES ... [LIBS ...] [LABEL unit|camera|e2e])
# One test program; every TEST in it becomes a CTest test carrying the label.
function(lumo_add_gtest name)
    cmake_parse_arguments(T "" "LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
    if(NOT T_LABEL)
        set(T_LABEL unit)
    endif()
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 120)
    endif()
    # The ThreadSanitizer tree runs only what can race: camera and e2e programs, and unit programs
    # whose sources start threads or use the aio threads. The others are still defined there (so
    # folders may set their properties) but not built.
    set(_skip FALSE)
    if(LUMO_TSAN AND T_LABEL STREQUAL "unit" AND NOT LUMO_TSAN_ALL_TESTS)
        lumo_sources_use_threads(_threads ${T_SOURCES})
        if(NOT _threads)
            set(_skip TRUE)
        endif()
    endif()
    if(_skip)
        add_executable(${name} EXCLUDE_FROM_ALL ${T_SOURCES})
    else()
        add_executable(${name} ${T_SOURCES})
    endif()
    # Test code is most of the build and gains nothing from optimisation: build it quickly,
    # with line tables for stack traces.
    target_compile_options(${name} PRIVATE -O0 -g1)
    target_include_directories(${name} PRIVATE ${LUMO_INCLUDE_ROOTS} "${PROJECT_SOURCE_DIR}/tests")
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest GTest::gtest_main Threads::Threads)
    if(_skip)
        return()
    endif()
    gtest_discover_tests(${name}
        DISCOVERY_MODE PRE_TEST
        DISCOVERY_TIMEOUT 60
        PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT})
endfunction()

# lumo_sources_use_threads(<var> <source>...): TRUE when a source names a thread, an aio
# thread, a timer, a future or the simulated camera (which serves on its own thread).
function(lumo_sources_use_threads var)
    set(_found FALSE)
    foreach(_src ${ARGN})
        if(NOT IS_ABSOLUTE "${_src}")
            set(_src "${CMAKE_CURRENT_SOURCE_DIR}/${_src}")
        endif()
        if(EXISTS "${_src}")
            file(STRINGS "${_src}" _hits LIMIT_COUNT 1 REGEX
                "std::(j?thread|async|future)|QThread|aio::|AioThread|Timer|SimulatedCamera|Camera camera")
            if(_hits)
                set(_found TRUE)
                break()
            endif()
        endif()
    endforeach()
    set(${var} ${_found} PARENT_SCOPE)
endfunction()

# lumo_add_benchmark(<name> SOURCES ... [LIBS ...]): built, never run by CI.
function(lumo_add_benchmark name)
    cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${B_SOURCES})
    target_include_directories(${name} PRIVATE ${LUMO_INCLUDE_ROOTS} "${PROJECT_SOURCE_DIR}/bench")
    target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
endfunction()

# Links each listed target that exists (folders are added in dependency order, so a
# library that has not been written yet is simply left out).
function(lumo_link_existing target scope)
    foreach(lib ${ARGN})
        if(TARGET ${lib})
            target_link_libraries(${target} ${scope} ${lib})
        endif()
    endforeach()
endfunction()

# lumo_glob_gtests([LIBS ...]): one test program per *_test.cpp in the current folder.
# The label comes from the file name: *_camera_test.cpp -> camera, *_e2e_test.cpp -> e2e,
# any other *_test.cpp -> unit. Missing LIBS targets are skipped; lumo_test_support is always linked
# when it exists.
function(lumo_glob_gtests)
    cmake_parse_arguments(G "" "" "LIBS" ${ARGN})
    file(GLOB _tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp")
    file(RELATIVE_PATH _rel "${PROJECT_SOURCE_DIR}/tests" "${CMAKE_CURRENT_SOURCE_DIR}")
    string(REPLACE "/" "_" _prefix "${_rel}")
    foreach(src ${_tests})
        get_filename_component(base "${src}" NAME_WE)
        set(label unit)
        if(base MATCHES "_camera_test$")
            set(label camera)
        elseif(base MATCHES "_e2e_test$")
            set(label e2e)
        endif()
        set(name "${_prefix}_${base}")
        lumo_add_gtest(${name} SOURCES "${src}" LABEL ${label})
        lumo_link_existing(${name} PRIVATE ${G_LIBS} lumo_test_support)
    endforeach()
endfunction()
