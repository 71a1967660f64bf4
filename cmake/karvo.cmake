# Build helpers shared by the two trees.

# ---------------------------------------------------------------- board side
set(KARVO_TARGET_FLAGS
    -march=mips32r2 -msoft-float -mno-abicalls -fno-pic -G0 -EL)
set(KARVO_KERNEL_CXX_FLAGS
    ${KARVO_TARGET_FLAGS}
    -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics -std=c++20
    -nostdinc -nostdinc++ -fno-common -fno-strict-aliasing -fno-stack-protector
    -fno-unwind-tables -fno-asynchronous-unwind-tables -fomit-frame-pointer
    # One section per function and object, so that a bare test image keeps
    # only what its suites reach (see karvo_bare_image).
    -ffunction-sections -fdata-sections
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
    # A bare image's link looks up its missing names in every archive, so the
    # images wait for all of them, not only the ones they carry.
    if(NOT TARGET klib_every)
        add_custom_target(klib_every)
    endif()
    add_dependencies(klib_every klib_${name})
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
    add_custom_command(OUTPUT ${empty_syms}
        COMMAND ${KARVO_TOOL_kallsyms} < /dev/null > ${empty_syms}
        DEPENDS ${KARVO_TOOL_kallsyms})

    # Every symbol resolves.  A subsystem that has not landed yet is reached
    # through weak declarations whose callers test them, so a missing strong
    # symbol is a fault and fails the link.
    set(link_opts -T ${lds} -static --build-id=sha1)

    karvo_link_image(karvo "${objs}")
    # The test build: the same kernel with the suites that run in it.
    get_property(suites GLOBAL PROPERTY KARVO_KERNEL_SUITES)
    if(suites)
        add_library(kobj_ktest_suites OBJECT ${KARVO_ROOT}/tests/kernel/ktest_late.cpp ${suites})
        karvo_kernel_flags(kobj_ktest_suites)
        karvo_link_image(karvo-test "${objs};$<TARGET_OBJECTS:kobj_ktest_suites>")
        add_dependencies(karvo-test.elf kobj_ktest_suites)
    endif()
    # The two-CPU test build: the suites that need the second CPU online.
    get_property(smp_suites GLOBAL PROPERTY KARVO_KERNEL_SMP_SUITES)
    if(smp_suites)
        add_library(kobj_ktest_smp_suites OBJECT ${KARVO_ROOT}/tests/kernel/ktest_late.cpp ${smp_suites})
        karvo_kernel_flags(kobj_ktest_smp_suites)
        karvo_link_image(karvo-smp-test "${objs};$<TARGET_OBJECTS:kobj_ktest_smp_suites>")
        add_dependencies(karvo-smp-test.elf kobj_ktest_smp_suites)
    endif()
endfunction()

# One kernel image, <name>.elf, of the given objects, linked in the two
# passes karvo_link_kernel describes (with its link options and tools).
function(karvo_link_image name objs)
    set(syms ${CMAKE_BINARY_DIR}/${name}-kallsyms.S)
    add_executable(${name}.tmp.elf ${objs} ${empty_syms})
    karvo_kernel_flags(${name}.tmp.elf)
    set_target_properties(${name}.tmp.elf PROPERTIES LINKER_LANGUAGE CXX
        RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR} LINK_DEPENDS ${lds})
    target_link_options(${name}.tmp.elf PRIVATE ${link_opts})
    add_dependencies(${name}.tmp.elf ${libs})

    add_custom_command(OUTPUT ${syms}
        COMMAND ${KARVO_NM} -n $<TARGET_FILE:${name}.tmp.elf> | ${KARVO_TOOL_kallsyms} > ${syms}
        DEPENDS ${name}.tmp.elf ${KARVO_TOOL_kallsyms}
        COMMENT "Generating the symbol table of ${name}.elf")

    add_executable(${name}.elf ${objs} ${syms})
    karvo_kernel_flags(${name}.elf)
    set_target_properties(${name}.elf PROPERTIES LINKER_LANGUAGE CXX
        RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR} LINK_DEPENDS ${lds})
    target_link_options(${name}.elf PRIVATE ${link_opts} -Map=${CMAKE_BINARY_DIR}/${name}.map)
    add_dependencies(${name}.elf ${libs} host-sortextable)
    add_custom_command(TARGET ${name}.elf POST_BUILD
        COMMAND ${KARVO_TOOL_sortextable} $<TARGET_FILE:${name}.elf>
        COMMENT "Sorting the exception table of ${name}.elf")
endfunction()

