# The vDSO page: assembled and linked as a shared object for the board with
# the kernel's own toolchain, checked (trampoline offsets, one page), then
# embedded into arch_mips through a generated .incbin file.
find_program(KARVO_NM llvm-nm REQUIRED)
set(vdso_dir ${CMAKE_CURRENT_SOURCE_DIR}/kernel/vdso)
set(vdso_out ${CMAKE_CURRENT_BINARY_DIR}/vdso)
set(vdso_image_S ${vdso_out}/vdso_image.S)
add_custom_command(OUTPUT ${vdso_out}/vdso.so ${vdso_out}/vdso.so.dbg ${vdso_out}/vdso.img ${vdso_image_S}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${vdso_out}
    COMMAND ${CMAKE_ASM_COMPILER} --target=mipsel-unknown-elf -march=mips32r2 -EL -fPIC -nostdinc
            -c ${vdso_dir}/vdso.S -o ${vdso_out}/vdso.o
    COMMAND ${KARVO_LLD} -shared -soname karvo-vdso.so.1 --version-script ${vdso_dir}/vdso.map
            -T ${vdso_dir}/vdso.lds --hash-style=sysv --build-id=sha1 -z max-page-size=4096
            -z noexecstack -o ${vdso_out}/vdso.so.dbg ${vdso_out}/vdso.o
    COMMAND ${KARVO_OBJCOPY} --strip-all ${vdso_out}/vdso.so.dbg ${vdso_out}/vdso.so
    COMMAND ${Python3_EXECUTABLE} ${vdso_dir}/gen-vdso.py ${KARVO_NM} ${vdso_out}/vdso.so.dbg
            ${vdso_out}/vdso.so ${vdso_out}/vdso.img ${vdso_image_S}
    DEPENDS ${vdso_dir}/vdso.S ${vdso_dir}/vdso.lds ${vdso_dir}/vdso.map ${vdso_dir}/gen-vdso.py
    COMMENT "Building the vDSO")
set_source_files_properties(${vdso_image_S} PROPERTIES GENERATED TRUE OBJECT_DEPENDS ${vdso_out}/vdso.img)
