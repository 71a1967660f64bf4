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
set(KARVO_KERNEL_INCLUDES ${KARVO_ROOT}/include ${KARVO_ROOT}/arch/mips/include ${CMAKE_BINARY_DIR}/include)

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

# karvo_host_tool(<name> <sources...>): a build tool of scripts/, compiled
# with the host's C++ compiler for use inside the board's build.  The board
# tree's compiler targets the board, so the tool is built by a plain command.
function(karvo_host_tool name)
    find_program(KARVO_HOST_CXX NAMES c++ g++ clang++ REQUIRED)
    set(srcs)
    foreach(s ${ARGN})
        list(APPEND srcs ${KARVO_ROOT}/scripts/${s})
    endforeach()
    set(out ${CMAKE_BINARY_DIR}/scripts/${name})
    add_custom_command(OUTPUT ${out}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/scripts
        COMMAND ${KARVO_HOST_CXX} -std=c++20 -O2 -o ${out} ${srcs}
        DEPENDS ${srcs}
        COMMENT "Building host tool ${name}")
    add_custom_target(host-${name} DEPENDS ${out})
    set(KARVO_TOOL_${name} ${out} PARENT_SCOPE)
endfunction()

# The kernel is linked twice.  The first link carries an empty symbol table;
# its symbols give the real table, which the second link places at the same
# spot behind the init sections, so that no text address moves between the
# two.  The exception table of the final image is then sorted in place.
function(karvo_link_kernel)
    get_property(objs GLOBAL PROPERTY KARVO_KERNEL_OBJECTS)
    get_property(libs GLOBAL PROPERTY KARVO_KERNEL_LIBS)
    set(lds ${KARVO_ROOT}/arch/mips/kernel/vmkarvo.lds)
    find_program(KARVO_NM llvm-nm REQUIRED)
    karvo_host_tool(kallsyms kallsyms/main.cpp kallsyms/kallsyms_table.cpp)
    karvo_host_tool(sortextable sortextable/main.cpp sortextable/sortextable.cpp)

    set(empty_syms ${CMAKE_BINARY_DIR}/kallsyms0.S)
    set(syms ${CMAKE_BINARY_DIR}/kallsyms.S)
    add_custom_command(OUTPUT ${empty_syms}
        COMMAND ${KARVO_TOOL_kallsyms} < /dev/null > ${empty_syms}
        DEPENDS ${KARVO_TOOL_kallsyms})

    # Every symbol resolves.  A subsystem that has not landed yet is reached
    # through weak declarations whose callers test them, so a missing strong
    # symbol is a fault and fails the link.
    set(link_opts -T ${lds} -static)

    add_executable(karvo.tmp.elf ${objs} ${empty_syms})
    karvo_kernel_flags(karvo.tmp.elf)
    set_target_properties(karvo.tmp.elf PROPERTIES LINKER_LANGUAGE CXX
        RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR} LINK_DEPENDS ${lds})
    target_link_options(karvo.tmp.elf PRIVATE ${link_opts})
    add_dependencies(karvo.tmp.elf ${libs})

    add_custom_command(OUTPUT ${syms}
        COMMAND ${KARVO_NM} -n $<TARGET_FILE:karvo.tmp.elf> | ${KARVO_TOOL_kallsyms} > ${syms}
        DEPENDS karvo.tmp.elf ${KARVO_TOOL_kallsyms}
        COMMENT "Generating the kernel symbol table")

    add_executable(karvo.elf ${objs} ${syms})
    karvo_kernel_flags(karvo.elf)
    set_target_properties(karvo.elf PROPERTIES LINKER_LANGUAGE CXX
        RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR} LINK_DEPENDS ${lds})
    target_link_options(karvo.elf PRIVATE ${link_opts} -Map=${CMAKE_BINARY_DIR}/karvo.map)
    add_dependencies(karvo.elf ${libs} host-sortextable)
    add_custom_command(TARGET karvo.elf POST_BUILD
        COMMAND ${KARVO_TOOL_sortextable} $<TARGET_FILE:karvo.elf>
        COMMENT "Sorting the exception table")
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
