# Build helpers shared by every folder.
#
#   varnix_portable_library(name SOURCES ... [DEPS ...])
#       Platform-free code: no Windows header, fixed-width types. Built in both
#       configurations (natively with sanitizers, and for Windows).
#   varnix_windows_sources(SOURCES ...)
#       Windows-only code that goes into the executable (and the test
#       executables that link the whole program).
#   varnix_test(name SOURCES ... [DEPS ...] [WINDOWS])
#       A GoogleTest executable registered with ctest. Portable tests run in
#       both configurations; WINDOWS tests only in the Windows one, under Wine.

set(VARNIX_WARNINGS -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)

if(VARNIX_WINDOWS)
  add_compile_options(-gdwarf-4)
  # mingw's own printf family: C99 formats (%zu, %lld) behave as on every other platform.
  add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00 __USE_MINGW_ANSI_STDIO=1)
  add_link_options(-static -gdwarf-4)
else()
  set(VARNIX_SANITIZE "address,undefined" CACHE STRING "Sanitizers of the native configuration")
  if(VARNIX_SANITIZE)
    add_compile_options(-fsanitize=${VARNIX_SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer)
    add_link_options(-fsanitize=${VARNIX_SANITIZE})
  endif()
  add_compile_options(-g)
endif()

# Everything Windows-only that forms the program, collected from all folders
# into one object library, so that exported overrides are never dropped by the
# linker and test executables can link the whole program.
if(VARNIX_WINDOWS)
  add_library(varnix_program OBJECT)
  target_compile_options(varnix_program PRIVATE ${VARNIX_WARNINGS})
  target_include_directories(varnix_program PUBLIC ${PROJECT_SOURCE_DIR})
endif()

function(varnix_portable_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${VARNIX_WARNINGS})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  if(ARG_DEPS)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  endif()
  if(VARNIX_WINDOWS)
    target_link_libraries(varnix_program PUBLIC ${name})
  endif()
endfunction()

function(varnix_windows_sources)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(VARNIX_WINDOWS)
    target_sources(varnix_program PRIVATE ${ARG_SOURCES})
    if(ARG_DEPS)
      target_link_libraries(varnix_program PUBLIC ${ARG_DEPS})
    endif()
  endif()
endfunction()

function(varnix_test name)
  cmake_parse_arguments(ARG "WINDOWS" "" "SOURCES;DEPS" ${ARGN})
  if(ARG_WINDOWS AND NOT VARNIX_WINDOWS)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${VARNIX_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
  set_tests_properties(${name} PROPERTIES TIMEOUT 300)
endfunction()

# Runs a long test program as several ctest tests that run side by side: one
# per gtest filter pattern, named <name>_<label>, and the test <name> itself
# for every test no pattern names (so a test added later is never left out).
# A shard whose pattern no longer names a test fails.
#   varnix_test_shards(name SHARDS label pattern [label pattern...])
function(varnix_test_shards name)
  cmake_parse_arguments(ARG "" "" "SHARDS" ${ARGN})
  get_test_property(${name} TIMEOUT timeout)
  set(named)
  while(ARG_SHARDS)
    list(POP_FRONT ARG_SHARDS label pattern)
    add_test(NAME ${name}_${label} COMMAND ${name} --gtest_color=no --gtest_filter=${pattern})
    set_tests_properties(${name}_${label} PROPERTIES TIMEOUT ${timeout} FAIL_REGULAR_EXPRESSION "Running 0 tests")
    list(APPEND named ${pattern})
  endwhile()
  list(JOIN named ":" named)
  set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT "GTEST_FILTER=-${named}")
endfunction()

# Runs a gtest program as COUNT ctest tests side by side, its tests split
# between them by gtest's own sharding: <name>, then <name>_2 .. <name>_<COUNT>.
# The names go to <names_var>; set their properties as for one test, then call
# varnix_shard_environment on them (a later ENVIRONMENT would replace it).
#   varnix_sharded_test(names_var name count COMMAND ... [WORKING_DIRECTORY ...])
function(varnix_sharded_test names_var name count)
  set(names)
  foreach(index RANGE 1 ${count})
    set(test ${name})
    if(index GREATER 1)
      set(test ${name}_${index})
    endif()
    add_test(NAME ${test} ${ARGN})
    list(APPEND names ${test})
  endforeach()
  set(${names_var} ${names} PARENT_SCOPE)
endfunction()

#   varnix_shard_environment(test...)
function(varnix_shard_environment)
  list(LENGTH ARGN count)
  set(index 0)
  foreach(test IN LISTS ARGN)
    set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT GTEST_TOTAL_SHARDS=${count} GTEST_SHARD_INDEX=${index})
    math(EXPR index "${index} + 1")
  endforeach()