# karvo_kernel_suites(<sources...>): ktest suites that also run inside the
# booted kernel, in the test build karvo-test.elf, which prints them in KTAP.
function(karvo_kernel_suites)
    set_property(GLOBAL APPEND PROPERTY KARVO_KERNEL_SUITES ${ARGN})
endfunction()

# karvo_kernel_smp_suites(<sources...>): suites of the two-CPU test build,
# karvo-smp-test.elf, booted with both CPUs; karvo-test.elf keeps one.
function(karvo_kernel_smp_suites)
    set_property(GLOBAL APPEND PROPERTY KARVO_KERNEL_SMP_SUITES ${ARGN})
endfunction()

# karvo_bare_image(<name> [ONLY_LIBS] LIBS <kernel libs...> SOURCES <test sources...>)
# A bare-metal image for the simulated board: the ktest runtime, the given test
# suites and the kernel libraries they exercise.  The link is strict: any
# other kernel code the image reaches comes from the kernel's libraries (an
# object is pulled in only when a symbol needs it), and a symbol nobody
# defines fails the link.  ONLY_LIBS: the image carries the libraries it
# names and nothing else, on purpose: its fixtures stand in for the kernel's
# own printk, panic, warnings or user copies, which they record, or its
# suites run without the allocators.  Its link keeps only the sections its
# suites reach; a function of a library it leaves out that they can still
# reach fails the case that calls it, by name (scripts/link-bare.py).
function(karvo_bare_image name)
    cmake_parse_arguments(B "ONLY_LIBS" "" "LIBS;SOURCES" ${ARGN})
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
    if(B_ONLY_LIBS)
        target_link_libraries(${name}.elf PRIVATE bare_runtime ${archives})
        add_dependencies(${name}.elf klib_every)
        # Only what the suites reach is kept, so code of a library that calls
        # into a subsystem the image does not carry mostly drops out of the
        # link; a function that remaining code still names becomes a guard
        # that fails the case reaching it, and missing data fails the link.
        target_link_options(${name}.elf PRIVATE -T ${lds} -static --gc-sections --error-limit=0)
        find_package(Python3 REQUIRED COMPONENTS Interpreter)
        string(REPLACE ";" " " asm_flags "${KARVO_KERNEL_ASM_FLAGS}")
        set_property(TARGET ${name}.elf PROPERTY RULE_LAUNCH_LINK
            "${Python3_EXECUTABLE} ${KARVO_ROOT}/scripts/link-bare.py ${CMAKE_BINARY_DIR}/tests/bare/${name}.guards ${CMAKE_ASM_COMPILER} --target=${CMAKE_ASM_COMPILER_TARGET} ${asm_flags} --")
    else()
        foreach(l init arch_mips fpu_emu kernel time security sched locking printk mm lib)
            list(APPEND archives klib_${l})
        endforeach()
        target_link_libraries(${name}.elf PRIVATE bare_runtime ${archives})
        target_link_options(${name}.elf PRIVATE -T ${lds} -static)
    endif()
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
# GoogleTest program on the simulator, one ctest entry per case (listed when
# ctest starts, since the image belongs to the other tree), so that a skipped
# case shows in ctest's list of tests not run.
function(karvo_ktest_image image)
    cmake_parse_arguments(K "HEAVY" "" "ARGS" ${ARGN})
    set(elf ${KARVO_MIPS_BUILD_DIR}/tests/bare/${image}.elf)
    set(labels "")
    if(K_HEAVY)
        set(labels heavy)
    endif()
    karvo_test_cases(ktest.${image}. "${labels}" "" $<TARGET_FILE:ktest-runner> ${elf} ${K_ARGS})
endfunction()

# karvo_test_cases(<prefix> <labels> <fixture> <command...>): one ctest entry
# per GoogleTest case of the command, listed when ctest starts
# (cmake/gtest_cases.cmake).
function(karvo_test_cases prefix labels fixture)
    string(MAKE_C_IDENTIFIER "${prefix}" id)
    set(inc ${CMAKE_CURRENT_BINARY_DIR}/${id}cases.cmake)
    set(cmd "")
    foreach(a ${ARGN})
        string(APPEND cmd " [==[${a}]==]")
    endforeach()
    file(GENERATE OUTPUT ${inc} CONTENT
"set(cases_prefix [==[${prefix}]==])
set(cases_command${cmd})
set(cases_labels [==[${labels}]==])
set(cases_fixture [==[${fixture}]==])
include([==[${KARVO_ROOT}/cmake/gtest_cases.cmake]==])
")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${inc})
endfunction()
