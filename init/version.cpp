// The system's identity: the version line printed first at boot and the
// initial identity record the name system calls start from.
#include <karvo/compiler.h>
#include <karvo/utsname.h>

#define KARVO_RELEASE "4.10.6"
#define KARVO_VERSION "#" KARVO_BUILD_NUMBER " SMP " KARVO_BUILD_DATE

extern "C" {

extern const char karvo_banner[] = "Karvo version " KARVO_RELEASE " (" KARVO_COMPILE_BY "@" KARVO_COMPILE_HOST ") ("
                            KARVO_COMPILER ") " KARVO_VERSION "\n";

struct new_utsname init_uts_ns = {
    "Karvo", "(none)", KARVO_RELEASE, KARVO_VERSION, "mips", "(none)",
};

} // extern "C"