endfunction()

# Links the whole program into an executable: every Windows object, the
# export definitions of the game-code library interface and the delay-load
# stubs. Test executables that load a game-code library use it too, under the
# output name Varnix so that the library's imports bind to them.
function(varnix_link_program target)
  target_link_libraries(${target} PRIVATE varnix_program varnix_delay)
  target_link_options(${target} PRIVATE ${PROJECT_SOURCE_DIR}/runtime/exports.def)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${PROJECT_SOURCE_DIR}/runtime/exports.def)
endfunction()

# Varnix.lib, the import library game-code libraries link against, made from
# the export table of the linked executable, so it always matches.
function(varnix_import_library target)
  set(lib ${CMAKE_BINARY_DIR}/Varnix.lib)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DEXE=$<TARGET_FILE:${target}> -DDEF=${CMAKE_BINARY_DIR}/Varnix.def
            -DLIB=${lib} -P ${PROJECT_SOURCE_DIR}/cmake/import_library.cmake
    BYPRODUCTS ${lib} ${CMAKE_BINARY_DIR}/Varnix.def VERBATIM)
  set(VARNIX_IMPORT_LIBRARY ${lib} CACHE INTERNAL "")
endfunction()

# A game-code library built the way the preparation builds the real one:
# clang for the Microsoft x64 ABI, no C runtime, lld-link against Varnix.lib.
#   varnix_game_library(target OUTPUT path/Varnix.dll SOURCES ... [DEF file] [DEFINES ...])
set(VARNIX_GAME_CXX /usr/lib/llvm-16/bin/clang++)
set(VARNIX_GAME_LINK /usr/lib/llvm-16/bin/lld-link)
set(VARNIX_GAME_FLAGS --target=x86_64-pc-windows-msvc -std=c++20 -O2 -ffreestanding -fno-rtti
    -fno-threadsafe-statics -mno-stack-arg-probe -fexceptions -fcxx-exceptions -fms-extensions
    -Wall -Wno-unused-function)
function(varnix_game_library target)
  cmake_parse_arguments(ARG "" "OUTPUT;DEF" "SOURCES;DEFINES" ${ARGN})
  set(objects)
  set(defines)
  file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/${target}.dir)
  foreach(d IN LISTS ARG_DEFINES)
    list(APPEND defines -D${d})
  endforeach()
  foreach(src IN LISTS ARG_SOURCES)
    get_filename_component(abs ${src} ABSOLUTE)
    get_filename_component(stem ${src} NAME_WE)
    set(obj ${CMAKE_CURRENT_BINARY_DIR}/${target}.dir/${stem}.obj)
    add_custom_command(OUTPUT ${obj}
      COMMAND ${VARNIX_GAME_CXX} ${VARNIX_GAME_FLAGS} ${defines} -I${PROJECT_SOURCE_DIR} -c ${abs} -o ${obj}
      DEPENDS ${abs} ${PROJECT_SOURCE_DIR}/runtime/x86.h IMPLICIT_DEPENDS CXX ${abs} VERBATIM)
    list(APPEND objects ${obj})
  endforeach()
  set(def_option)
  if(ARG_DEF)
    get_filename_component(def_abs ${ARG_DEF} ABSOLUTE)
    set(def_option /DEF:${def_abs})
  endif()
  add_custom_command(OUTPUT ${ARG_OUTPUT}
    COMMAND ${VARNIX_GAME_LINK} /DLL /NODEFAULTLIB /ENTRY:_DllMainCRTStartup /MACHINE:X64 ${def_option}
            /OUT:${ARG_OUTPUT} /IMPLIB:${CMAKE_CURRENT_BINARY_DIR}/${target}.dir/code.lib
            ${objects} ${VARNIX_IMPORT_LIBRARY}
    DEPENDS ${objects} ${def_abs} Varnix VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${ARG_OUTPUT})
