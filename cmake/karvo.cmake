# Build helpers shared by the two trees.

# ---------------------------------------------------------------- board side
set(KARVO_TARGET_FLAGS
    -march=mips32r2 -msoft-float -mno-abicalls -fno-pic -G0 -EL)
set(KARVO_KERNEL_CXX_FLAGS
    ${KARVO_TARGET_FLAGS}
    -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics -std=c++20
    -nostdinc -nostdinc++ -fno-common -fno-strict-aliasing -fno-stack-protector
    -fno-unwind-tables -fno-asynchronous-unwind-tables -fno-omit-frame-pointer
    -O2 -g -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers
    -Wthread-safety -Werror=global-constructors -Werror=exit-time-destructors
    -Werror=return-type -Werror=implicit-fallthrough
    # Messages name sources by their path in the tree, not where it was checked out.
    -fmacro-prefix-map=${KARVO_ROOT}/=)
set(KARVO_KERNEL_ASM_FLAGS ${KARVO_TARGET_FLAGS} -nostdinc -D__ASSEMBLY__ -g)
set(KARVO_KERNEL_INCLUDES ${KARVO_ROOT}/include ${KARVO_ROOT}/arch/mips/include)

# karvo_kernel_library(<name> <sources...>)
# One library per kernel directory.  Its objects go into karvo.elf in the order
# the directories are added; bare test images link the archive form, so they
# pull in only the objects they use.
function(karvo_kernel_library name)
    add_library(kobj_${name} OBJECT ${ARGN})
    karvo_kernel_flags(kobj_${name})
    add_library(klib_${name} STATIC $<TARGET_OBJECTS:kobj_${name}>)
    set_property(GLOBAL APPEND PROPERTY KARVO_KERNEL_OBJECTS $<TARGET_OBJECTS:kobj_${name}>)
    set_property(GLOBAL APPEND PROPERTY KARVO_KERNEL_LIBS kobj_${name})
endfunction()

function(karvo_kernel_flags target)
    target_compile_options(${target} PRIVATE
        $<$<COMPILE_LANGUAGE:CXX>:${KARVO_KERNEL_CXX_FLAGS}>
        $<$<COMPILE_LANGUAGE:ASM>:${KARVO_KERNEL_ASM_FLAGS}>)
    target_include_directories(${target} PRIVATE ${KARVO_KERNEL_INCLUDES})
    target_compile_definitions(${target} PRIVATE __KERNEL__)
endfunction()

function(karvo_link_kernel)
    get_property(objs GLOBAL PROPERTY KARVO_KERNEL_OBJECTS)
    get_property(libs GLOBAL PROPERTY KARVO_KERNEL_LIBS)
    set(lds ${KARVO_ROOT}/arch/mips/kernel/vmkarvo.lds)
    add_executable(karvo.elf ${objs})
    set_target_properties(karvo.elf PROPERTIES LINKER_LANGUAGE CXX
        RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR} LINK_DEPENDS ${lds})
    # While the kernel is brought up subsystem by subsystem, a call into one
    # that has not landed links to address 0 (the simulator reports it as a
    # fatal state) and the link names every such symbol as a warning.
    target_link_options(karvo.elf PRIVATE -T ${lds} -static -Map=${CMAKE_BINARY_DIR}/karvo.map
        --warn-unresolved-symbols)
    add_dependencies(karvo.elf ${libs})
endfunction()

# karvo_bare_image(<name> LIBS <kernel libs...> SOURCES <test sources...>)
# A bare-metal image for the simulated board: the ktest runtime, the given test
# suites and the kernel libraries they exercise.  Code that calls into a
# subsystem the image does not carry still links; the call itself ends at
# address 0, which the simulator reports as a fatal state.
function(karvo_bare_image name)
    cmake_parse_arguments(B "" "" "LIBS;SOURCES" ${ARGN})
    set(lds ${KARVO_ROOT}/tests/bare/bare.ld)
    add_executable(${name}.elf ${B_SOURCES})
    karvo_kernel_flags(${name}.elf)
    target_compile_definitions(${name}.elf PRIVATE KARVO_BARE)
    target_include_directories(${name}.elf PRIVATE ${KARVO_ROOT}/tests/bare/include)
    set_target_properties(${name}.elf PROPERTIES LINKER_LANGUAGE CXX LINK_DEPENDS ${lds}
        RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/bare)
    set(archives)
    foreach(l ${B_LIBS})
        list(APPEND archives klib_${l})
    endforeach()
    target_link_libraries(${name}.elf PRIVATE bare_runtime ${archives})
    target_link_options(${name}.elf PRIVATE -T ${lds} -static
        --warn-unresolved-symbols)
endfunction()

# ----------------------------------------------------------------- host side
function(karvo_host_gtest)
    set(gt /usr/src/googletest)
    add_library(gtest STATIC ${gt}/googletest/src/gtest-all.cc)
    target_include_directories(gtest SYSTEM PUBLIC ${gt}/googletest/include PRIVATE ${gt}/googletest)
    find_package(Threads REQUIRED)
    target_link_libraries(gtest PUBLIC Threads::Threads)
    add_library(gtest_main STATIC ${gt}/googletest/src/gtest_main.cc)
    target_link_libraries(gtest_main PUBLIC gtest)
    add_library(gmock STATIC ${gt}/googlemock/src/gmock-all.cc)
    target_include_directories(gmock SYSTEM PUBLIC ${gt}/googlemock/include PRIVATE ${gt}/googlemock)
    target_link_libraries(gmock PUBLIC gtest)
endfunction()

# karvo_ktest_image(<image>): run a bare ktest image from the board build as a
# GoogleTest program on the simulator.
function(karvo_ktest_image image)
    cmake_parse_arguments(K "HEAVY" "" "ARGS" ${ARGN})
    set(elf ${KARVO_MIPS_BUILD_DIR}/tests/bare/${image}.elf)
    add_test(NAME ktest.${image} COMMAND ktest-runner ${elf} ${K_ARGS})
    if(K_HEAVY)
        set_tests_properties(ktest.${image} PROPERTIES LABELS heavy)
    endif()
endfunction()
