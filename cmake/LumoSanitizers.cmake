# Sanitizer trees. Each kind has its own build folder (scripts/build --sanitize, --tsan, and the
# fuzz tree of scripts/fuzz); the options exclude each other.
if((LUMO_SANITIZE AND LUMO_TSAN) OR (LUMO_FUZZ AND (LUMO_SANITIZE OR LUMO_TSAN)))
    message(FATAL_ERROR "LUMO_SANITIZE, LUMO_TSAN and LUMO_FUZZ exclude each other")
endif()

if(LUMO_SANITIZE)
    # -O1 -g1: quicker to build, still good stack traces.
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined -O1 -g1)
    add_link_options(-fsanitize=address,undefined)
    add_compile_definitions(LUMO_SANITIZE=1)
endif()

if(LUMO_TSAN)
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -O1 -g1)
    add_link_options(-fsanitize=thread)
    add_compile_definitions(LUMO_TSAN=1)
endif()

if(LUMO_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        message(FATAL_ERROR "The fuzz tree needs clang (configure with CC=clang CXX=clang++)")
    endif()
    # Every library gets the coverage hooks and both sanitizers; only the fuzz programs link
    # libFuzzer's main (fuzz/CMakeLists.txt). Nothing else is built there.
    set(LUMO_BUILD_TESTS OFF CACHE BOOL "" FORCE)
    set(LUMO_BUILD_BENCHMARKS OFF CACHE BOOL "" FORCE)
    set(LUMO_FUZZ_IGNORELIST "${PROJECT_SOURCE_DIR}/fuzz/ubsan_ignorelist.txt")
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined
        -fno-sanitize-recover=undefined -fno-omit-frame-pointer -O1 -g1
        "-fsanitize-ignorelist=${LUMO_FUZZ_IGNORELIST}")
    add_link_options(-fsanitize=address,undefined)
    # Same switches as the ASan tree: the session's fiber annotations and the like.
    add_compile_definitions(LUMO_SANITIZE=1 LUMO_FUZZ=1)
endif()