endfunction()

# Dear ImGui, built for Windows by scripts/third_party.sh outside the tree.
if(VARNIX_WINDOWS)
  if(DEFINED ENV{VARNIX_THIRD_PARTY})
    set(VARNIX_THIRD_PARTY $ENV{VARNIX_THIRD_PARTY})
  else()
    set(VARNIX_THIRD_PARTY $ENV{HOME}/.cache/varnix/third_party)
  endif()
  set(VARNIX_IMGUI_DIR ${VARNIX_THIRD_PARTY}/imgui-1.90.1)
  set(VARNIX_VULKAN_INCLUDE ${VARNIX_THIRD_PARTY}/vulkan-include)
  add_library(imgui STATIC IMPORTED GLOBAL)
  set_target_properties(imgui PROPERTIES IMPORTED_LOCATION ${VARNIX_IMGUI_DIR}/lib/libimgui.a)
  target_include_directories(imgui SYSTEM INTERFACE ${VARNIX_IMGUI_DIR}/include ${VARNIX_VULKAN_INCLUDE})
  target_compile_definitions(imgui INTERFACE VK_USE_PLATFORM_WIN32_KHR IMGUI_IMPL_VULKAN_NO_PROTOTYPES)
  target_link_libraries(imgui INTERFACE d3d11 d3d12 dxgi d3dcompiler dwmapi imm32)
endif()

# A Windows executable that links the whole program and runs as Varnix.exe,
# so that the sample game-code library's imports bind to it: a test
# (registered with ctest) or, without TEST, a benchmark. FOLDER puts it in a
# folder of its own, since every one of them is named Varnix.exe.
#   varnix_program_executable(target [TEST] [FOLDER dir] SOURCES ... [DEPS ...])
function(varnix_program_executable target)
  cmake_parse_arguments(ARG "TEST" "FOLDER" "SOURCES;DEPS" ${ARGN})
  if(NOT VARNIX_WINDOWS)
    return()
  endif()
  if(ARG_TEST)
    varnix_test(${target} WINDOWS SOURCES ${ARG_SOURCES} DEPS ${ARG_DEPS})
  else()
    add_executable(${target} ${ARG_SOURCES})
    target_compile_options(${target} PRIVATE ${VARNIX_WARNINGS} -O2)
    target_link_libraries(${target} PRIVATE ${ARG_DEPS})
  endif()
  varnix_link_program(${target})
  set_target_properties(${target} PROPERTIES OUTPUT_NAME Varnix WIN32_EXECUTABLE OFF)
  if(ARG_FOLDER)
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${ARG_FOLDER})
  endif()
  target_link_options(${target} PRIVATE -mconsole)
  add_dependencies(${target} sample_game)
  # The shader compiler library sits beside every Varnix.exe.
  if(ARG_FOLDER)
    varnix_dxcompiler_beside(${target} ${ARG_FOLDER})
  else()
    varnix_dxcompiler_beside(${target} ${CMAKE_CURRENT_BINARY_DIR})
  endif()
endfunction()

# A DLL target's file copied into folder as file_name, kept up to date with
# the library, and built before target.
function(varnix_library_beside target folder library file_name)
  string(MD5 key "${folder}/${file_name}")
  if(NOT TARGET beside_${key})  # one copy per folder, whoever asks first
    add_custom_command(OUTPUT ${folder}/${file_name}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${folder}
      COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:${library}> ${folder}/${file_name}
      DEPENDS ${library} VERBATIM)
    add_custom_target(beside_${key} DEPENDS ${folder}/${file_name})
  endif()
  add_dependencies(${target} beside_${key})
endfunction()

# Our dxcompiler.dll (tools/dxcompiler) beside target's executable in folder.
function(varnix_dxcompiler_beside target folder)
  varnix_library_beside(${target} ${folder} dxcompiler dxcompiler.dll)
endfunction()

# Our test d3dcompiler_47.dll (tools/d3dcompiler) copied into folder and built
# before target: Direct3D tests under Wine load it as a native library.
function(varnix_d3dcompiler_beside target folder)
  if(VARNIX_WINDOWS)
    varnix_library_beside(${target} ${folder} d3dcompiler_47 d3dcompiler_47.dll)
  endif()
endfunction()
