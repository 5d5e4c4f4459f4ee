# Shared helpers for the module, test and benchmark targets.
include_guard(GLOBAL)
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

# Warnings are errors in our own code; third-party headers come in as SYSTEM
# through imported targets and do not trip them.
set(KORVANI_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
    -Wcast-align -Wnull-dereference -Wdouble-promotion -Wformat=2 -Werror)

if(KORVANI_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  add_compile_definitions(KORVANI_SANITIZED=1)
elseif(KORVANI_SANITIZE STREQUAL "thread")
  # libstdc++ uses atomic_thread_fence, which GCC warns about under TSan.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_link_options(-fsanitize=thread)
  add_compile_definitions(KORVANI_SANITIZED=1)
endif()

function(korvani_warnings target)
  target_compile_options(${target} PRIVATE ${KORVANI_WARNINGS})
endfunction()

# korvani_module(Name [DEPS a b ...] [PRIVATE_DEPS ...])
# A library from Sources/<Name>/src/*.c|*.cpp with public headers in include/.
function(korvani_module name)
  cmake_parse_arguments(M "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/*.c)
  if(NOT srcs)
    # A module whose sources have not landed yet still links.
    set(srcs ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
    file(WRITE ${srcs} "// placeholder\n")
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                     PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS})
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  korvani_warnings(${name})
endfunction()

# korvani_tests(Prefix [LIBS ...] [LABELS ...])
# One test program per Tests/<dir>/*.cpp file, named <Prefix>_<file>, labelled
# 'unit' unless LABELS says otherwise. Each program links GoogleTest's main.
function(korvani_tests prefix)
  cmake_parse_arguments(T "" "" "LIBS;LABELS" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  file(GLOB files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(f IN LISTS files)
    get_filename_component(base ${f} NAME_WE)
    set(t ${prefix}_${base})
    add_executable(${t} ${f})
    target_link_libraries(${t} PRIVATE ${T_LIBS} KorvaniTestSupport GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_definitions(${t} PRIVATE KORVANI_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    korvani_warnings(${t})
    add_test(NAME ${t} COMMAND ${t})
    set_tests_properties(${t} PROPERTIES LABELS "${T_LABELS}" TIMEOUT 600)
  endforeach()
endfunction()
