# Signal delivery from user mode: the exception fixture with the real signal
# code, the frames and the vDSO; no memory subsystem (the cases bring a pool
# for the signal records).
set(signal_tests_dir ${CMAKE_CURRENT_SOURCE_DIR}/kernel/tests/signal)
set(tfix_dir ${CMAKE_CURRENT_SOURCE_DIR}/kernel/tests)
file(GLOB signal_user_tests CONFIGURE_DEPENDS ${signal_tests_dir}/*.cpp ${signal_tests_dir}/*.S)
karvo_bare_image(ktest-signal-user ONLY_LIBS LIBS arch_mips fpu_emu printk kernel security locking init lib
    SOURCES ${signal_user_tests} ${tfix_dir}/tfix.cpp ${tfix_dir}/tfix_asm.S)
target_include_directories(ktest-signal-user.elf PRIVATE ${tfix_dir})
add_dependencies(ktest-signal-user.elf asm_offsets)
