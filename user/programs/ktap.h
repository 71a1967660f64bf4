#ifndef KTAP_H
#define KTAP_H

/* KTAP output for the programs that check themselves: the board tests read
 * it from the console as they read the kernel's own suites. */
void ktap_plan(int cases);
/* Prints "ok N name" or "not ok N name"; returns ok. */
int ktap_result(int ok, const char *name);
/* A diagnostic line ("# ...") belonging to the case about to be reported. */
void ktap_diag(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/* Reports a case that cannot run in this kernel as skipped, with the reason:
 * "ok N name # SKIP reason". */
void ktap_skip(const char *name, const char *reason);
/* The exit status: 0 when every case passed, 1 when one failed, and
 * KTAP_SKIPPED when none failed but some were skipped, so that the board
 * test that reads only the status can show the run as skipped. */
#define KTAP_SKIPPED 77
int ktap_status(void);

#endif
