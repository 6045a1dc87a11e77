# Shared build helpers: warnings, sanitizers and the folder conventions of the tree.

include(GNUInstallDirs)
# Installed headers: library and record headers by bare name, platform groups as "group/".
set(KY_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/kyrestore)

add_library(ky_warnings INTERFACE)
target_compile_options(ky_warnings INTERFACE
  -Wall -Wextra -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual)
if(KY_WERROR)
  target_compile_options(ky_warnings INTERFACE -Werror)
endif()

# Everything is built position-independent, which by default lets any function with a name
# outside its file be replaced when the program is loaded: the compiler then inlines none of them
# and every call between them goes through the symbol table. Nothing here replaces a function
# that way, so the compiler may take the function it sees as the one called; the restore library
# also binds its own calls to itself (ky_bind_own_calls).
add_compile_options(-fno-semantic-interposition)

# The Release build (the one the benchmarks and the demo measure) is optimised across files at
# link time, where the compiler supports it.
include(CheckIPOSupported)
check_ipo_supported(RESULT KY_IPO_SUPPORTED OUTPUT KY_IPO_OUTPUT LANGUAGES C CXX)
if(KY_IPO_SUPPORTED)
  set(CMAKE_INTERPROCEDURAL_OPTIMIZATION_RELEASE ON)
else()
  message(STATUS "Release build without link-time optimisation: ${KY_IPO_OUTPUT}")
endif()

# ky_bind_own_calls(TARGET): the shared library TARGET calls its own functions directly, not
# through the symbol table a loaded program could have placed another definition in.
function(ky_bind_own_calls target)
  target_link_options(${target} PRIVATE -Wl,-Bsymbolic-functions)
endfunction()

if(KY_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# ThreadSanitizer cannot share a build with AddressSanitizer: it has its own build folder.
if(KY_TSAN)
  if(KY_SANITIZE)
    message(FATAL_ERROR "KY_TSAN and KY_SANITIZE cannot be combined")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# The thread-safety build: clang checks the annotations of shared state (GUARDED_BY, REQUIRES,
# the reader thread's role) at compile time; with KY_WERROR a finding fails the build.
if(KY_THREAD_SAFETY)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "KY_THREAD_SAFETY needs clang (-DCMAKE_CXX_COMPILER=clang++)")
  endif()
  add_compile_options(-Wthread-safety -Wthread-safety-beta)
endif()

# The fuzz build instruments everything it compiles, the libraries the targets drive included:
# coverage for the fuzzer and the address and undefined-behaviour checks. Each fuzz target links
# those libraries (ky_fuzz_target), never copies of their sources.
if(KY_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# ky_fuzz_target(NAME SOURCE LIBS lib...): the libFuzzer target NAME_fuzz.
function(ky_fuzz_target name source)
  cmake_parse_arguments(A "" "" "LIBS" ${ARGN})
  add_executable(${name}_fuzz ${source})
  target_link_libraries(${name}_fuzz PRIVATE ${A_LIBS} ky_warnings)
  target_link_options(${name}_fuzz PRIVATE -fsanitize=fuzzer)
endfunction()

# Adds every immediate sub-folder of DIR that has a CMakeLists.txt.
function(ky_add_subdirs dir)
  if(NOT IS_ABSOLUTE "${dir}")
    set(dir "${CMAKE_CURRENT_SOURCE_DIR}/${dir}")
  endif()
  file(GLOB children LIST_DIRECTORIES true "${dir}/*")
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY "${child}" AND EXISTS "${child}/CMakeLists.txt")
      add_subdirectory("${child}")
    endif()
  endforeach()
endfunction()

# Adds the C++ sources of DIR (not recursive) to TARGET.
function(ky_library_sources target dir)
  file(GLOB srcs CONFIGURE_DEPENDS "${dir}/*.cpp")
  if(srcs)
    target_sources(${target} PRIVATE ${srcs})
  endif()
endfunction()

# ky_platform_group(NAME [DEPS lib...]): static library ky_NAME from the folder's sources.
#
# Its headers are included as "NAME/Header.h". The include folder it offers holds only a link
# named NAME to its own folder, so a file sees exactly the groups its target depends on: an
# include of a group that is not a dependency does not build.
function(ky_platform_group name)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  add_library(ky_${name} STATIC ${srcs})
  set(root "${PROJECT_BINARY_DIR}/ky_include/${name}")
  file(MAKE_DIRECTORY "${root}")
  file(CREATE_LINK "${CMAKE_CURRENT_SOURCE_DIR}" "${root}/${name}" SYMBOLIC)
  target_include_directories(ky_${name} PUBLIC $<BUILD_INTERFACE:${root}>
                                               $<INSTALL_INTERFACE:${KY_INSTALL_INCLUDEDIR}>)
  target_link_libraries(ky_${name} PUBLIC ${A_DEPS} Threads::Threads
                                   PRIVATE $<BUILD_INTERFACE:ky_warnings>)
  set_property(GLOBAL APPEND PROPERTY KY_PLATFORM_GROUPS ky_${name})
  install(TARGETS ky_${name} EXPORT kyrestoreTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}/" DESTINATION ${KY_INSTALL_INCLUDEDIR}/${name}
          FILES_MATCHING PATTERN "*.h")
endfunction()

# ky_folder_includes(TARGET DIR...): TARGET offers DIR... (headers by bare file name) to itself
# and to the targets that link it, from the source tree and, once installed, from the install.
function(ky_folder_includes target)
  get_target_property(type ${target} TYPE)
  set(scope PUBLIC)
  if(type STREQUAL "INTERFACE_LIBRARY")
    set(scope INTERFACE)
  endif()
  foreach(dir IN LISTS ARGN)
    target_include_directories(${target} ${scope} $<BUILD_INTERFACE:${dir}>)
  endforeach()
  target_include_directories(${target} ${scope} $<INSTALL_INTERFACE:${KY_INSTALL_INCLUDEDIR}>)
endfunction()

# ky_unit_tests(NAME [LIBS lib...] [LABELS label...]): one GoogleTest executable from the
# folder's *.cpp files, registered with CTest.
function(ky_unit_tests name)
  cmake_parse_arguments(A "" "" "LIBS;LABELS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  if(NOT srcs)
    message(STATUS "${name}: no test sources yet, skipped")
    return()
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gmock GTest::gtest_main ky_warnings)
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${A_LABELS}" TIMEOUT 300)
endfunction()
